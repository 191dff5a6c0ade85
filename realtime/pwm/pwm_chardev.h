// A PWM chip's character device, /dev/pwmchipN (Linux 6.17 and later, for
// chips whose driver has waveform callbacks): period, duty and offset of a
// channel set in one ioctl, and read back as the chip makes them.
#ifndef SERVO_PWM_PWM_CHARDEV_H
#define SERVO_PWM_PWM_CHARDEV_H

#include <cstdint>
#include <map>
#include <string>

#include "unique_fd.h"

// include/uapi/linux/pwm.h, which Debian 12's headers predate.
struct pwm_waveform_abi {
    std::uint32_t hwpwm;
    std::uint32_t pad; // must be 0
    std::uint64_t period_length_ns; // 0: the channel is disabled
    std::uint64_t duty_length_ns;
    std::uint64_t duty_offset_ns;
};
static_assert(sizeof(pwm_waveform_abi) == 32, "the kernel's struct pwmchip_waveform");

struct pwm_waveform {
    std::int64_t period_ns = 0, duty_ns = 0, offset_ns = 0;
};

// The open device, one for all the channels of its chip that servod drives.
class pwm_chardev {
public:
    explicit pwm_chardev(std::string node);
    ~pwm_chardev();
    pwm_chardev(const pwm_chardev &) = delete;
    pwm_chardev &operator=(const pwm_chardev &) = delete;

    // 0 or an errno.
    int open();
    // Takes fd, kept for us by a service manager, if it is this node's
    // device: true then, and it is ours; else it is left alone.
    bool take(int handed_fd);
    int descriptor() const { return fd.get(); }
    // From here on a free() only forgets: servod ends, and its channels are
    // left requested for whoever still holds the device (a service
    // manager's store), rather than freed under them.
    void leave_requested() { leaving = true; }
    // PWM_IOCTL_REQUEST: the channel is ours until freed or closed, and no
    // one else can take it. Counted, so that two holders of one channel (a
    // servo renamed at a reload) need two frees.
    int request(unsigned channel);
    int free(unsigned channel);
    // PWM_IOCTL_ROUNDWF: what the chip would make of wf, changing nothing.
    int round(unsigned channel, pwm_waveform &wf);
    // PWM_IOCTL_GETWF: what the chip makes.
    int get(unsigned channel, pwm_waveform &wf);
    // PWM_IOCTL_SETROUNDEDWF: the nearest the chip can make.
    int set(unsigned channel, const pwm_waveform &wf);
    // Its path, as it may be shown.
    const char *shown() const { return shown_node.c_str(); }

    // What is said once for the chip, whichever channel finds it.
    bool period_told = false;
    bool rounding_told = false;

private:
    std::string node;
    std::string shown_node;
    unique_fd fd; // its close frees every channel still requested
    std::map<unsigned, int> holders;
    bool leaving = false;

    int read(unsigned long request, unsigned channel, pwm_waveform &wf); // ROUNDWF, GETWF
};

#endif

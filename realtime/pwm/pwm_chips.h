// How each chip is driven: through its character device where it has one
// (period and duty in one call, the rounding read back), else through
// sysfs. Chosen once per chip and said once; the open device is shared by
// the chip's channels.
#ifndef SERVO_PWM_PWM_CHIPS_H
#define SERVO_PWM_PWM_CHIPS_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pwm_chardev.h"
#include "pwm_channel.h"
#include "service_manager.h"
#include "unique_fd.h"

enum class pwm_interface { automatic, cdev, sysfs };

// "auto", "cdev" or "sysfs"; false for anything else.
bool parse_pwm_interface(const char *text, pwm_interface &way);

class pwm_chips {
public:
    // sysfs: the PWM class; dev: where the chips' device nodes are.
    pwm_chips(sysfs_files &files, std::string sysfs, std::string dev, pwm_interface way);

    // The devices a service manager kept for us ("chip-pwmchipN"): a chip
    // driven through its device again takes it back, its channels still
    // requested, so that a restart or a crash under the service moves
    // nothing. The rest are closed by drop_unused().
    void hand(std::vector<handed_fd> kept);
    void drop_unused();
    // For a channel that check() found: its chip's open device, or null to
    // drive it through sysfs. said: the choice, the first time for a chip.
    // held: a servo of the chip is to be held after servod ends, which only
    // sysfs does by itself: the kernel frees a device's channels once it is
    // closed. false with why where the character device is forced and
    // cannot be had.
    bool device_for(const pwm_channel &found, bool held, std::shared_ptr<pwm_chardev> &device, std::string &said,
                    std::string &why);
    // servod ends: the channels still requested are left so, for the
    // service manager's store that holds the devices too.
    void leave_requested();

private:
    struct choice {
        bool cdev = false;
        std::weak_ptr<pwm_chardev> device;
    };
    sysfs_files *fs;
    std::string class_dir, dev_dir;
    pwm_interface way;
    std::map<std::string, choice> chosen; // by chip, pwmchipN
    struct kept_device {
        std::string name;
        unique_fd fd;
    };
    std::vector<kept_device> handed;

    // The chip's device node, or "" with why not.
    std::string node_of(const std::string &chip, std::string &why) const;
    // A channel of the chip exported in sysfs, or "".
    std::string exported_channel(const std::string &chip) const;
};

#endif

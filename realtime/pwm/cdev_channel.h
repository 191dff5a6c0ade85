// A channel found in the PWM class and driven through its chip's character
// device: requested, so that no other program can take it while servod
// runs; each width one PWM_IOCTL_SETROUNDEDWF of period and duty together;
// what the chip made read back with PWM_IOCTL_GETWF, which sysfs cannot
// tell (it reports what was asked).
#ifndef SERVO_PWM_CDEV_CHANNEL_H
#define SERVO_PWM_CDEV_CHANNEL_H

#include <memory>

#include "pwm_channel.h"
#include "pwm_chardev.h"

class cdev_channel final : public pwm_channel {
public:
    cdev_channel(sysfs_files &files, const pwm_settings &settings, start_wait &pauses,
                 std::shared_ptr<pwm_chardev> chip_device);
    // Frees the channel if it is still requested: a servo removed at a
    // reload, held, leaves its width to whoever takes the channel next.
    ~cdev_channel() override;

    // Requests the channel and reads it: a channel that runs as servod
    // would run it (the frame's period within the chip's step, no duty
    // offset, a width within range) keeps its width without an initial
    // one. Otherwise its pulses end and the period is set (period and duty
    // 0 in one call), and with initial_ns >= 0 that width. The period the
    // chip made is said once for the chip.
    bool start(std::int64_t initial_ns, const width_range &range, std::string &why, std::string &note) override;
    // One SETROUNDEDWF if the width changed or the output is off.
    status set_width(std::int64_t ns) override;
    status end_pulses() override;   // duty 0, the period kept
    status disable() override;      // period 0: fully off
    status unexport_if_ours() override; // PWM_IOCTL_FREE
    const char *channel_path() const override { return shown_channel.c_str(); }
    const char *interface() const override { return "cdev"; }

private:
    std::shared_ptr<pwm_chardev> dev;
    bool requested = false;
    std::string shown_channel; // "/dev/pwmchip0 channel 3"
    std::string at_request, at_get, at_set, at_free;

    status put(std::int64_t period, std::int64_t width);
};

#endif

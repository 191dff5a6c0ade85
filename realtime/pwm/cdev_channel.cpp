#include "cdev_channel.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

cdev_channel::cdev_channel(sysfs_files &files, const pwm_settings &settings, start_wait &pauses,
                           std::shared_ptr<pwm_chardev> chip_device)
    : pwm_channel(files, settings, pauses), dev(std::move(chip_device))
{
    shown_channel = std::string(dev->shown()) + " channel " + std::to_string(cfg.channel);
    at_request = shown_channel + ": PWM_IOCTL_REQUEST";
    at_get = shown_channel + ": PWM_IOCTL_GETWF";
    at_set = shown_channel + ": PWM_IOCTL_SETROUNDEDWF";
    at_free = shown_channel + ": PWM_IOCTL_FREE";
}

cdev_channel::~cdev_channel()
{
    if (requested)
        dev->free(cfg.channel);
}

bool cdev_channel::start(std::int64_t initial_ns, const width_range &range, std::string &why, std::string &note)
{
    kept_running = false;
    auto failed = [&](int err, const std::string &at) {
        failed_err = err;
        why = at + ": " + std::strerror(err);
        return false;
    };
    if (!requested) {
        if (const int err = dev->request(cfg.channel); err != 0) {
            failed(err, at_request);
            if (err == EBUSY)
                why += " (another program has it: exported in sysfs, or requested through " +
                       std::string(dev->shown()) + ")";
            return false;
        }
        requested = true;
    }
    // A driver that cannot read its chip (EOPNOTSUPP) has nothing to adopt.
    pwm_waveform wf;
    const int unread = dev->get(cfg.channel, wf);
    if (unread != 0 && unread != EOPNOTSUPP)
        return failed(unread, at_get);
    // Off is a period of 0, or a duty of 0 where the chip keeps its period.
    if (unread == 0 && initial_ns < 0 && wf.period_ns != 0 && wf.duty_ns != 0) {
        pwm_waveform ours{cfg.period_ns, 0, 0};
        std::string reason = unlike_ours(wf.period_ns, wf.duty_ns, range,
                                         dev->round(cfg.channel, ours) == 0 ? ours.period_ns : 0);
        if (reason.empty() && wf.offset_ns != 0)
            reason = "its duty offset is " + std::to_string(wf.offset_ns) + " ns, not 0";
        if (reason.empty()) {
            duty = wf.duty_ns;
            enabled = kept_running = true;
            return true;
        }
        note = shown_channel + " was running, but " + reason + ": set up afresh";
    }

    // The period is set with the pulses ended, in one call, and read back.
    // A chip with one divider for all its channels (PCA9685) takes a new
    // period only while at most one channel is requested: the first servo
    // on it sets it, and every channel asks for the same. Then the output
    // is off (period 0) until there is a width: a duty of 0 is not nothing
    // on every chip.
    if (put(cfg.period_ns, 0) != status::ok)
        return failed(failed_err, at_set);
    duty = 0;
    enabled = false;
    if (unread == 0) {
        if (const int err = dev->get(cfg.channel, wf); err != 0)
            return failed(err, at_get);
        const std::string made = std::string(dev->shown()) + ": the chip made the period " +
                                 std::to_string(wf.period_ns) + " ns of " + std::to_string(cfg.period_ns) + " ns asked";
        if (wf.period_ns != 0 && wf.period_ns <= range.max_ns) {
            why = made + ", too short for the widths (does another program hold a channel of it?)";
            return false;
        }
        if (wf.period_ns != 0 && wf.period_ns != cfg.period_ns && !dev->period_told) {
            dev->period_told = true;
            note = note.empty() ? made : note + "; " + made;
        }
    }
    if ((initial_ns >= 0 ? set_width(initial_ns) : put(0, 0)) != status::ok)
        return failed(failed_err, at_set);
    return true;
}

cdev_channel::status cdev_channel::put(std::int64_t period, std::int64_t width)
{
    return outcome(dev->set(cfg.channel, {period, width, 0}), at_set);
}

cdev_channel::status cdev_channel::set_width(std::int64_t ns)
{
    if (ns == duty && enabled)
        return status::ok;
    if (const status s = put(cfg.period_ns, ns); s != status::ok)
        return s;
    duty = ns;
    enabled = true;
    // The first widths are read back: a chip that rounds is said once.
    pwm_waveform made;
    if (readbacks_left > 0 && ns != 0 && !dev->rounding_told && dev->get(cfg.channel, made) == 0) {
        --readbacks_left;
        if (made.duty_ns != ns) {
            std::snprintf(rounded, sizeof rounded,
                          "%s: the chip rounds widths to what it can make: %" PRId64 " ns became %" PRId64 " ns",
                          dev->shown(), ns, made.duty_ns);
            rounded_unsaid = dev->rounding_told = true;
        }
    }
    return status::ok;
}

// A channel never requested is another's: nothing of it to release.
cdev_channel::status cdev_channel::end_pulses()
{
    if (!requested)
        return status::ok;
    const status s = put(cfg.period_ns, 0);
    if (s == status::ok)
        duty = 0;
    return s;
}

cdev_channel::status cdev_channel::disable()
{
    if (!requested)
        return status::ok;
    const status s = put(0, 0);
    if (s == status::ok) {
        duty = 0;
        enabled = false;
    }
    return s;
}

cdev_channel::status cdev_channel::unexport_if_ours()
{
    if (!requested)
        return status::ok;
    requested = false;
    return outcome(dev->free(cfg.channel), at_free);
}

/*
 * Drives one PWM channel through the kernel's sysfs attribute files, every access going through
 * sysfs_files and every wait through start_wait, so a stop signal can cut a wait short. check or
 * find locates the chip, by directory name or by the name of its device link, and use_chip
 * rebuilds every attribute path from it; start exports the channel if needed and either adopts a
 * running setup or writes enable, polarity, duty and period in a set order. set_width then writes
 * only what changed, and release_together winds a group down in three passes. Failures leave their
 * errno in failed_err.
 */
#include "pwm_channel.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "monotonic.h"

namespace {
std::int64_t now_ms()
{
    return monotonic_ns() / 1000000;
}

void sleep_ns(std::int64_t ns)
{
    timespec ts = to_timespec(ns);
    // nanosleep writes the time still left into ts, so a sleep cut by a signal resumes for the
    // remainder only.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Retry spacing: 10 ms while an export or udev settles, 50 ms between looks for a chip that has
// not appeared.
constexpr std::int64_t settle_poll_ns = 10000000;
constexpr std::int64_t find_poll_ns = 50000000;
} // namespace

pwm_channel::pwm_channel(sysfs_files &files, const pwm_settings &settings, start_wait &pauses)
    : cfg(settings), fs(files), pause(pauses)
{
    // Paths are built once here and at each chip change, so the frame writes only reuse them.
    use_chip(cfg.chip);
}

void pwm_channel::use_chip(const std::string &name)
{
    // With sysfs /sys/class/pwm, chip pwmchip0 and channel 3, the duty file is
    // /sys/class/pwm/pwmchip0/pwm3/duty_cycle.
    chip_name = name;
    chip_dir = cfg.sysfs + "/" + name;
    dir = chip_dir + "/pwm" + std::to_string(cfg.channel);
    export_path = chip_dir + "/export";
    unexport_path = chip_dir + "/unexport";
    period_path = dir + "/period";
    duty_path = dir + "/duty_cycle";
    enable_path = dir + "/enable";
    polarity_path = dir + "/polarity";
    shown_dir = shown(dir);
    shown_duty = shown(duty_path);
    shown_enable = shown(enable_path);
    shown_unexport = shown(unexport_path);
}

bool pwm_channel::read_number(const std::string &path, std::int64_t &value)
{
    char text[32];
    if (const int err = fs.read(path.c_str(), text, sizeof text); err != 0) {
        failed_err = err;
        return false;
    }
    char *end = nullptr;
    // strtoll reports overflow only through errno, so it is cleared first; an empty text, trailing
    // characters or an out-of-range value leave value untouched and failed_err at EINVAL.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0) {
        failed_err = EINVAL;
        return false;
    }
    value = v;
    return true;
}

// The chip whose device has that name: its number is not stable.
bool pwm_channel::find_by_device(std::string &why)
{
    std::string there, matches;
    int found = 0;
    std::vector<std::string> entries;
    const int listed = fs.list(cfg.sysfs.c_str(), entries);
    // Every pwmchip entry is listed for the message, and those whose device link has the
    // configured name are counted; the first match's paths are taken at once.
    for (const std::string &entry : entries) {
        if (entry.rfind("pwmchip", 0) != 0)
            continue;
        const std::string device = fs.link_name((cfg.sysfs + "/" + entry + "/device").c_str());
        there += (there.empty() ? "" : ", ") + entry + (device.empty() ? "" : " (" + shown(device) + ")");
        if (!device.empty() && device == cfg.chip) {
            matches += (matches.empty() ? "" : ", ") + entry;
            if (++found == 1)
                use_chip(entry);
        }
    }
    if (found == 1)
        return true;
    const std::string name = shown(cfg.sysfs + "/" + cfg.chip);
    if (found == 0 && listed != 0)
        why = name + ": no such PWM chip, and " + shown(cfg.sysfs) + " cannot be listed: " + std::strerror(listed);
    else if (found == 0)
        why = name + ": no such PWM chip, nor a chip of a device of that name; " +
              (there.empty() ? "there is no chip" : "the chips: " + there);
    else
        why = name + ": the device of more than one chip (" + matches + "): name the chip";
    // On failure the paths name the configured chip again, as the messages do.
    use_chip(cfg.chip);
    return false;
}

bool pwm_channel::check(std::string &why)
{
    if (!fs.is_dir(cfg.sysfs.c_str())) {
        why = shown(cfg.sysfs) + ": no such directory (is this kernel's PWM class at another path?)";
        return false;
    }
    if (!fs.is_dir((cfg.sysfs + "/" + cfg.chip).c_str())) {
        if (!find_by_device(why))
            return false;
    } else if (chip_name != cfg.chip) {
        // The configured name exists again after an earlier search moved to another chip, so its
        // own paths are restored.
        use_chip(cfg.chip);
    }
    const std::string chip = shown(chip_dir);
    device_name = fs.link_name((chip_dir + "/device").c_str());
    std::int64_t npwm = 0;
    if (!read_number(chip_dir + "/npwm", npwm)) {
        why = chip + "/npwm: " + std::strerror(failed_err) + " (not a PWM chip?)";
        return false;
    }
    // Channels run 0..npwm-1: with npwm 2, channel 2 is refused.
    if (cfg.channel >= npwm) {
        why = chip + ": no channel " + std::to_string(cfg.channel) + ", it has " + std::to_string(npwm) +
              " (npwm)";
        return false;
    }
    return true;
}

bool pwm_channel::find(std::int64_t until_ms, std::string &why)
{
    // A driver that udev loads may come after us: wait for it a while.
    const std::int64_t since = now_ms();
    while (!check(why)) {
        if (now_ms() >= until_ms) {
            // When until_ms is already past, one check is made, and the wait is mentioned only if
            // a millisecond has gone by.
            if (now_ms() > since)
                why += "; waited " + std::to_string(now_ms() - since) + " ms for it";
            return false;
        }
        // interrupted tells the caller that a stop signal, not the chip, ended the search.
        if (!pause.pause(find_poll_ns)) {
            interrupted = true;
            return false;
        }
    }
    return true;
}

int pwm_channel::put_text(const std::string &path, const char *text, std::int64_t retry_until)
{
    for (;;) {
        const int err = fs.write(path.c_str(), text);
        // Just after export, udev may not have given us the attribute yet.
        if (err != EACCES || now_ms() >= retry_until)
            return err;
        // Only EACCES is retried, until retry_until; the frame writes pass 0, so they try once. A
        // stop returns EINTR with interrupted set.
        if (!pause.pause(settle_poll_ns)) {
            interrupted = true;
            return EINTR;
        }
    }
}

int pwm_channel::put(const std::string &path, std::int64_t value, std::int64_t retry_until)
{
    // As `echo VALUE > attribute` writes it. By hand: this is the frame
    // loop's one formatting, and snprintf would cost it most of its time.
    char text[24];
    // Digits are written backwards from the end: 20000000 becomes the text 20000000 followed by a
    // newline.
    char *p = text + sizeof text - 1;
    *p = '\0';
    *--p = '\n';
    // The magnitude is taken unsigned, so even the most negative int64 negates without overflow.
    std::uint64_t v = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0)
        *--p = '-';
    return put_text(path, p, retry_until);
}

// Enabled with our period, polarity normal and a width within range: what
// servod itself would have left running.
bool pwm_channel::runs_as_ours(const width_range &range, std::string &note)
{
    std::int64_t on = 0, period = 0, width = 0;
    char polarity[16] = "";
    if (!read_number(enable_path, on) || on != 1)
        return false; // not running: nothing to keep, nothing to say
    // Any unreadable setting refuses adoption, with the errno in the note.
    const bool read = read_number(period_path, period) && read_number(duty_path, width) &&
                      fs.read(polarity_path.c_str(), polarity, sizeof polarity) == 0;
    std::string reason = !read ? std::string("cannot read its settings (") + std::strerror(failed_err) + ")"
                                : unlike_ours(period, width, range);
    if (reason.empty() && std::strcmp(polarity, "normal") != 0)
        reason = "its polarity is " + shown(polarity) + ", not normal";
    if (reason.empty()) {
        // The running width becomes the current duty, so a first set_width of that same width
        // writes nothing.
        duty = width;
        return true;
    }
    note = shown_dir + " was running, but " + reason + ": set up afresh";
    return false;
}

std::string pwm_channel::unlike_ours(std::int64_t period, std::int64_t width, const width_range &range,
                                     std::int64_t ours) const
{
    // ours 0 means the caller has no rounded period, so the configured one is compared.
    if (ours == 0)
        ours = cfg.period_ns;
    // For a 20000000 ns period the period may be off by 78125 ns, and widths may reach 4882 ns
    // past either end of range.
    const std::int64_t period_slack = ours / 256, width_slack = ours / 4096;
    const width_range near{range.min_ns - width_slack, range.max_ns + width_slack};
    char reason[160] = "";
    if (period < ours - period_slack || period > ours + period_slack)
        std::snprintf(reason, sizeof reason, "its period is %" PRId64 " ns, not %" PRId64 " ns", period, ours);
    else if (near.clamp(width) != width)
        std::snprintf(reason, sizeof reason, "its width %" PRId64 " ns is outside %" PRId64 "..%" PRId64 " ns",
                      width, range.min_ns, range.max_ns);
    return reason;
}

bool pwm_channel::start(std::int64_t initial_ns, const width_range &range, std::string &why,
                        std::string &note)
{
    // One deadline serves the export wait and every write's EACCES retries, so settle_ms bounds
    // the whole start.
    const std::int64_t until = now_ms() + cfg.settle_ms;
    kept_running = false;
    not_yet = false;
    auto failed = [&](int err, const std::string &path) {
        if (interrupted) // a stop signal, said by the caller
            return false;
        // not_yet marks failures that more time may clear: EACCES, or a directory slow to appear.
        not_yet = err == EACCES; // udev may still be on its way
        failed_err = err;
        why = shown(path) + ": " + std::strerror(err);
        return false;
    };
    if (!fs.is_dir(dir.c_str())) {
        const int err = fs.write(export_path.c_str(), (std::to_string(cfg.channel) + "\n").c_str());
        if (err != 0 && err != EBUSY) // EBUSY: exported already, by someone else
            return failed(err, export_path);
        // Only an export made here is undone by unexport_if_ours; one already there is left to its
        // owner.
        if (err == 0)
            exported_here = true; // an export tried again finds its own export
        while (!fs.is_dir(dir.c_str())) {
            if (now_ms() >= until) {
                not_yet = true;
                why = shown_dir + ": did not appear after the export" +
                      (cfg.settle_ms > 0 ? " within " + std::to_string(cfg.settle_ms) + " ms" : "");
                return false;
            }
            if (!pause.pause(settle_poll_ns)) {
                interrupted = true;
                return false;
            }
        }
    }

    // Adoption is tried only when no initial width is asked for.
    if (initial_ns < 0 && runs_as_ours(range, note)) {
        enabled = kept_running = true;
        return true;
    }

    // A duty cycle above the period is refused, a fresh channel has period
    // 0, and a large duty cycle left behind refuses a smaller period: hence
    // this order. Polarity can change only while disabled.
    if (int err = put(enable_path, 0, until); err != 0)
        return failed(err, enable_path);
    enabled = false;
    char polarity[16];
    if (fs.read(polarity_path.c_str(), polarity, sizeof polarity) == 0 &&
        std::strcmp(polarity, "normal") != 0) {
        if (int err = put_text(polarity_path, "normal\n", until); err != 0)
            return failed(err, polarity_path);
    }
    if (int err = put(duty_path, 0, until); err != 0)
        return failed(err, duty_path);
    duty = 0;
    if (int err = put(period_path, cfg.period_ns, until); err != 0)
        return failed(err, period_path);
    std::int64_t made = 0;
    // A different period read back is only a note, not a failure.
    if (read_number(period_path, made) && made != cfg.period_ns)
        note = shown_dir + ": the chip made the period " + std::to_string(made) + " ns of " +
               std::to_string(cfg.period_ns) + " ns asked";
    // duty is 0 and enabled false here, so set_width writes both the width and enable.
    if (initial_ns >= 0 && set_width(initial_ns) != status::ok) {
        why = std::string(failed_at) + ": " + std::strerror(failed_err);
        return false;
    }
    return true;
}

pwm_channel::status pwm_channel::outcome(int err, const std::string &shown_path)
{
    if (err == 0)
        return status::ok;
    failed_at = shown_path.c_str();
    failed_err = err;
    // The channel was unexported or its chip removed under us.
    if (err != ENODEV && err != ENOENT)
        return status::failed;
    vanished = true;
    return status::gone;
}

pwm_channel::status pwm_channel::set_width(std::int64_t ns)
{
    if (ns != duty) {
        // Each write tries once (retry_until 0): the frame loop never waits for udev.
        const status s = outcome(put(duty_path, ns, 0), shown_duty);
        if (s != status::ok)
            return s;
        duty = ns;
        // The first widths are read back: a chip that rounds says so.
        std::int64_t made = 0;
        // Only a successful read-back uses up one of readbacks_left; a mismatch zeroes it, so no
        // later width is read back.
        if (readbacks_left > 0 && ns != 0 && read_number(duty_path, made)) {
            --readbacks_left;
            if (made != ns) {
                std::snprintf(rounded, sizeof rounded,
                              "%s: the chip rounds widths to what it can make: %" PRId64 " ns became %" PRId64
                              " ns",
                              shown_dir.c_str(), ns, made);
                rounded_unsaid = true;
                readbacks_left = 0;
            }
        }
    }
    // duty is written before enable, so a channel switched on already has its new width.
    if (!enabled) {
        const status s = outcome(put(enable_path, 1, 0), shown_enable);
        if (s != status::ok)
            return s;
        enabled = true;
    }
    return status::ok;
}

pwm_channel::status pwm_channel::release()
{
    // One channel goes through the same three passes as a group.
    return release_together({this}).front();
}

std::vector<pwm_channel::status> release_together(const std::vector<pwm_channel *> &channels)
{
    using status = pwm_channel::status;
    // A channel already gone keeps status gone and is touched by no pass.
    std::vector<status> got(channels.size(), status::gone);
    std::int64_t longest = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (channels[i]->gone())
            continue;
        got[i] = channels[i]->end_pulses();
        if (got[i] == status::ok)
            longest = std::max(longest, channels[i]->period());
    }
    // With two ended channels of 20 ms and 10 ms periods, one 20 ms sleep covers both; with none
    // ended the sleep is 0.
    sleep_ns(longest); // the last pulses end whole
    for (std::size_t i = 0; i < channels.size(); ++i)
        if (got[i] == status::ok)
            got[i] = channels[i]->disable();
    // Unexport is tried even after a failed step, but the earlier failure is the status kept.
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (got[i] == status::gone)
            continue;
        const status u = channels[i]->unexport_if_ours();
        if (got[i] == status::ok)
            got[i] = u;
    }
    return got;
}

pwm_channel::status pwm_channel::unexport_if_ours()
{
    // A channel exported by someone else is never unexported; a failed unexport leaves
    // exported_here set.
    if (!exported_here)
        return status::ok;
    const status s = outcome(put(unexport_path, cfg.channel, 0), shown_unexport);
    if (s == status::ok)
        exported_here = false;
    return s;
}

pwm_channel::status pwm_channel::end_pulses()
{
    const status s = outcome(put(duty_path, 0, 0), shown_duty);
    if (s == status::ok)
        duty = 0;
    return s;
}

pwm_channel::status pwm_channel::disable()
{
    const status s = outcome(put(enable_path, 0, 0), shown_enable);
    if (s == status::ok)
        enabled = false;
    return s;
}

const char *pwm_channel::rounding_news()
{
    // The message is handed out once; the next call returns nullptr until set_width finds another
    // rounding.
    if (!rounded_unsaid)
        return nullptr;
    rounded_unsaid = false;
    return rounded;
}

/*
 * Drives one pwm_channel as a servo output. drive() clamps each frame's width into allowed, writes
 * it, and passes on the chip's rounding news. record() counts records whose widths fall outside
 * allowed, and write failures are counted too, each through its own report limiter, so a burst
 * becomes one summary message. reports_due() and say_reports() send held-back summaries when they
 * fall due, even if nothing new happens. describe() gives the status fields, with lifetime counts
 * of clamps and failed writes.
 */
#include "pwm_output.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

void pwm_output::record(const my_msg_struct &rec, servo_model::outcome, const servo_state &state, bool,
                        std::int64_t now)
{
    // The widths the record puts on the line, mapped: a move under limits
    // goes from where the servo is, so only its end counts there.
    const bool timed = rec.option == servo_option_timed, from_here = state.moves_from_here;
    const hrtime_t first = state.asked_first, last = state.asked_last;
    // Example, allowed 1000..2000: a 'T' from 800 to 1500 that moves from here is not clamped,
    // since only its end counts; the same record not moving from here has 800 clamped to 1000.
    if ((from_here || allowed.clamp(first) == first) && allowed.clamp(last) == last)
        return;
    // Counted for status whether or not a report goes out now.
    ++clamps;
    // When the limiter says not now, this clamp waits in its count for a later report.
    if (!clamped.count(now))
        return;
    const std::uint64_t n = clamped.take(now);
    const auto ns = [](hrtime_t w) { return static_cast<std::int64_t>(w); };
    char asked[80], mapped_to[80] = "", used[80];
    if (timed)
        std::snprintf(asked, sizeof asked, "'T' asks for %" PRId64 " -> %" PRId64 " ns", ns(rec.data1), ns(rec.data2));
    else
        std::snprintf(asked, sizeof asked, "'N' asks for %" PRId64 " ns", ns(rec.data1));
    // Shown only for mapped records; otherwise mapped_to stays empty.
    if (state.mapped && timed) // the line's widths, which the clamp is about
        std::snprintf(mapped_to, sizeof mapped_to, " (mapped %" PRId64 " -> %" PRId64 " ns)", ns(first), ns(last));
    else if (state.mapped)
        std::snprintf(mapped_to, sizeof mapped_to, " (mapped %" PRId64 " ns)", ns(first));
    if (from_here)
        std::snprintf(used, sizeof used, "moves to %" PRId64 " ns", ns(allowed.clamp(last)));
    else if (timed)
        std::snprintf(used, sizeof used, "%" PRId64 " -> %" PRId64 " ns used", ns(allowed.clamp(first)),
                      ns(allowed.clamp(last)));
    else
        std::snprintf(used, sizeof used, "%" PRId64 " ns used", ns(allowed.clamp(first)));
    char what_asked[256];
    std::snprintf(what_asked, sizeof what_asked, "%s%s; %s", asked, mapped_to, used);
    // One clamp gives its own message with the range; several give one summary that ends with the
    // last record.
    if (n == 1)
        err.say(severity::warning, "%s%s (allowed %" PRId64 "..%" PRId64 " ns)", who, what_asked,
                static_cast<std::int64_t>(allowed.min_ns), static_cast<std::int64_t>(allowed.max_ns));
    else
        err.say(severity::warning, "%s%" PRIu64 " records clamped into %" PRId64 "..%" PRId64
                " ns since the last report; the last: %s", who, n, static_cast<std::int64_t>(allowed.min_ns),
                static_cast<std::int64_t>(allowed.max_ns), what_asked);
}

void pwm_output::say_failure(pwm_channel::status s, std::uint64_t count)
{
    // A channel gone is always reported with its cause.
    if (s == pwm_channel::status::gone)
        err.say(severity::error, "%s%s: %s: the PWM channel is gone", who, ch.failed_path(),
                std::strerror(ch.failed_errno()));
    else if (count <= 1)
        err.say(severity::error, "%s%s: %s; trying again every frame", who, ch.failed_path(),
                std::strerror(ch.failed_errno()));
    else
        err.say(severity::error, "%s%s: %s; %" PRIu64 " failed writes since the last report", who,
                ch.failed_path(), std::strerror(ch.failed_errno()), count);
}

drive_result pwm_output::drive(hrtime_t width, bool, hrtime_t &produced, std::int64_t now)
{
    // produced is set only on success, so on failure the caller's value stays as it was.
    const hrtime_t clamped_width = allowed.clamp(width);
    const drive_result r = outcome(ch.set_width(clamped_width), now);
    if (r == drive_result::ok) {
        produced = clamped_width;
        // Non-null at most once per rounding the chip reports.
        if (const char *news = ch.rounding_news())
            err.say(severity::info, "%s%s", who, news);
    }
    return r;
}

drive_result pwm_output::idle_release(bool finish, std::int64_t now)
{
    // finish is the second step, which disables the output; otherwise only the pulses end.
    return outcome(finish ? ch.disable() : ch.end_pulses(), now);
}

// A failed write is said at once, then counted; a channel gone is said and ends it.
drive_result pwm_output::outcome(pwm_channel::status s, std::int64_t now)
{
    switch (s) {
    case pwm_channel::status::ok:
        // On recovery, any held-back failure count is said first, then the recovery with the
        // number of tries, and the counters start again.
        if (failed_in_a_row > 0) {
            if (const std::uint64_t unsaid = failures.take(now); unsaid > 0)
                say_failure(pwm_channel::status::failed, unsaid);
            err.say(severity::info, "%s%s: written again after %" PRIu64 " failed tries", who, ch.channel_path(),
                    failed_in_a_row);
            failures.reset();
            failed_in_a_row = 0;
        }
        return drive_result::ok;
    case pwm_channel::status::gone:
        // Said at once with a count of 1, with no limiter in the way.
        say_failure(s, 1);
        return drive_result::gone;
    case pwm_channel::status::failed:
        break;
    }
    // failed_in_a_row is since the last success; failed_writes lasts for the whole run and goes to
    // status.
    ++failed_in_a_row;
    ++failed_writes;
    // A new reason is news at once; the same one is counted.
    if (ch.failed_errno() != last_errno)
        failures.reset();
    last_errno = ch.failed_errno();
    if (failures.count(now))
        say_failure(s, failures.take(now));
    return drive_result::failed;
}

void pwm_output::describe(status_fields &fields) const
{
    fields.add("chip", ch.chip());
    fields.add("channel", static_cast<std::int64_t>(ch.number()));
    fields.add("device", ch.device());
    fields.add("interface", ch.interface());
    fields.add("period_ns", ch.period());
    fields.add("clamps", static_cast<std::int64_t>(clamps));
    fields.add("failed_writes", static_cast<std::int64_t>(failed_writes));
}

std::int64_t pwm_output::reports_due() const
{
    // Whichever of the two held-back reports falls due first.
    return earlier(clamped.due(), failures.due());
}

void pwm_output::say_reports(std::int64_t now)
{
    // Sent when owed even if no new clamp has come since.
    if (clamped.owed(now))
        err.say(severity::warning, "%s%" PRIu64 " more records clamped into %" PRId64 "..%" PRId64 " ns", who,
                clamped.take(now), static_cast<std::int64_t>(allowed.min_ns),
                static_cast<std::int64_t>(allowed.max_ns));
    if (failures.owed(now))
        say_failure(pwm_channel::status::failed, failures.take(now));
}

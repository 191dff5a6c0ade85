/*
 * Turns servo events into lines for a person watching. Each known record prints one line with the
 * position, the width in ms and a 41-cell gauge. A started ramp or move then gets about eight
 * progress lines from drive, and done prints the end width. record sets ramp_shown and resets the
 * frame count. drive skips the first frame after it, because that width went out with the command,
 * and done clears ramp_shown.
 */
#include "gauge.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {
constexpr int gauge_cells = 41;
constexpr std::uint64_t progress_lines_per_ramp = 8;
} // namespace

gauge_text draw_gauge(hrtime_t width)
{
    const double pos = width_to_position(width);
    gauge_text t{};
    char *gauge = t.text;
    gauge[0] = '[';
    for (int i = 1; i <= gauge_cells; ++i)
        gauge[i] = '.';
    gauge[gauge_cells + 1] = ']';
    gauge[gauge_cells + 2] = '\0';
    // A width off the scale puts '<' or '>' in the end cell it lies past, instead of a '#'.
    if (pos < 0.0)
        gauge[1] = '<';
    else if (pos > 255.0)
        gauge[gauge_cells] = '>';
    else
        gauge[1 + std::lround(pos / 255.0 * (gauge_cells - 1))] = '#';
    return t;
}

gauge_text describe_width(hrtime_t width)
{
    gauge_text t{};
    // %.*s takes at most the gauge's 43 characters, brackets included.
    std::snprintf(t.text, sizeof t.text, "pos %7.1f %9.3f ms  %.*s", width_to_position(width),
                  static_cast<double>(width) / 1e6, gauge_cells + 2, draw_gauge(width).text);
    return t;
}

void gauge_output::record(const my_msg_struct &, servo_model::outcome what, const servo_state &state,
                          bool replaced, std::int64_t)
{
    if (replaced)
        out.line("   (ramp replaced by a newer command)");
    // Any newer record stops an earlier ramp's progress lines, until a ramp or move below turns
    // them on again.
    ramp_shown = false;
    switch (what) {
    case servo_model::outcome::set:
        out.line("N  set   %s", describe_width(state.width).text);
        break;
    case servo_model::outcome::ramp_done_at_once:
        out.line("T  jump  %s", describe_width(state.width).text);
        break;
    case servo_model::outcome::move_started:
    case servo_model::outcome::ramp_started: {
        const std::uint64_t n = state.frames_left;
        if (state.limited)
            out.line("%s  move  %s\n         -> pos %.1f (%.3f ms), about %" PRIu64 " frames",
                     what == servo_model::outcome::move_started ? "N" : "T", describe_width(state.width).text,
                     width_to_position(state.target), static_cast<double>(state.target) / 1e6, n);
        else
            out.line("T  ramp  %s\n         -> pos %.1f (%.3f ms), %" PRId64 " ns per frame, %" PRIu64 " frames",
                     describe_width(state.width).text, width_to_position(state.target),
                     static_cast<double>(state.target) / 1e6, static_cast<std::int64_t>(state.increment), n);
        ramp_shown = true;
        start_driven = false;
        frames = 0;
        // Aims for about eight progress lines a ramp: 100 frames gives one every 12, and anything
        // under 16 frames gives one every frame.
        every = n / progress_lines_per_ramp > 1 ? n / progress_lines_per_ramp : 1;
        break;
    }
    case servo_model::outcome::unknown:
        break;
    }
}

drive_result gauge_output::drive(hrtime_t width, bool ramping, hrtime_t &produced, std::int64_t)
{
    produced = width; // a simulated servo takes any width
    if (!ramp_shown)
        return drive_result::ok;
    if (!start_driven) {
        start_driven = true; // the ramp's first width, shown with the command
        return drive_result::ok;
    }
    ++frames;
    // Progress lines come only while the model is still ramping.
    if (ramping && frames % every == 0)
        out.line("   ramp  %s", describe_width(width).text);
    return drive_result::ok;
}

void gauge_output::done(hrtime_t width)
{
    // Stops progress lines until the next ramp or move.
    ramp_shown = false;
    out.line("D  done  %s", describe_width(width).text);
}

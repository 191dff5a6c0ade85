#include "servo_model.h"

#include <algorithm>

namespace {
constexpr hrtime_t wire_span = 1000000; // the wire's 1000 µs to 2000 µs
// Far beyond any width the record framer lets through, so the map's
// products stay within 64 bits.
constexpr hrtime_t wire_bound = hrtime_t{1} << 48;

// Distance between widths without signed overflow: any two int64 differ by < 2^64.
std::uint64_t distance(hrtime_t from, hrtime_t to)
{
    return from < to ? static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from)
                     : static_cast<std::uint64_t>(from) - static_cast<std::uint64_t>(to);
}

// x / wire_span rounded to the nearest, halves away from zero.
hrtime_t nearest(hrtime_t x)
{
    return x >= 0 ? (x + wire_span / 2) / wire_span : -((-x + wire_span / 2) / wire_span);
}
} // namespace

line_settings line_from_keys(const motion_keys &keys, int frame_ms, hrtime_t min_ns, hrtime_t max_ns)
{
    line_settings l;
    l.map_low = 1000LL * keys.map_low_us;
    l.map_high = 1000LL * keys.map_high_us;
    l.min = min_ns;
    l.max = max_ns;
    l.limits = limits_per_frame(frame_ms, keys.max_speed, keys.max_accel);
    return l;
}

servo_model::servo_model(const line_settings &l)
    : cfg(l), limited(l.limits.any()), identity(!l.mapped()), planner(l.limits)
{
}

hrtime_t servo_model::mapped(hrtime_t wire) const
{
    if (identity)
        return wire;
    const hrtime_t in = (wire < -wire_bound ? -wire_bound : wire > wire_bound ? wire_bound : wire) - wire_span;
    const hrtime_t span = cfg.map_high - cfg.map_low;
    // LOW + in·span/1000 µs, in two parts so that no product overflows.
    return cfg.map_low + in / wire_span * span + nearest(in % wire_span * span);
}

hrtime_t servo_model::on_line_step(hrtime_t wire_step) const
{
    if (identity)
        return wire_step;
    const hrtime_t in = wire_step > wire_bound ? wire_bound : wire_step;
    const hrtime_t span = cfg.map_high > cfg.map_low ? cfg.map_high - cfg.map_low : cfg.map_low - cfg.map_high;
    return in / wire_span * span + nearest(in % wire_span * span);
}

hrtime_t servo_model::on_line(hrtime_t wire) const
{
    const hrtime_t w = mapped(wire);
    return w < cfg.min ? cfg.min : w > cfg.max ? cfg.max : w;
}

servo_model::outcome servo_model::apply(const my_msg_struct &rec)
{
    const bool timed = rec.option == servo_option_timed;
    if (!timed && rec.option != servo_option_set)
        return outcome::unknown;
    done_pending = false;
    from_here = limited && placed;
    at_once = !from_here;
    if (limited) {
        // Nothing on the line yet, so nowhere to move from: the record's
        // first width is where the servo starts, as without limits.
        if (!placed) {
            planner.place(on_line(rec.data1));
            line = planner.width();
            placed = true;
        }
        // The 'T' increment, on the line, is the most its cruise may be.
        const hrtime_t step = timed && rec.time > 0 ? std::max<hrtime_t>(1, on_line_step(rec.time)) : 0;
        planner.aim(on_line(timed ? rec.data2 : rec.data1), step);
        cruise = step;
        moving = planner.moving();
        done_owed_at_end = timed && !planner.arrived();
        done_pending = timed && !done_owed_at_end;
        at_once = at_once || (done_pending && !moving); // its 'D' follows the width it rests at
        if (!moving)
            return timed ? outcome::ramp_done_at_once : outcome::set;
        if (!timed)
            return outcome::move_started;
        return done_pending ? outcome::ramp_done_at_once : outcome::ramp_started;
    }
    current = rec.data1;
    if (!timed) {
        moving = false;
        line = mapped(current);
        return outcome::set;
    }
    goal = rec.data2;
    inc = rec.time;
    if (inc <= 0 || current == goal) {
        current = goal;
        moving = false;
        done_pending = true;
        line = mapped(current);
        return outcome::ramp_done_at_once;
    }
    moving = true;
    line = mapped(current);
    return outcome::ramp_started;
}

bool servo_model::tick()
{
    if (!moving)
        return false;
    if (limited) {
        const bool changed = planner.step();
        line = planner.width();
        moving = planner.moving();
        // 'D' with the end width; the speed it came with dies away in the next frame.
        if (done_owed_at_end && planner.arrived()) {
            done_owed_at_end = false;
            done_pending = true;
        }
        return changed;
    }
    const std::uint64_t step = static_cast<std::uint64_t>(inc);
    if (step >= distance(current, goal))
        current = goal;
    else if (current < goal)
        current += inc;
    else
        current -= inc;
    line = mapped(current);
    if (current == goal) {
        moving = false;
        done_pending = true;
    }
    return true;
}

bool servo_model::take_done()
{
    const bool was = done_pending;
    done_pending = false;
    return was;
}

void servo_model::start_at(hrtime_t width)
{
    line = current = goal = width;
    moving = done_pending = done_owed_at_end = false;
    placed = true;
    planner.place(width);
}

hrtime_t servo_model::target() const
{
    return limited ? planner.target() : on_line(goal);
}

hrtime_t servo_model::increment() const
{
    if (limited)
        return cruise > 0 && (cfg.limits.speed <= 0 || cruise < cfg.limits.speed) ? cruise : cfg.limits.speed;
    return on_line_step(inc);
}

std::uint64_t servo_model::frames_left() const
{
    if (!moving)
        return 0;
    if (limited)
        return planner.frames_left();
    const std::uint64_t step = static_cast<std::uint64_t>(inc);
    const std::uint64_t d = distance(current, goal);
    return d / step + (d % step != 0 ? 1 : 0);
}

double width_to_position(hrtime_t width)
{
    return (static_cast<double>(width) - 1e6) * 256.0 / 1e6;
}

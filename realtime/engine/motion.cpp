#include "motion.h"

#include <cmath>

namespace {
constexpr std::int64_t unlimited = INT64_MAX / 4; // far beyond any distance, with room to add

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }
std::int64_t at_most(std::int64_t v, std::int64_t cap) { return v < cap ? v : cap; }
std::int64_t within(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
} // namespace

motion_limits limits_per_frame(int frame_ms, std::int64_t us_per_s, std::int64_t us_per_s2)
{
    motion_limits l;
    // µs/s · 1000 ns/µs · frame_ms/1000 s: exact.
    l.speed = us_per_s * frame_ms;
    // µs/s² · 1000 ns/µs · (frame_ms/1000 s)²
    const std::int64_t scaled = us_per_s2 * frame_ms * frame_ms;
    l.accel = us_per_s2 == 0 ? 0 : at_most(scaled / 1000 + (scaled % 1000 >= 500 ? 1 : 0), unlimited);
    if (us_per_s2 > 0 && l.accel == 0)
        l.accel = 1;
    return l;
}

void motion_planner::place(std::int64_t width)
{
    pos = goal = width;
    vel = 0;
}

void motion_planner::aim(std::int64_t target, std::int64_t cruise)
{
    goal = target;
    top = lim.speed > 0 && (cruise <= 0 || lim.speed < cruise) ? lim.speed : cruise > 0 ? cruise : 0;
}

// The greatest speed s from which the servo can still stop within distance,
// s included: s + (s - a) + (s - 2a) + ... <= distance. With s = m·a + r,
// 0 <= r < a, that sum is a·m(m+1)/2 + (m+1)·r.
std::int64_t motion_planner::fastest_to_stop(std::int64_t distance) const
{
    const std::int64_t a = lim.accel;
    if (a <= 0)
        return distance;
    const auto ramp = [a](std::int64_t m) { return a * m * (m + 1) / 2; };
    // The largest m with ramp(m) <= distance: m(m+1)/2 <= distance / a, whole
    // ramps only, from a square root the loops below make exact on every ABI.
    const std::int64_t whole = distance / a;
    auto m = static_cast<std::int64_t>((std::sqrt(8.0 * static_cast<double>(whole) + 1.0) - 1.0) / 2.0);
    while (m > 0 && ramp(m) > distance)
        --m;
    while (ramp(m + 1) <= distance)
        ++m;
    const std::int64_t r = at_most((distance - ramp(m)) / (m + 1), a - 1);
    return m * a + r;
}

bool motion_planner::step()
{
    if (!moving())
        return false;
    const std::int64_t d = goal - pos;
    const std::int64_t cap = top > 0 ? top : unlimited;
    const std::int64_t toward = at_most(cap, fastest_to_stop(magnitude(d)));
    std::int64_t next = d < 0 ? -toward : toward;
    if (lim.accel > 0)
        next = within(next, vel - lim.accel, vel + lim.accel);
    pos += next;
    vel = next;
    // Under an acceleration limit the servo stands still only a frame after
    // it arrives: a record in that frame starts from the speed it came with.
    if (pos == goal && lim.accel <= 0)
        vel = 0;
    return next != 0;
}

std::uint64_t motion_planner::frames_left() const
{
    if (!moving())
        return 0;
    double d = static_cast<double>(goal - pos);
    double v = static_cast<double>(vel);
    if (d < 0) { // toward the target is positive
        d = -d;
        v = -v;
    }
    const double c = top > 0 ? static_cast<double>(top) : 1e300;
    if (lim.accel <= 0)
        return static_cast<std::uint64_t>(std::ceil(d / (c < d ? c : d > 0 ? d : 1)));
    const double a = static_cast<double>(lim.accel);
    double frames = 0;
    if (v < 0 || v * v / (2 * a) > d) { // away, or too fast to stop in time: stop, then from rest
        frames += std::fabs(v) / a;
        d = std::fabs(d - v * std::fabs(v) / (2 * a));
        v = 0;
    }
    if (v > c) { // slow down to the cruise first
        frames += (v - c) / a;
        d -= (v * v - c * c) / (2 * a);
        v = c;
    }
    const double peak = std::fmin(c, std::sqrt(a * d + v * v / 2));
    frames += (peak - v) / a + peak / a;
    const double cruise = d - (2 * peak * peak - v * v) / (2 * a);
    if (cruise > 0 && peak > 0)
        frames += cruise / peak;
    return static_cast<std::uint64_t>(std::ceil(frames));
}

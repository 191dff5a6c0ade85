// The motion planner in integer ns: it never exceeds its limits, stops
// exactly at its target, and re-plans mid-move from the speed it has.
#include <gtest/gtest.h>
#include <vector>

#include "motion.h"
#include "servo_model.h"

namespace {

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

struct run_result {
    std::vector<std::int64_t> widths;
    std::int64_t fastest = 0;
};

// Steps until it stops, checking every frame's change of width against
// the cruise (once it is reached) and every change of speed against the
// acceleration.
run_result run_to_end(motion_planner &p, motion_limits lim, std::int64_t cruise, std::uint64_t max_frames,
                      const std::string &what)
{
    run_result r;
    std::int64_t before = p.width(), speed = p.speed();
    bool reached_cruise = magnitude(speed) <= cruise;
    for (std::uint64_t i = 0; i < max_frames && p.moving(); ++i) {
        p.step();
        const std::int64_t v = p.width() - before;
        if (lim.accel > 0) {
            EXPECT_LE(magnitude(v - speed), lim.accel) << what << ": frame " << i;
        }
        reached_cruise = reached_cruise || magnitude(v) <= cruise;
        if (reached_cruise) {
            EXPECT_LE(magnitude(v), cruise) << what << ": frame " << i;
        }
        r.fastest = std::max(r.fastest, magnitude(v));
        r.widths.push_back(p.width());
        before = p.width();
        speed = v;
    }
    EXPECT_FALSE(p.moving()) << what << ": still moving after " << max_frames << " frames";
    EXPECT_EQ(p.width(), p.target()) << what;
    if (lim.accel > 0 && !r.widths.empty()) {
        EXPECT_LE(magnitude(speed), lim.accel) << what << ": stopped from too fast";
    }
    return r;
}

TEST(Motion, NeverExceedsItsLimitsAndStopsExactlyAtItsTarget)
{
    const motion_limits largest = limits_per_frame(10000, 1000000, 100000000);
    EXPECT_EQ(largest.speed, 10000000000);  // 1e6 us/s over 10 s frames
    EXPECT_EQ(largest.accel, 10000000000000); // 1e8 us/s2 over (10 s)^2
    const struct {
        const char *what;
        motion_limits lim;
        std::int64_t from, to, cruise; // cruise: a 'T' increment, 0: none
        std::uint64_t frames;          // expected, 0: not checked
        std::int64_t fastest;          // expected top speed, 0: not checked
    } cases[] = {
        {"a cruise", {1000, 100}, 0, 100000, 0, 109, 1000},
        {"downwards", {1000, 100}, 100000, 0, 0, 109, 1000},
        {"too short for a cruise", {1000, 100}, 0, 1500, 0, 0, 0},
        {"a T slower than the limit", {1000, 100}, 0, 100000, 300, 0, 300},
        {"a T faster than the limit", {1000, 100}, 0, 100000, 5000, 109, 1000},
        {"speed alone", {1000, 0}, 0, 100500, 0, 101, 1000},
        {"acceleration alone", {0, 100}, 0, 100000, 0, 0, 0},
        {"a limit of 1", {1, 1}, 0, 10, 0, 10, 1},
        {"the largest limits", largest, -8388607000000, 8388608996093, 0, 0, 0},
        {"the largest limits, a short move", largest, 1000000, 1000001, 0, 1, 1},
        {"the smallest acceleration over the longest distance", {0, 1}, 0, 1000000000, 0, 63245, 0},
    };
    for (const auto &c : cases) {
        motion_planner p(c.lim);
        p.place(c.from);
        p.aim(c.to, c.cruise);
        const std::int64_t cruise = c.cruise > 0 && (c.lim.speed == 0 || c.cruise < c.lim.speed) ? c.cruise
                                    : c.lim.speed > 0                                        ? c.lim.speed
                                                                                             : INT64_MAX;
        const std::uint64_t estimate = p.frames_left();
        const run_result r = run_to_end(p, c.lim, cruise, 10000000, c.what);
        if (c.frames > 0) {
            EXPECT_EQ(r.widths.size(), c.frames) << c.what;
        }
        if (c.fastest > 0) {
            EXPECT_EQ(r.fastest, c.fastest) << c.what;
        }
        EXPECT_NEAR(static_cast<double>(estimate), static_cast<double>(r.widths.size()), 2.0) << c.what;
    }
}

TEST(Motion, SmallMoveFrameByFrame)
{
    motion_planner p({3, 1});
    p.place(0);
    p.aim(10);
    const run_result r = run_to_end(p, {3, 1}, 3, 100, "0 -> 10");
    EXPECT_EQ(r.widths, (std::vector<std::int64_t>{1, 3, 6, 8, 9, 10}));
}

// A record mid-move re-plans from the width and speed the servo has now.
TEST(Motion, ReplansMidMoveWithinTheAcceleration)
{
    const motion_limits lim{1000, 100};
    const struct {
        const char *what;
        std::int64_t first, then;
        int after; // frames toward first
    } cases[] = {
        {"a reversal", 100000, 0, 20},
        {"a new target ahead, further", 50000, 100000, 15},
        {"a new target ahead, too close to stop", 100000, 20000, 15},
        {"back to where it started, at full speed", 100000, 0, 60},
    };
    for (const auto &c : cases) {
        motion_planner p(lim);
        p.place(0);
        p.aim(c.first);
        std::int64_t before = 0, speed = 0;
        for (int i = 0; i < c.after; ++i) {
            p.step();
            speed = p.width() - before;
            before = p.width();
        }
        ASSERT_TRUE(p.moving()) << c.what;
        ASSERT_EQ(p.speed(), speed) << c.what;
        p.aim(c.then);
        run_to_end(p, lim, lim.speed, 100000, c.what);
    }
}

// The map and the clamp on the line; a 'T' under limits moves from where
// the servo is, an 'N' is a move without 'D'.
TEST(Motion, TheModelMapsClampsAndMovesFromWhereItIs)
{
    motion_keys keys;
    keys.map_low_us = 2000;
    keys.map_high_us = 1000; // reversed
    servo_model reversed(line_from_keys(keys, 20, 900000, 2100000));
    const struct {
        std::int64_t wire, line;
    } maps[] = {{1000000, 2000000}, {2000000, 1000000}, {1500000, 1500000}, {1996093, 1003907},
                {1003906, 1996094}, {0, 2100000},       {3000000, 900000}};
    for (const auto &m : maps) {
        my_msg_struct n{};
        n.option = 'N';
        n.data1 = m.wire;
        EXPECT_EQ(reversed.apply(n), servo_model::outcome::set);
        EXPECT_EQ(reversed.width(), m.line) << m.wire;
    }

    keys = motion_keys{};
    keys.max_speed = 5000; // 100 us a frame at 20 ms
    servo_model limited(line_from_keys(keys, 20, 1000000, 2000000));
    limited.start_at(1500000);
    my_msg_struct t{};
    t.option = 'T';
    t.data1 = 1000000; // not jumped to
    t.data2 = 1600000;
    t.time = 50000;
    EXPECT_EQ(limited.apply(t), servo_model::outcome::ramp_started);
    EXPECT_EQ(limited.width(), 1500000);
    std::vector<std::int64_t> widths;
    while (limited.ramping()) {
        EXPECT_FALSE(limited.take_done());
        limited.tick();
        widths.push_back(limited.width());
    }
    EXPECT_EQ(widths, (std::vector<std::int64_t>{1550000, 1600000})) << "at the T's own increment";
    EXPECT_TRUE(limited.take_done());
    my_msg_struct n{};
    n.option = 'N';
    n.data1 = 1400000;
    EXPECT_EQ(limited.apply(n), servo_model::outcome::move_started);
    while (limited.tick()) {
    }
    EXPECT_EQ(limited.width(), 1400000);
    EXPECT_FALSE(limited.take_done()) << "an 'N' has no 'D'";
}

} // namespace

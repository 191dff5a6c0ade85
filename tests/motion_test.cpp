// The motion planner in integer ns: it never exceeds its limits, stops
// exactly at its target, and re-plans mid-move from the speed it has.
#include <climits>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "arguments.h"
#include "motion.h"
#include "servo.h"
#include "servo_model.h"

namespace {

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

// Steps a planner and checks every frame: no change of width beyond the
// cruise once it is reached, no change of speed beyond the acceleration,
// speeds carried across re-plans.
struct watcher {
    motion_limits lim;
    std::string what;
    std::int64_t before = 0, speed = 0, fastest = 0;
    std::uint64_t frames = 0, arrived_after = 0;

    watcher(const motion_planner &p, motion_limits l, std::string name)
        : lim(l), what(std::move(name)), before(p.width())
    {
    }

    // Up to n frames, or to its stop; cruise: the 'T' increment aimed with, 0: none.
    void run(motion_planner &p, std::int64_t cruise, std::uint64_t n)
    {
        const std::int64_t top = cruise > 0 && (lim.speed == 0 || cruise < lim.speed) ? cruise
                                 : lim.speed > 0                                    ? lim.speed
                                                                                    : INT64_MAX;
        bool cruising = magnitude(speed) <= top;
        for (std::uint64_t i = 0; i < n && p.moving(); ++i) {
            p.step();
            const std::int64_t v = p.width() - before;
            if (lim.accel > 0) {
                ASSERT_LE(magnitude(v - speed), lim.accel) << what << ": frame " << frames;
            }
            cruising = cruising || magnitude(v) <= top;
            if (cruising) {
                ASSERT_LE(magnitude(v), top) << what << ": frame " << frames;
            }
            fastest = std::max(fastest, magnitude(v));
            before = p.width();
            speed = v;
            ++frames;
            if (arrived_after == 0 && p.arrived())
                arrived_after = frames;
        }
    }
    void run_to_end(motion_planner &p, std::int64_t cruise = 0)
    {
        run(p, cruise, 10000000);
        EXPECT_FALSE(p.moving()) << what << ": still moving";
        EXPECT_EQ(p.width(), p.target()) << what;
        if (lim.accel > 0) {
            EXPECT_EQ(speed, 0) << what << ": it stands still a frame at its end";
        }
    }
};

TEST(Motion, KeysBecomeWholeNsPerFrame)
{
    const struct {
        int frame_ms, us_per_s, us_per_s2;
        std::int64_t speed, accel;
    } cases[] = {
        {20, 1000, 4000, 20000, 1600},
        {20, 0, 1234, 0, 494},  // 493.6
        {3, 0, 1500, 0, 14},    // 13.5
        {20, 1, 1, 20, 1},      // 0.4: at least 1
        {1, 1, 1, 1, 1},        // a limit of 1
        {1, 1000000, 100000000, 1000000, 100000},
        {10000, 1000000, 100000000, 10000000000, 10000000000000}, // the largest keys accept
        {20, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        const motion_limits l = limits_per_frame(c.frame_ms, c.us_per_s, c.us_per_s2);
        EXPECT_EQ(l.speed, c.speed) << c.frame_ms << " ms, " << c.us_per_s << " us/s";
        EXPECT_EQ(l.accel, c.accel) << c.frame_ms << " ms, " << c.us_per_s2 << " us/s2";
    }
}

// The longest distance on a line: the widest map of the widest wire widths.
std::int64_t widest(bool high)
{
    motion_keys keys;
    keys.map_low_us = 0;
    keys.map_high_us = max_width_us;
    return servo_model(line_from_keys(keys, 20)).mapped(servo_width(high ? INT_MAX : INT_MIN));
}

TEST(Motion, NeverExceedsItsLimitsAndStopsExactlyAtItsTarget)
{
    const motion_limits largest = limits_per_frame(10000, 1000000, 100000000);
    const struct {
        const char *what;
        motion_limits lim;
        std::int64_t from, to, cruise; // cruise: a 'T' increment, 0: none
        std::uint64_t frames;          // to the end, 0: not checked
        std::int64_t fastest;          // top speed, 0: not checked
    } cases[] = {
        {"a cruise", {1000, 100}, 0, 100000, 0, 109, 1000},
        {"downwards", {1000, 100}, 100000, 0, 0, 109, 1000},
        {"too short for a cruise", {1000, 100}, 0, 1500, 0, 7, 375},
        {"a T slower than the limit", {1000, 100}, 0, 100000, 300, 336, 300},
        {"a T faster than the limit", {1000, 100}, 0, 100000, 5000, 109, 1000},
        {"speed alone", {1000, 0}, 0, 100500, 0, 101, 1000},
        {"acceleration alone", {0, 100}, 0, 100000, 0, 63, 3125},
        {"a limit of 1", {1, 1}, 0, 10, 0, 10, 1},
        {"the largest acceleration over the longest distance", {0, largest.accel}, widest(false), widest(true), 0,
         81, 409200390148609},
        {"the largest limits, a short move", largest, 1000000, 1000001, 0, 1, 1},
        {"the smallest acceleration, a long way", {0, 1}, 0, 1000000000, 0, 63245, 31622},
    };
    for (const auto &c : cases) {
        motion_planner p(c.lim);
        p.place(c.from);
        p.aim(c.to, c.cruise);
        const std::uint64_t estimate = p.frames_left();
        watcher w(p, c.lim, c.what);
        w.run_to_end(p, c.cruise);
        if (c.frames > 0) {
            EXPECT_EQ(w.arrived_after, c.frames) << c.what;
        }
        if (c.fastest > 0) {
            EXPECT_EQ(w.fastest, c.fastest) << c.what;
        }
        EXPECT_NEAR(static_cast<double>(estimate), static_cast<double>(w.arrived_after), 2.0) << c.what;
    }
}

TEST(Motion, SmallMoveFrameByFrame)
{
    motion_planner p({3, 1});
    p.place(0);
    p.aim(10);
    std::vector<std::int64_t> widths;
    while (p.moving()) {
        p.step();
        widths.push_back(p.width());
    }
    EXPECT_EQ(widths, (std::vector<std::int64_t>{1, 3, 6, 8, 9, 10, 10}));
}

// A record mid-move re-plans from the width and speed the servo has now.
TEST(Motion, ReplansMidMoveWithinTheAcceleration)
{
    const struct {
        const char *what;
        motion_limits lim;
        std::int64_t first, then, then_cruise;
        std::uint64_t after; // frames toward first
    } cases[] = {
        {"a reversal", {1000, 100}, 100000, 0, 0, 20},
        {"a new target ahead, further", {1000, 100}, 50000, 100000, 0, 15},
        {"a new target ahead, too close to stop", {1000, 100}, 100000, 20000, 0, 15},
        {"back to where it started, at full speed", {1000, 100}, 100000, 0, 0, 60},
        {"a slower T at full speed", {1000, 100}, 100000, 200000, 200, 30},
        {"the other way, the frame after it arrived", {1000, 100}, 1500, -1500, 0, 7},
        {"the smallest acceleration, the longest way, turned back", {0, 1}, widest(true), 0, 0, 2000},
        {"the largest limits, the longest way, turned back", {10000000000, 10000000000000}, widest(true), 0, 0, 100},
    };
    for (const auto &c : cases) {
        motion_planner p(c.lim);
        p.place(0);
        p.aim(c.first);
        watcher w(p, c.lim, c.what);
        w.run(p, 0, c.after);
        ASSERT_TRUE(p.moving()) << c.what;
        ASSERT_EQ(p.speed(), w.speed) << c.what;
        p.aim(c.then, c.then_cruise);
        w.run_to_end(p, c.then_cruise);
    }
    // Records at random moments, to random targets, under random limits.
    std::mt19937_64 random(21);
    for (int i = 0; i < 2000; ++i) {
        const motion_limits lim{static_cast<std::int64_t>(random() % 60), static_cast<std::int64_t>(random() % 9)};
        motion_planner p(lim);
        p.place(0);
        watcher w(p, lim, "random " + std::to_string(i));
        for (int records = 1 + static_cast<int>(random() % 5); records > 0; --records) {
            const std::int64_t cruise = random() % 3 == 0 ? static_cast<std::int64_t>(random() % 40) + 1 : 0;
            p.aim(static_cast<std::int64_t>(random() % 4001) - 2000, cruise);
            w.run(p, cruise, records > 1 ? random() % 30 : 100000);
        }
        EXPECT_FALSE(p.moving()) << w.what;
        EXPECT_EQ(p.width(), p.target()) << w.what;
    }
}

// The same records give the same widths on every target ABI: a move of
// every kind, through a reversed and stretched map, frame by frame.
TEST(Motion, SameWidthsOnEveryTargetAbi)
{
    motion_keys keys;
    keys.map_low_us = 2100;
    keys.map_high_us = 900;
    keys.max_speed = 5000;    // 100000 ns a frame
    keys.max_accel = 123456;  // 49382 ns a frame a frame
    servo_model m(line_from_keys(keys, 20, 1000000, 2000000));
    const struct {
        char option;
        int from, to, time; // positions, and a 'T' time as t_Servo::move takes it
        int frames;         // run before the next record
    } script[] = {
        {'N', 128, 0, 0, 1},  // the first: where the servo starts, 1500000 ns on the line
        {'T', 0, 255, 4, 5},  // from where it is, at the T's slower increment
        {'N', 64, 0, 0, 4},   // a reversal at speed
        {'N', 22, 0, 0, 3},   // further ahead
        {'T', 20, 200, 0, 50}, // as fast as the limits allow, the other way
        {'N', 300, 0, 0, 50}, // clamped at 1000 us on the line
    };
    std::vector<std::int64_t> widths;
    for (const auto &s : script) {
        my_msg_struct r{};
        r.option = s.option;
        r.data1 = servo_width(s.from);
        if (s.option == 'T') {
            r.data2 = servo_width(s.to);
            r.time = s.time == 0 ? magnitude(r.data2 - r.data1) : magnitude(r.data2 - r.data1) / (5LL * s.time);
        }
        m.apply(r);
        for (int i = 0; i < s.frames && m.ramping(); ++i) {
            m.tick();
            widths.push_back(m.width());
        }
    }
    const std::vector<std::int64_t> expected{
        1450618, 1390853, 1331088, 1271323, 1211558,                   // down, at 59765 ns a frame
        1201175, 1240174, 1328555, 1428555,                            // turned, up to 100000
        1528555, 1628555, 1728555,                                     // on
        1779173, 1780409, 1732263, 1634735, 1534735, 1434735, 1334735, // turned again
        1234735, 1173927, 1162500, 1162500,                            // stopped exactly
        1113118, 1031868, 1000000, 1000000};
    EXPECT_EQ(widths, expected);
    EXPECT_FALSE(m.ramping());
}

// The map on the line (without limits the output clamps, as it always
// has); under limits a 'T' moves from where the servo is, an 'N' is a move
// without 'D', and the first record starts at its first width.
TEST(Motion, TheModelMapsAndMovesFromWhereItIs)
{
    const struct {
        int low, high;
        std::int64_t wire, line;
    } maps[] = {
        {2000, 1000, 1000000, 2000000}, {2000, 1000, 2000000, 1000000}, {2000, 1000, 1500000, 1500000},
        {2000, 1000, 1996093, 1003907}, {2000, 1000, 0, 3000000},       {2000, 1000, 3000000, 0},
        {2100, 900, 1085937, 1996876},  {2100, 900, 1000001, 2099999},  // 1996875.6, 2099998.8
        {1000, 1500, 1000001, 1000001}, {1000, 1500, 999999, 999999},   // halves away from LOW
        {1000, 1500, 1000003, 1000002},
    };
    for (const auto &m : maps) {
        motion_keys keys;
        keys.map_low_us = m.low;
        keys.map_high_us = m.high;
        servo_model model(line_from_keys(keys, 20, 900000, 2100000));
        my_msg_struct n{};
        n.option = 'N';
        n.data1 = m.wire;
        EXPECT_EQ(model.apply(n), servo_model::outcome::set);
        EXPECT_EQ(model.width(), m.line) << m.low << ":" << m.high << " " << m.wire;
    }
    // The widest map on the widest widths: exact, to the nearest ns.
    EXPECT_EQ(widest(false), -8388608000000000);
    EXPECT_EQ(widest(true), 8388607996093000);

    motion_keys keys;
    keys.max_speed = 5000; // 100 us a frame at 20 ms
    servo_model limited(line_from_keys(keys, 20, 1000000, 2000000));
    my_msg_struct t{};
    t.option = 'T';
    t.data1 = 1500000; // nothing on the line yet: it starts here
    t.data2 = 1500000;
    t.time = 50000;
    EXPECT_EQ(limited.apply(t), servo_model::outcome::ramp_done_at_once);
    EXPECT_TRUE(limited.width_at_once());
    EXPECT_EQ(limited.width(), 1500000);
    EXPECT_TRUE(limited.take_done()) << "at its end already";
    t.data1 = 1000000; // not jumped to
    t.data2 = 1600000;
    EXPECT_EQ(limited.apply(t), servo_model::outcome::ramp_started);
    EXPECT_FALSE(limited.width_at_once());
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
    while (limited.ramping())
        limited.tick();
    EXPECT_EQ(limited.width(), 1400000);
    EXPECT_FALSE(limited.take_done()) << "an 'N' has no 'D'";
}

} // namespace

// Motion that spares a servo: a width that changes by at most a speed each
// frame, a speed that changes by at most an acceleration each frame, and a
// stop exactly at the target. All in integer ns on the frame clock, so the
// same records give the same widths on every target ABI.
#ifndef SERVO_ENGINE_MOTION_H
#define SERVO_ENGINE_MOTION_H

#include <cstdint>

// Limits in ns per frame and ns per frame per frame; 0: none.
struct motion_limits {
    std::int64_t speed = 0;
    std::int64_t accel = 0;
    bool any() const { return speed > 0 || accel > 0; }
};

// The limits of the keys (µs/s, µs/s²) on a frame clock of frame_ms: speed
// exactly, acceleration rounded to the nearest ns, and at least 1 where set.
motion_limits limits_per_frame(int frame_ms, std::int64_t us_per_s, std::int64_t us_per_s2);

class motion_planner {
public:
    explicit motion_planner(motion_limits limits = {}) : lim(limits) {}

    // At rest at width.
    void place(std::int64_t width);
    // Heads for target from where it is, at its speed now: speeds up,
    // cruises at no more than cruise (0: the speed limit alone) and slows
    // down to stop exactly there. Mid-move, the speed changes by no more
    // than the acceleration allows, even when the target is behind.
    void aim(std::int64_t target, std::int64_t cruise = 0);
    // One frame. True when the width changed.
    bool step();

    bool moving() const { return pos != goal || vel != 0; }
    // At the target, and slow enough to stand still from the next frame.
    bool arrived() const { return pos == goal && (lim.accel <= 0 || (vel <= lim.accel && vel >= -lim.accel)); }
    std::int64_t width() const { return pos; }
    std::int64_t target() const { return goal; }
    std::int64_t speed() const { return vel; } // ns per frame, signed
    // Frames left, from the profile without rounding: within a frame or two.
    std::uint64_t frames_left() const;

private:
    motion_limits lim;
    std::int64_t pos = 0, vel = 0, goal = 0;
    std::int64_t top = 0; // the cruise of this move, ns per frame; 0: none

    std::int64_t fastest_to_stop(std::int64_t distance) const;
};

#endif

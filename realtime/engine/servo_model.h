// What the real-time pulse module does with command records, without timing:
// the engine paces it with frames for servosim and servod, tests and the fuzzer drive it directly.
#ifndef SERVO_ENGINE_SERVO_MODEL_H
#define SERVO_ENGINE_SERVO_MODEL_H

#include <cstdint>

#include "motion.h"
#include "servodata.h"

// One servo's line: what the wire's widths become there, the widths it may
// be given, and how fast they may change. The default changes nothing.
struct line_settings {
    hrtime_t map_low = 1000000, map_high = 2000000; // the wire's 1000 and 2000 µs on the line
    hrtime_t min = INT64_MIN, max = INT64_MAX;        // every width is clamped into these
    motion_limits limits;
    bool mapped() const { return map_low != 1000000 || map_high != 2000000; }
};

// The keys of one servo in their units: µs on its line, µs/s and µs/s².
struct motion_keys {
    int map_low_us = 1000, map_high_us = 2000;
    int max_speed = 0, max_accel = 0; // 0: no limit
};
// Its line on a frame clock of frame_ms; min_ns..max_ns clamps (servosim has none).
line_settings line_from_keys(const motion_keys &keys, int frame_ms, hrtime_t min_ns = INT64_MIN,
                             hrtime_t max_ns = INT64_MAX);

class servo_model {
public:
    // move_started: an 'N' under limits, which moves to its width.
    enum class outcome { set, ramp_started, ramp_done_at_once, move_started, unknown };

    explicit servo_model(const line_settings &line = {});

    // A newer record replaces a running ramp or move, and a 'D' its end
    // still owed; an unknown one changes nothing. Without limits a 'T'
    // starts at its first width; under limits every record is a move from
    // where the servo is (the first one starts at its first width).
    outcome apply(const my_msg_struct &rec);
    // One frame of a running ramp or move. True when the width changed.
    bool tick();
    // True once for each 'T' that reached its end; the caller sends 'D'.
    bool take_done();
    // The width already on the line before any record (at rest there).
    void start_at(hrtime_t width);

    bool ramping() const { return moving; }
    // The last record's width goes out at once, not at the next frame:
    // every record without limits; under limits the first (nowhere to move
    // from yet) and a 'T' that is at its end already (its 'D' follows).
    bool width_at_once() const { return at_once; }
    // The last record moves from where the servo is, its first width unused.
    bool moves_from_here() const { return from_here; }
    // Widths on the line, mapped. Under limits clamped too, so that every
    // move aims within the range; without, the output clamps, as it always has.
    hrtime_t width() const { return line; }
    hrtime_t target() const;
    // ns per frame on the line: a ramp's increment, a move's cruise (0: none).
    hrtime_t increment() const;
    // Frames the running ramp still needs (a move's: within a frame or two); 0 when idle.
    std::uint64_t frames_left() const;
    // A wire width on the line, before the clamp (rounded to the nearest ns).
    hrtime_t mapped(hrtime_t wire) const;
    const line_settings &settings() const { return cfg; }

private:
    line_settings cfg;
    bool limited, identity; // identity: no map
    motion_planner planner;
    hrtime_t line = 0;
    // Without limits: the ramp on the wire, each width put on the line.
    hrtime_t current = 0;
    hrtime_t goal = 0;
    hrtime_t inc = 0;
    hrtime_t cruise = 0;
    bool moving = false;
    bool at_once = true, from_here = false;
    bool placed = false;           // under limits: a width is on the line to move from
    bool done_owed_at_end = false; // under limits: a 'T' is moving
    bool done_pending = false;

    hrtime_t on_line(hrtime_t wire) const;
    // A change of width on the wire as one on the line, by its size.
    hrtime_t on_line_step(hrtime_t wire_step) const;
};

// Position a width stands for, the inverse of the width rule (not rounded).
double width_to_position(hrtime_t width);

#endif

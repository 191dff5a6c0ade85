// One servo as the engine serves it: its pipes, trace, model and counts.
// Inside the engine only.
#ifndef SERVO_ENGINE_SERVED_SERVO_H
#define SERVO_ENGINE_SERVED_SERVO_H

#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "engine.h"
#include "instance_lock.h"
#include "record_framer.h"
#include "repeated_report.h"
#include "unique_fd.h"

struct rt_engine::served_servo {
    servo_setup setup;
    std::string name, status_name, trace_name; // for messages
    // The locks first made, last gone: they guard the pipes. Held by
    // pointer, so that a reload can hand them on to the servo's new settings.
    std::unique_ptr<instance_lock> lock{new instance_lock}, status_lock{new instance_lock};
    std::unique_ptr<served_pipe> command{new served_pipe}, status{new served_pipe};
    unique_fd trace_fd; // outlives trace, which writes to it
    bool trace_made = false;  // by us: removed again if the start fails
    bool trace_fresh = false; // emptied and headed once the servo is published
    std::unique_ptr<line_output> trace;
    std::optional<hrtime_t> traced; // the last width traced, when
    std::int64_t traced_at = 0;
    bool trace_owed = false; // its row waits for the frame's last write
    std::uint64_t trace_lost = 0; // rows dropped, as said or counted

    record_framer framer;
    servo_model model;
    servo_output *output = nullptr;
    bool owed = false; // the model's width has not gone out yet
    std::uint64_t ramp_frame = 0; // the frame its running ramp or move came in; 0: none
    std::uint64_t driven_in = 0; // the frame of the last try
    // Its ramp's 'D': none owed; the end went out in this frame, and the
    // frame's last write times it; due at done_at, once the end is surely out.
    enum class done_state { none, end_written, due } done = done_state::none;
    std::int64_t done_at = 0;
    // Idle release: after idle_release_ns without a record or a ramp, the
    // pulses end at a frame and the output is disabled at the next.
    enum class idle { holding, ending, disabling } idling = idle::holding;
    std::int64_t last_active = 0;
    repeated_report unknown, stray, undelivered, untraced;
    char last_unknown = 0;
    // What status tells.
    hrtime_t on_line = 0; // what went out last; 0: nothing, or released
    std::uint64_t records = 0, bytes_dropped = 0;
    std::int64_t last_record = 0;

    served_servo(servo_setup s, std::string shown_command, std::string shown_status, std::string shown_trace)
        : setup(std::move(s)), name(std::move(shown_command)), status_name(std::move(shown_status)),
          trace_name(std::move(shown_trace)), model(setup.line)
    {
    }
    ~served_servo() { trace.reset(); }
    served_servo(const served_servo &) = delete;
    served_servo &operator=(const served_servo &) = delete;
};

#endif

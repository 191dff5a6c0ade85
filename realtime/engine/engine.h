// The real-time side on today's Linux: serves each servo's command and status
// pipes, applies records to its ramp model on one frame clock shared by all,
// answers finished ramps with 'D' and traces every width. What it drives is
// an output of the program's choosing: a gauge on a terminal, a PWM channel.
#ifndef SERVO_ENGINE_ENGINE_H
#define SERVO_ENGINE_ENGINE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_socket.h"
#include "engine_clock.h"
#include "fifo.h"
#include "line_output.h"
#include "monotonic.h"
#include "service_manager.h"
#include "servo_model.h"
#include "stop_signals.h"

// What putting a width out came to.
enum class drive_result {
    ok,     // it went out
    failed, // nothing went out; the same width is tried again next frame
    gone,   // the output is gone for good: the server stops with 1
};

// Fields an output adds to its servo's status ("chip", "clamps").
class status_fields {
public:
    virtual ~status_fields() = default;
    virtual void add(const char *key, std::int64_t value) = 0;
    virtual void add(const char *key, const std::string &value) = 0;
};

// A servo as its output is told of it when a record comes: what the model
// made of the record, not the model, which is the engine's.
struct servo_state {
    hrtime_t width = 0;     // on the line, or about to be
    hrtime_t target = 0;    // where the ramp or move ends
    hrtime_t increment = 0; // ns per frame on the line: a ramp's, a move's cruise
    std::uint64_t frames_left = 0;
    hrtime_t asked_first = 0, asked_last = 0; // the record's widths on the line, mapped, not clamped
    bool ramping = false;
    bool limited = false;         // motion limits are set
    bool mapped = false;          // the wire's widths are mapped on the line
    bool moves_from_here = false; // the record's first width goes unused
};

// What the engine drives for one servo. Called from the frame loop: never block.
class servo_output {
public:
    virtual ~servo_output() = default;
    // A record was applied (unknown letters never get here); replaced: it
    // cut short a ramp that was still running.
    virtual void record(const my_msg_struct &rec, servo_model::outcome what, const servo_state &state,
                        bool replaced, std::int64_t now) = 0;
    // Puts width out; on ok, produced is what really went out. ramping: a
    // ramp or move is under way.
    virtual drive_result drive(hrtime_t width, bool ramping, hrtime_t &produced, std::int64_t now) = 0;
    // 'D' has been sent for the ramp whose end, width, went out at the last drive().
    virtual void done(hrtime_t width) { (void)width; }
    // How long after a write its width is surely out: a PWM channel takes a
    // new duty cycle at the start of its next period. 'D' waits this long.
    virtual std::int64_t settle_ns() const { return 0; }
    // Pulses are going out that an idle release could end.
    virtual bool pulsing() const { return false; }
    // The servo has been idle for its idle-release time: its pulses end
    // (finish false), and a frame later the output is disabled (true).
    virtual drive_result idle_release(bool finish, std::int64_t now)
    {
        (void)finish;
        (void)now;
        return drive_result::ok;
    }
    // Repeated reports counted but not yet said: when they may be (0: none).
    virtual std::int64_t reports_due() const { return 0; }
    virtual void say_reports(std::int64_t now) { (void)now; }
    // What it has to tell a status request of its own.
    virtual void describe(status_fields &fields) const { (void)fields; }
};

// One servo the engine serves.
struct servo_setup {
    std::string label;     // its section, which names it in messages; empty for a lone servo
    std::string command;   // its pipes
    std::string status;
    std::string trace;     // CSV of every width that reached the output; empty: none
    std::int64_t idle_release_ns = 0; // no record and no ramp for this long: pulses end; 0: never
    line_settings line;               // its map, range and motion limits
    motion_keys keys;                 // the same as given, for status
    // Who may use its pipes where add(), change() or set_access() makes
    // them: their mode, and their group (-1: as made).
    mode_t mode = 0600;
    gid_t group = static_cast<gid_t>(-1);
};

struct engine_config {
    const char *program = "servosim"; // names the messages
    int frame_ms = 20;
    std::string control;     // the control socket; empty: none
    std::string config_file; // what a status tells, and a reload reads
};

class rt_engine;

// What the program does for the engine while it serves.
class engine_host {
public:
    virtual ~engine_host() = default;
    // Reads the configuration again, between frames, and changes what
    // changed (add(), remove(), change()). The JSON reply for the client,
    // or "" while channels are still being set up: the host gives the reply
    // to reloaded() once they are, from on_timer().
    virtual std::string reload(rt_engine &engine, std::int64_t now) = 0;
    // Its own timed work (a removed servo's release, a new channel's
    // set-up): when due; 0: none.
    virtual std::int64_t due() const { return 0; }
    virtual void on_timer(rt_engine &engine, std::int64_t now)
    {
        (void)engine;
        (void)now;
    }
};

class rt_engine {
public:
    rt_engine(const engine_config &config, std::vector<servo_setup> servos, stop_signals &stops,
              line_output &out, line_output &err, engine_clock &clock = engine_clock::system());
    ~rt_engine();
    rt_engine(const rt_engine &) = delete;
    rt_engine &operator=(const rt_engine &) = delete;

    // Takes each servo's single-server locks, opens its trace (a regular
    // file only) and makes its pipes, out of sight; opens the control
    // socket. False after reporting why.
    // handed: what a service manager kept for us (take_handed_fds()); the
    // pipes are taken from it, the rest closed.
    bool prepare(std::vector<handed_fd> handed);
    // Who may connect to the control socket: as who may use the pipes.
    bool set_control_access(mode_t mode, gid_t group);
    std::size_t servos() const { return slots.size(); }
    // A width already out before serving starts: the model holds it and the
    // trace shows it.
    void started_at(std::size_t i, hrtime_t width);
    // The same for a running width kept as it was: the model starts there,
    // and there is nothing new to trace.
    void adopted_at(std::size_t i, hrtime_t width);
    // What is on servo i's line now (0: nothing, or released).
    hrtime_t width(std::size_t i) const;
    // Servo i rests at width from here on; where that is not what is on
    // its line, it goes out at the next frame, as a record's would.
    void moved_to(std::size_t i, hrtime_t width);
    // Puts the pipes in place and tells a service manager: from here on
    // clients can talk, and everything they can see is ready. The service
    // manager also keeps the pipes, for the next start to take back.
    bool publish();
    // Serves, driving outputs[i] for servo i, until a stop signal (0) or
    // until an output or the loop fails (1). With a host, SIGHUP and the
    // control socket's "reload" ask it to reload.
    int run(servo_output *const *outputs, engine_host *reloader = nullptr);
    // A final stop under a service manager: the pipes go with servod, as
    // by hand, rather than being set aside for a next start that has none.
    void discard_pipes();
    // run() in steps, one wake-up each (for tests): begin(), then
    // serve_once() until it gives the exit status.
    void begin(servo_output *const *outputs, engine_host *reloader = nullptr);
    std::optional<int> serve_once();

    // For a reload, between frames. The servo of that section, or npos.
    std::size_t find(const std::string &label) const;
    // A new servo, set up as at a start (taken-back pipes aside) and
    // published at once, its pipes with the access its setup gives.
    bool add(servo_setup setup, servo_output *output, std::string &why);
    // A servo no longer served: its pipes removed, its trace closed.
    void remove(std::size_t i);
    // New settings for servo i, with a new output: its pipes and its trace
    // go on where they are the same files; others are made anew.
    bool change(std::size_t i, servo_setup setup, servo_output *output, std::string &why);
    // The servos in the order of these sections (a reload's file).
    void order(const std::vector<std::string> &labels);
    // The access of every pipe (their setups' too) and of the control socket, set again.
    bool set_access(mode_t mode, gid_t group, std::string &why);
    const servo_setup &setup(std::size_t i) const;
    const engine_config &config() const { return cfg; }

    // A control request line, answered in one line of JSON; false while
    // the reply waits for a reload under way.
    bool answer(const std::string &request, const control_peer &peer, std::int64_t now, std::string &reply);
    // The reply of the reload under way, for those who asked for it.
    void reloaded(const std::string &reply);
    // {"daemon":{...},"servos":[...]} for the servos named (all if none).
    std::string status_reply(const std::vector<std::string> &names, std::int64_t now) const;

private:
    struct served_servo;
    // What one wake-up found: when, what poll said, and the frame its input belongs to.
    struct wake {
        std::int64_t now = 0;
        int ready = 0, error = 0;
        bool frame_due = false;   // the clock was running for next_tick
        bool looked_away = false; // slept to the deadline, then looked
        std::uint64_t arrived_in = 0;
    };
    // How serving goes on after a row is read.
    enum class verdict { go_on, wake_again, stop };
    // A row of the poll table: what it polls, its descriptors from
    // fds[first] on, and so the step that reads them (read_row()).
    struct poll_row {
        enum class source { stop_signals, command_pipe, control_socket } what;
        served_servo *servo; // a command pipe's
        std::size_t first;
    };
    engine_config cfg;
    stop_signals &signals;
    line_output &out;
    line_output &err;
    engine_clock &clock;
    std::int64_t frame_ns;
    std::int64_t start = 0;
    // The frame clock: at most one width per servo a frame. A record that
    // finds the clock idle starts a frame; one for a servo not yet driven
    // in the running frame acts at once; the rest wait for the next tick,
    // where ramps step too, all servos together. The ramps that came in one
    // frame take their first step on one tick: the next, or the one after
    // where a ramp's start waits for the next (its servo had its width for
    // the frame already), whatever order they came in.
    std::int64_t next_tick = 0;
    std::uint64_t frame_no = 0;
    std::uint64_t deferred_in = 0; // the last frame whose ramps wait a tick; 0: none
    bool published = false;
    std::vector<std::unique_ptr<served_servo>> slots;
    control_socket control;
    engine_host *host = nullptr;
    // Its rows read as a wake-up starts, then from between_frames on those
    // read once the frame's widths are out.
    std::vector<poll_row> poll_table;
    std::size_t between_frames = 0;
    std::vector<pollfd> fds;
    std::size_t watched = 0;  // fds but the control socket's
    bool ends_written = false; // a ramp's end went out in this frame
    std::vector<served_servo *> rows_owed; // whose trace rows wait for the frame's last write
    bool servos_changed = false; // by a reload: the pipes are watched anew
    std::vector<std::string> stored; // names the service manager holds pipes under
    // The frame clock as status tells it.
    std::uint64_t frames_served = 0, frames_late = 0;
    std::int64_t worst_late_ns = 0;

    static std::unique_ptr<served_servo> new_servo(servo_setup setup);
    bool make(served_servo &s, unique_fd handed_command, unique_fd handed_status);
    bool open_trace(served_servo &s);
    void close_unclaimed(const std::vector<handed_fd> &handed);
    bool open_control();
    bool set_pipe_access(served_servo &s, std::string &why);
    bool publish(served_servo &s);
    void watch_pipes();
    wake wait();
    verdict read_rows(std::size_t from, std::size_t to, const wake &w);
    verdict read_row(const poll_row &row, const wake &w);
    verdict read_stop(const poll_row &row, const wake &w);
    void read_commands(const poll_row &row, const wake &w);
    verdict serve_control(const poll_row &row, const wake &w);
    void answer_dones(std::int64_t now);
    bool drive_frame(const wake &w);
    void after_writes();
    std::string reload(std::int64_t now);
    void store_pipes();
    bool frame_work_left() const;
    bool every_servo_driven() const;
    static std::int64_t idle_release_due(const served_servo &s);
    std::int64_t timers_due() const;
    std::int64_t dones_due() const;
    void on_timers(std::int64_t now);
    bool tick(std::int64_t now, bool expected);
    void read_input(served_servo &s, bool fill, std::uint64_t arrived_in, std::int64_t now);
    bool drive(served_servo &s, std::int64_t now);
    bool release_step(served_servo &s, std::int64_t now);
    void answer_done(served_servo &s, std::int64_t now);
    void trace_width(served_servo &s, hrtime_t width, std::int64_t now);
    void write_trace_row(served_servo &s);
    void say_untraced(const served_servo &s, std::uint64_t rows);
    std::int64_t reports_due() const;
    void say_reports(std::int64_t now);
};

#endif

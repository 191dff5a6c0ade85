// servod's rig: each servo's PWM channel and output, set up at a start, and
// again for what changed when the configuration is reloaded while serving.
#ifndef SERVO_RIG_RIG_H
#define SERVO_RIG_RIG_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "exit_release.h"
#include "pwm_channel.h"
#include "pwm_chips.h"
#include "pwm_output.h"
#include "servod_config.h"

// What servod was started with: the settings, the file they came from, and
// the daemon keys of the command line, which have the last word at a reload
// too.
struct rig_settings {
    servod_settings daemon;
    std::string config;
    std::vector<std::pair<std::string, const char *>> daemon_keys;
};

class servod_rig : public engine_host {
public:
    servod_rig(rig_settings settings, sysfs_files &files, stop_signals &stops, line_output &out, line_output &err);
    ~servod_rig() override;
    servod_rig(const servod_rig &) = delete;
    servod_rig &operator=(const servod_rig &) = delete;

    // Finds the channels, sets them up and serves until a stop: the exit
    // status. Every exit leaves each servo as its on-exit says.
    int serve();

    // Reads the file again. Kept servos are not touched; a changed one on
    // the same channel takes its new settings at once; a new channel is
    // set up between frames, without waiting, and the reply is given once
    // every new channel is up or has failed.
    std::string reload(rt_engine &engine, std::int64_t now) override;
    std::int64_t due() const override;
    void on_timer(rt_engine &engine, std::int64_t now) override;

private:
    struct driven {
        servo_settings cfg;
        std::string label; // "shoulder: ", or "" for the one servo of the command line
        std::unique_ptr<pwm_channel> channel;
        std::unique_ptr<pwm_output> output;
        std::int64_t released_at = 0; // a removed servo's pulses ended then; it is disabled a period later
        std::int64_t give_up_at = 0;  // a new channel: up by then, or not at all
        bool replaces = false;        // a new channel for a servo served now
        bool touched = false;         // its set-up has begun: on_exit applies
    };
    // What a reload has done, told once its new channels are up.
    struct reload_outcome {
        std::vector<std::string> kept, changed, added, removed, notes, order;
        std::vector<std::pair<std::string, std::string>> failed; // name, why
        bool held = false;                                     // its reply was not given at once
    };
    rig_settings set;
    sysfs_files &fs;
    stop_signals &signals;
    line_output &out, &err;
    std::vector<std::unique_ptr<driven>> servos;
    std::vector<std::unique_ptr<driven>> leaving; // removed, their release under way
    std::vector<std::unique_ptr<driven>> coming;  // new channels being set up for a reload
    std::int64_t coming_due = 0;                  // when they are tried again
    reload_outcome so_far;
    bool reload_again = false; // asked for while one was under way
    pwm_chips chips; // how each chip is driven
    // Once the releases below are done, and before the channels go: what is
    // still requested through a device stays so, for a service manager that
    // keeps the device (a servo held on exit).
    struct leave_on_exit {
        pwm_chips &chips;
        ~leave_on_exit() { chips.leave_requested(); }
    } leave{chips};
    // Last, so that it is gone first, while the channels it releases are there.
    exit_release releases;

    std::unique_ptr<driven> make_driven(const servo_settings &s, int settle_ms) const;
    pwm_settings pwm_of(const servo_settings &s, int settle_ms) const;
    pwm_chips chips_of(const servod_settings &daemon);
    // The channel check() found, driven through its chip's character
    // device where that is the chip's way.
    bool choose_interface(driven &d, std::string &why);
    int find_channels(std::int64_t until_ms);
    int stopped_starting();
    int stopped(rt_engine *engine);
    mode_t pipe_mode() const;
    servo_setup setup_of(const servo_settings &s) const;
    width_range range_of(const servo_settings &s) const;
    bool start_channel(driven &d, std::int64_t initial_ns, std::string &why);
    void retire(std::unique_ptr<driven> d, std::int64_t now);
    std::unique_ptr<driven> take_served(const std::string &name);
    std::string channel_taken(const driven &d) const;
    void change_in_place(rt_engine &engine, driven &d, const servo_settings &s, std::int64_t now);
    void adopt(rt_engine &engine, std::size_t i, hrtime_t was, const servo_settings &s);
    void begin_channel(rt_engine &engine, std::unique_ptr<driven> d, std::int64_t now);
    void take_over(rt_engine &engine, std::unique_ptr<driven> d, std::int64_t now);
    void failed(rt_engine &engine, std::unique_ptr<driven> d, const std::string &why, std::int64_t now);
    std::string finish(rt_engine &engine, std::int64_t now);
};

#endif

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
    };
    rig_settings set;
    sysfs_files &fs;
    stop_signals &signals;
    line_output &out, &err;
    std::vector<std::unique_ptr<driven>> servos;
    std::vector<std::unique_ptr<driven>> leaving; // removed, their release under way
    // Last, so that it is gone first, while the channels it releases are there.
    exit_release releases;

    std::unique_ptr<driven> make_driven(const servo_settings &s, int settle_ms) const;
    int find_channels(std::int64_t until_ms);
    int stopped_starting();
    mode_t pipe_mode() const;
    servo_setup setup_of(const servo_settings &s) const;
    bool start_channel(driven &d, bool adopt_first, std::string &why);
    void retire(std::unique_ptr<driven> d, std::int64_t now);
};

#endif

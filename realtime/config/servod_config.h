// servod's settings: one servo from the command line, or any number from a
// configuration file, one [section] a servo:
//
//   frame-ms = 20          # before the first section: the whole daemon
//   group = gpio
//   [shoulder]
//   pwm = pwmchip0:0       # CHIP:CHANNEL, or the chip's DEVICE:CHANNEL
//   command = /dev/rtf1
//   status = /dev/rtf2
//   min-us = 1000
#ifndef SERVO_CONFIG_SERVOD_CONFIG_H
#define SERVO_CONFIG_SERVOD_CONFIG_H

#include <cstddef>
#include <istream>
#include <string>
#include <sys/types.h>
#include <vector>

#include "file_claims.h"
#include "servo_model.h"

struct servo_settings {
    std::string name;  // the section; empty for the servo of the command line
    int line = 0;      // where its section starts
    int pwm_line = 0;  // where its pwm is given
    std::string chip;  // pwmchipN, or the name of the chip's device; empty: no pwm given
    unsigned channel = 0;
    std::string command, status; // its pipes
    int min_us = 1000;
    int max_us = 2000;
    int initial_us = -1;  // none
    bool release = false; // on exit; hold otherwise
    int idle_release_s = 0;
    std::string trace;
    motion_keys motion; // map-us, max-speed, max-accel
};

struct servod_settings {
    int frame_ms = 20;
    int rt_priority = 0;
    gid_t group = static_cast<gid_t>(-1);
    std::string sysfs = "/sys/class/pwm";
    std::string pwm_interface = "auto"; // or cdev, sysfs: how chips are driven
    std::string dev = "/dev";            // where the chips' character devices are
    int wait_s = 5;
    std::string control = SERVOD_CONTROL_SOCKET; // the control socket; empty ("none"): no socket
    bool control_given = false;                 // by the file or the command line
    std::vector<servo_settings> servos;
};

// One key as the file spells it ("min-us"), for the file and the command
// line alike. false with why: "invalid minimum width 'x' (0..1000000 us)".
// An unknown key is reported as such.
bool set_daemon_key(servod_settings &daemon, const std::string &key, const char *value, std::string &why);
bool set_servo_key(servo_settings &servo, const std::string &key, const char *value, std::string &why);
bool is_daemon_key(const std::string &key);
bool is_servo_key(const std::string &key);

// What must hold between one servo's settings and the daemon's, with keys
// shown after dash ("--" on the command line): "min-us must be less than
// max-us". true when all is well.
bool check_servo(const servod_settings &daemon, const servo_settings &servo, const char *dash,
                 std::string &why);

// The most servos one servod drives: the service manager's store keeps the
// pipes of this many across a restart (servod.service's FileDescriptorStoreMax).
constexpr std::size_t max_servos = 1024;

// Reads a configuration file. false with why: "FILE:LINE: reason".
bool read_config(const std::string &file, servod_settings &daemon, std::string &why);
// The same from a stream; file names it in messages and, where not empty,
// may be no servo's pipe or trace. Reads the file system, changes nothing.
bool parse_config(std::istream &in, const std::string &file, servod_settings &daemon, std::string &why);

// The same servo, as a reload compares them (where they are in the file aside).
bool same_servo(const servo_settings &a, const servo_settings &b);

// What claim_servo_files() checks of a servo.
servo_files files_of(const servo_settings &servo);

#endif

// servod: the real-time side as a daemon on today's Linux. The engine serves
// each servo's pipes on one frame clock; a channel of the kernel's PWM class
// drives each servo.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <utility>
#include <vector>

#include "arguments.h"
#include "engine.h"
#include "rig.h"
#include "file_claims.h"
#include "pwm_channel.h"
#include "pwm_output.h"
#include "servo.h"
#include "servod_config.h"

namespace {

constexpr const char *program = "servod";

void usage(std::FILE *to)
{
    std::fputs("usage: servod --pwm CHIP:CHANNEL [--sysfs DIR] [--dev DIR]\n"
               "              [--pwm-interface auto|cdev|sysfs] [--frame-ms MS] [--min-us US]\n"
               "              [--max-us US] [--initial-us US] [--on-exit hold|release]\n"
               "              [--idle-release-s S] [--rt-priority N] [--group NAME]\n"
               "              [--trace FILE] [--wait-s S] [--max-speed US_PER_S]\n"
               "              [--max-accel US_PER_S2] [--map-us LOW:HIGH] [--control PATH]\n"
               "       servod --config FILE [--sysfs DIR] [--pwm-interface auto|cdev|sysfs]\n"
               "              [--dev DIR] [--frame-ms MS] [--rt-priority N] [--group NAME]\n"
               "              [--wait-s S] [--control PATH]\n",
               to);
}

void help()
{
    usage(stdout);
    std::printf(
        "\n"
        "Serve the servo command pipe %s (status %s) and drive the servo\n"
        "through a channel of the kernel's PWM class; or, with --config, any number\n"
        "of servos, each with its own pipes and channel, on one frame clock.\n"
        "  --pwm CHIP:CHANNEL     e.g. pwmchip0:0, or the chip's device: 1-0040:0\n"
        "  --sysfs DIR            where the PWM class is, default /sys/class/pwm\n"
        "  --pwm-interface auto|cdev|sysfs\n"
        "                         drive a chip through its character device\n"
        "                         /dev/pwmchipN (period and duty in one call) or\n"
        "                         through sysfs; auto (default): the device where the\n"
        "                         chip has one and no servo on it is held on exit\n"
        "  --dev DIR              where the chips' character devices are, default /dev\n"
        "  --frame-ms MS          PWM period and ramp step, default %d\n"
        "  --min-us, --max-us US  widths the servo may be given, default 1000..2000;\n"
        "                         every width is clamped into this range\n"
        "  --initial-us US        enable the output at this width on start; without it a\n"
        "                         running channel keeps its width, else it stays off\n"
        "  --on-exit hold|release hold the last width (default), or end the pulses\n"
        "  --idle-release-s S     end the pulses after S s without a record or a ramp;\n"
        "                         0 (default): never\n"
        "  --rt-priority N        SCHED_FIFO priority 1..99 for the frame loop\n"
        "  --group NAME           pipes made 0660 for this group, else 0600\n"
        "  --trace FILE           write a CSV of every width given (t_ms,width_ns);\n"
        "                         a regular file\n"
        "  --wait-s S             wait up to S seconds for the chips and channels to\n"
        "                         appear, default 5\n"
        "  --max-speed US_PER_S   the width changes by at most this many us a second;\n"
        "                         0 (default): no limit\n"
        "  --max-accel US_PER_S2  its speed changes by at most this many us/s a second;\n"
        "                         0 (default): no limit\n"
        "  --map-us LOW:HIGH      what the wire's 1000 and 2000 us become on the line\n"
        "                         (default 1000:2000; LOW > HIGH reverses the servo)\n"
        "  --control PATH         servoctl's socket, default %s; none: no socket\n"
        "  --config FILE          the servos, one [section] each (see servod(1))\n",
        servo_command_device, servo_status_device, default_frame_ms, SERVOD_CONTROL_SOCKET);
}

struct parsed {
    servod_settings daemon;
    std::string config;
    std::vector<std::pair<std::string, const char *>> daemon_keys; // applied over the file's
};

// The servo of the command line: its trace may not be one of its pipes.
bool claim_files_of(const servo_settings &one, std::string &why)
{
    file_claims claims;
    int line = 0;
    return claim_servo_files(claims, files_of(one), [](const char *) { return 0; }, why, line);
}

// A control socket of the command line is none of the files the servos
// (and the configuration) have claimed already, which were checked.
bool control_apart(const servod_settings &daemon, const std::string &config, std::string &why)
{
    file_claims claims;
    int line = 0;
    if (!config.empty())
        claims.claim(config, "the configuration file", 0, why);
    for (const servo_settings &s : daemon.servos)
        claim_servo_files(claims, files_of(s), [](const char *) { return 0; }, why, line);
    return daemon.control.empty() || claims.claim(daemon.control, "the control socket", 0, why);
}

bool on_command_line(const std::vector<std::pair<std::string, const char *>> &keys, const char *key)
{
    for (const auto &k : keys)
        if (k.first == key)
            return true;
    return false;
}

// Daemon keys of the command line, checked as they were given.
bool apply_keys(servod_settings &daemon, const std::vector<std::pair<std::string, const char *>> &keys)
{
    std::string why;
    for (const auto &[key, value] : keys)
        set_daemon_key(daemon, key, value, why);
    return true;
}

// -1 to go on, or the status to exit with at once.
int parse_args(int argc, char **argv, parsed &p)
{
    enum { o_config = 256 };
    // Every option but --config and --help is a key of the configuration file.
    static const option longs[] = {
        {"pwm", required_argument, nullptr, 0},        {"sysfs", required_argument, nullptr, 0},
        {"pwm-interface", required_argument, nullptr, 0}, {"dev", required_argument, nullptr, 0},
        {"frame-ms", required_argument, nullptr, 0},   {"min-us", required_argument, nullptr, 0},
        {"max-us", required_argument, nullptr, 0},     {"initial-us", required_argument, nullptr, 0},
        {"on-exit", required_argument, nullptr, 0},    {"idle-release-s", required_argument, nullptr, 0},
        {"rt-priority", required_argument, nullptr, 0}, {"group", required_argument, nullptr, 0},
        {"trace", required_argument, nullptr, 0},      {"wait-s", required_argument, nullptr, 0},
        {"max-speed", required_argument, nullptr, 0},  {"max-accel", required_argument, nullptr, 0},
        {"map-us", required_argument, nullptr, 0},     {"control", required_argument, nullptr, 0},
        {"config", required_argument, nullptr, o_config}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    servo_settings one;
    one.command = servo_command_device;
    one.status = servo_status_device;
    std::vector<std::pair<std::string, const char *>> &daemon_keys = p.daemon_keys;
    std::string per_servo; // the first such option given
    opterr = 0;
    int o, index = -1;
    while ((o = getopt_long(argc, argv, ":h", longs, &index)) != -1) {
        std::string why;
        bool ok = true;
        if (o == 'h') {
            help();
            return 0;
        } else if (o == o_config) {
            p.config = optarg;
        } else if (o == 0) {
            const std::string key = longs[index].name;
            if (is_daemon_key(key)) {
                servod_settings checked; // applied below: over the file's, if there is one
                ok = set_daemon_key(checked, key, optarg, why);
                daemon_keys.emplace_back(key, optarg);
            } else {
                ok = set_servo_key(one, key, optarg, why);
                if (per_servo.empty())
                    per_servo = "--" + key;
            }
        } else {
            report_bad_option(program, o, argv);
            ok = false;
        }
        if (!ok) {
            if (!why.empty())
                complain(program, "%s", why.c_str());
            usage(stderr);
            return 2;
        }
    }
    std::string why;
    if (optind < argc) {
        report_bad_operand(program, argv[optind]);
    } else if (!p.config.empty()) {
        if (!per_servo.empty()) {
            complain(program, "%s is for the servo of the command line; with --config each servo's "
                              "settings are in its section", per_servo.c_str());
        } else if (!read_config(p.config, p.daemon, why)) {
            complain(program, "%s", why.c_str());
            return 2;
        } else {
            // The file is sound with its own daemon keys: what fails now is
            // the command line's doing.
            std::string given;
            apply_keys(p.daemon, daemon_keys); // the command line has the last word
            for (const auto &[key, value] : daemon_keys)
                given += (given.empty() ? "--" : ", --") + key + " " + shown(value);
            for (const servo_settings &s : p.daemon.servos) {
                if (!check_servo(p.daemon, s, "", why)) {
                    complain(program, "%s does not suit [%s] (%s:%d): %s", given.c_str(), s.name.c_str(),
                             shown(p.config).c_str(), s.line, why.c_str());
                    return 2;
                }
            }
            if (on_command_line(daemon_keys, "control") && !control_apart(p.daemon, p.config, why)) {
                complain(program, "--control: %s", why.c_str());
                return 2;
            }
            return -1;
        }
    } else if (!apply_keys(p.daemon, daemon_keys) || !check_servo(p.daemon, one, "--", why)) {
        complain(program, "%s", why.c_str());
    } else if (!claim_files_of(one, why)) {
        complain(program, "--trace: %s", why.c_str());
    } else if (p.daemon.servos.push_back(one); on_command_line(daemon_keys, "control") && !control_apart(p.daemon, "", why)) {
        complain(program, "--control: %s", why.c_str());
    } else {
        return -1;
    }
    usage(stderr);
    return 2;
}

// Memory locked and SCHED_FIFO, or a reason why not.
bool go_real_time(int priority, line_output &err)
{
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        err.say(severity::error, "--rt-priority: mlockall: %s (needs CAP_IPC_LOCK or a higher RLIMIT_MEMLOCK)",
                std::strerror(errno));
        return false;
    }
    sched_param param{};
    param.sched_priority = priority;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
        err.say(severity::error, "--rt-priority %d: %s (needs CAP_SYS_NICE or RLIMIT_RTPRIO)", priority,
                std::strerror(errno));
        return false;
    }
    return true;
}

// Each servo holds two pipes, a lock beside each and maybe a trace; the
// rest is a handful (standard streams, signals, the control socket and its
// lock, a file or two open for a moment) and the control socket's clients:
// a full table would leave a client waiting in the listener's queue.
constexpr rlim_t fds_per_servo = 4, fds_besides = 8 + control_socket::max_clients;

// The soft limit on descriptors raised to the hard one; false, saying how
// many servos fit, when even that is too few.
bool enough_descriptors(const parsed &p, line_output &err)
{
    rlim_t need = fds_besides;
    for (const servo_settings &s : p.daemon.servos)
        need += fds_per_servo + (s.trace.empty() ? 0 : 1);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return true; // nothing known: the opens will say
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= need)
        return true;
    const rlim_t fit = lim.rlim_cur > fds_besides ? (lim.rlim_cur - fds_besides) / (fds_per_servo + 1) : 0;
    err.say(severity::error,
            "%s%s%zu servos need up to %llu file descriptors, and this process may open %llu "
            "(RLIMIT_NOFILE, LimitNOFILE= in a unit): %llu servos fit",
            shown(p.config).c_str(), p.config.empty() ? "" : ": ", p.daemon.servos.size(),
            static_cast<unsigned long long>(need),
            static_cast<unsigned long long>(lim.rlim_cur), static_cast<unsigned long long>(fit));
    return false;
}

int serve(parsed &p, stop_signals &stops)
{
    line_output out(1, program);
    line_output err(2, program);
    if (!stops.ok()) {
        err.say(severity::error, "signalfd: %s", std::strerror(errno));
        return 1;
    }
    if (!enough_descriptors(p, err))
        return 1;
    if (p.daemon.rt_priority > 0 && !go_real_time(p.daemon.rt_priority, err))
        return 1;
    kernel_sysfs sysfs;
    servod_rig rig({std::move(p.daemon), p.config, std::move(p.daemon_keys)}, sysfs, stops, out, err);
    return rig.serve();
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything else: no descriptor of ours may land on 0-2, and a
    // stop signal is caught from here on.
    open_standard_fds();
    stop_signals stops(true); // SIGHUP: read the configuration again
    parsed p;
    if (const int rc = parse_args(argc, argv, p); rc >= 0)
        return rc;
    return serve(p, stops);
}

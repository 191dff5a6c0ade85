// servosim: stands in for the RT-FIFO driver and the real-time pulse module.
// The engine serves the pipes; the gauge shows a person what the servo does.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>

#include "arguments.h"
#include "engine.h"
#include "file_claims.h"
#include "gauge.h"
#include "servo.h"

namespace {

constexpr const char *program = "servosim";

// Next to the pipes, so that a demo finds it.
std::string default_control()
{
    // Keeps everything up to and including the last slash of the command device path and appends
    // the socket name, so a command device at /run/x/cmd gives /run/x/servosim.sock; a path with
    // no slash gives the bare name, which is relative to the working directory.
    const std::string pipe = servo_command_device;
    const std::size_t slash = pipe.rfind('/');
    return (slash == std::string::npos ? "" : pipe.substr(0, slash + 1)) + "servosim.sock";
}

// Callers pick the stream: stdout when the user asked for help, stderr next to an error report.
void usage(std::FILE *to)
{
    std::fputs("usage: servosim [--frame-ms MS] [--trace FILE] [--max-speed US_PER_S]\n"
               "                [--max-accel US_PER_S2] [--map-us LOW:HIGH] [--control PATH]\n",
               to);
}

void help()
{
    usage(stdout);
    // The device paths, the frame limits and the default control path are filled in from the build
    // and from default_control().
    std::printf("\n"
                "Simulate the real-time servo side on named pipes:\n"
                "  commands from %s, 'D' to %s when a timed move ends.\n"
                "  --frame-ms MS  frame length, %d..%d, default %d (50 Hz)\n"
                "  --trace FILE   write a CSV of every width change (t_ms,width_ns)\n"
                "  --max-speed US_PER_S   the width changes by at most this many us a second\n"
                "  --max-accel US_PER_S2  its speed by at most this many us/s a second\n"
                "  --map-us LOW:HIGH      what the wire's 1000 and 2000 us become\n"
                "  --control PATH         the control socket for servoctl, default %s\n"
                "Stops on SIGINT, SIGTERM, SIGHUP or SIGQUIT and removes the pipes it made.\n",
                servo_command_device, servo_status_device, min_frame_ms, max_frame_ms,
                default_frame_ms, default_control().c_str());
}

// -1 to go on, or the status to exit with at once.
struct sim_options {
    // Starts with the engine defaults. main sets program and the default control path before
    // parsing, so --frame-ms and --control overwrite them.
    engine_config cfg;
    // Checked against both pipes before main runs, then handed to the servo setup.
    std::string trace;
    motion_keys motion;
};

int parse_args(int argc, char **argv, sim_options &o)
{
    // Long-only codes start at 256, above any character value, so they cannot clash with 'f', 't'
    // or 'h'.
    enum { o_speed = 256, o_accel, o_map, o_control };
    static const option longs[] = {{"frame-ms", required_argument, nullptr, 'f'},
                                   {"trace", required_argument, nullptr, 't'},
                                   {"max-speed", required_argument, nullptr, o_speed},
                                   {"max-accel", required_argument, nullptr, o_accel},
                                   {"map-us", required_argument, nullptr, o_map},
                                   {"control", required_argument, nullptr, o_control},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    engine_config &cfg = o.cfg;
    std::string &trace = o.trace;
    // getopt prints nothing itself. The leading ':' makes a missing argument come back as ':'
    // rather than '?', and both land in the default branch.
    opterr = 0;
    int opt;
    // Only -h has a short form: --frame-ms and --trace return 'f' and 't', but -f and -t are
    // unknown options.
    while ((opt = getopt_long(argc, argv, ":h", longs, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            help();
            // Help ends parsing with success, so options after --help are never checked.
            return 0;
        case 'f':
            if (!parse_frame_ms(program, optarg, cfg.frame_ms))
                return 2;
            break;
        case 't':
            trace = optarg;
            break;
        case o_speed:
            // A value outside 0..max_speed_us_per_s, or one that is not a number, is a usage error
            // (status 2), as for every option here.
            if (!parse_int_in(optarg, 0, max_speed_us_per_s, o.motion.max_speed)) {
                report_invalid(program, "speed limit", optarg, " (0..1000000 us/s)");
                return 2;
            }
            break;
        case o_accel:
            if (!parse_int_in(optarg, 0, max_accel_us_per_s2, o.motion.max_accel)) {
                report_invalid(program, "acceleration limit", optarg, " (0..100000000 us/s2)");
                return 2;
            }
            break;
        case o_control:
            cfg.control = optarg; // empty: none
            break;
        case o_map:
            if (!parse_map_us(optarg, o.motion.map_low_us, o.motion.map_high_us)) {
                report_invalid(program, "map", optarg, " (LOW:HIGH, each 0..1000000 us, not equal)");
                return 2;
            }
            break;
        default:
            report_bad_option(program, opt, argv);
            usage(stderr);
            return 2;
        }
    }
    // Operands are not accepted; only the first leftover one is named.
    if (optind < argc) {
        report_bad_operand(program, argv[optind]);
        usage(stderr);
        return 2;
    }
    // The trace may not be one of the pipes, by any spelling.
    file_claims claims;
    // why and line are filled only when a claim is refused; the lambda answers 0 whatever it is
    // asked.
    std::string why;
    int line = 0;
    if (!claim_servo_files(claims, {"the", servo_command_device, servo_status_device, trace},
                           [](const char *) { return 0; }, why, line)) {
        complain(program, "--trace: %s", why.c_str());
        usage(stderr);
        return 2;
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    open_standard_fds();
    stop_signals stops;
    sim_options o;
    o.cfg.program = program;
    o.cfg.control = default_control();
    // A non-negative result ends the program at once: 0 after --help, 2 after a usage error.
    if (const int rc = parse_args(argc, argv, o); rc >= 0)
        return rc;
    const engine_config &cfg = o.cfg;

    // Normal messages go to fd 1, errors to fd 2, each tagged with the program name.
    line_output out(1, program);
    line_output err(2, program);
    // Checked only after parsing, so --help and usage errors still work when the signal setup
    // failed.
    if (!stops.ok()) {
        err.say(severity::error, "signalfd: %s", std::strerror(errno));
        return 1;
    }
    // Stays 1 unless run() gets to return a status.
    int status = 1;
    {
        // A single servo on the built-in pipes. Its line is derived from the motion limits and the
        // frame length, so it comes after --frame-ms has been parsed.
        servo_setup one{"", servo_command_device, servo_status_device, o.trace, 0,
                        line_from_keys(o.motion, cfg.frame_ms), o.motion};
        rt_engine engine(cfg, {one}, stops, out, err);
        // Whoever may write the pipes may connect: the umask applies to both.
        const mode_t mask = umask(0);
        umask(mask);
        // The steps run in order and the first failure returns 1, with the engine destroyed on the
        // way out.
        if (!engine.prepare(take_handed_fds()) || !engine.set_control_access(0666 & ~mask, static_cast<gid_t>(-1)) ||
            !engine.publish())
            return 1;
        // After publishing: whoever trusts this line finds everything ready.
        out.say(severity::info, "commands on %s, status on %s, %d ms frames", servo_command_device,
                servo_status_device, cfg.frame_ms);
        // The gauge writes through the same stdout output as the status lines.
        gauge_output gauge(out);
        servo_output *outputs[] = {&gauge};
        status = engine.run(outputs);
    }
    // Only now, with the pipes gone: it started, so it says it stopped.
    out.say(severity::info, "stopped");
    return status;
}

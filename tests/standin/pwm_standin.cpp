// pwm-standin DIR: the kernel's PWM class stood in for in DIR, for trying
// servod without hardware (servod --sysfs DIR) and for the benches. Runs
// until SIGTERM or SIGINT.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

#include "pwm_class_standin.h"

namespace {
void usage(std::FILE *to)
{
    std::fputs("usage: pwm-standin [--npwm N] [--exported N] DIR\n", to);
}

bool parse_count(const char *text, unsigned &value)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 0 || v > 1024)
        return false;
    value = static_cast<unsigned>(v);
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    static const option longs[] = {{"npwm", required_argument, nullptr, 'n'},
                                   {"exported", required_argument, nullptr, 'e'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    unsigned npwm = 2, exported = 0;
    opterr = 0;
    for (int o; (o = getopt_long(argc, argv, "h", longs, nullptr)) != -1;) {
        if (o == 'h') {
            usage(stdout);
            return 0;
        }
        if ((o != 'n' && o != 'e') || !parse_count(optarg, o == 'n' ? npwm : exported)) {
            if (o == 'n' || o == 'e')
                std::fprintf(stderr, "pwm-standin: invalid count '%s'\n", optarg);
            else
                std::fprintf(stderr, "pwm-standin: unknown option '%s'\n", argv[optind - 1]);
            usage(stderr);
            return 2;
        }
    }
    if (optind + 1 != argc) {
        usage(stderr);
        return 2;
    }
    // Blocked before the kernel's thread starts, so that only sigwait takes them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    pwm_class_standin standin(argv[optind], npwm, exported);
    int sig = 0;
    sigwait(&stops, &sig);
    return 0;
}

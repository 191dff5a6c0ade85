// Preloaded into a program (LD_PRELOAD), this plays the kernel behind the
// PWM character device $PWMCHIP_STANDIN, a link to /dev/null: opens of that
// path are real descriptors, and their ioctls are answered as Linux 7.3's
// drivers/pwm/core.c and pwm-pca9685.c answer them: channels requested per
// open file, EINVAL for a waveform that is invalid or a channel not
// requested, one prescaler that changes only while at most one channel is
// requested, 12-bit widths, period 0 fully off. The chip's registers live
// in $PWMCHIP_STANDIN.state, so that they outlive the program as a chip's
// do; every call is appended to .log; a line "NAME ERRNO" in .fail makes
// that ioctl fail (NAME * for all: ENODEV is a chip removed).
#undef _FILE_OFFSET_BITS // this file defines open and open64 both
#undef _TIME_BITS
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <string_view>
#include <unistd.h>

namespace {
struct waveform {
    std::uint32_t hwpwm, pad;
    std::uint64_t period, duty, offset;
};
constexpr unsigned full = 0x1000, counts = 4096, osc_ns = 40; // 25 MHz
constexpr unsigned max_channels = 17;

struct chip {
    unsigned npwm = 2, prescale = 30; // 200 Hz, as the chip powers up
    unsigned on[max_channels] = {}, off[max_channels] = {};
    long owner[max_channels] = {}; // pid * 4096 + fd of the open file that requested it, 0: none
};

bool ours[4096]; // descriptors of the stand-in's device

const char *node() { return std::getenv("PWMCHIP_STANDIN"); }

std::string_view name_of(unsigned long cmd)
{
    switch (cmd) {
    case 0x7501: return "REQUEST";
    case 0x7502: return "FREE";
    case 0xc0207503: return "ROUNDWF";
    case 0xc0207504: return "GETWF";
    case 0x40207505: return "SETROUNDEDWF";
    default: return "OTHER";
    }
}

std::FILE *beside(const char *suffix, const char *mode)
{
    char path[4096];
    std::snprintf(path, sizeof path, "%s%s", node(), suffix);
    return std::fopen(path, mode);
}

// A requester that died was freed by the kernel when its files closed.
chip load()
{
    chip c;
    for (unsigned i = 0; i < max_channels; ++i)
        c.on[i] = c.off[i] = full;
    if (std::FILE *f = beside(".state", "r")) {
        unsigned ch = 0, on = 0, off = 0;
        long owner = 0;
        if (std::fscanf(f, "npwm %u prescale %u", &c.npwm, &c.prescale) == 2)
            while (std::fscanf(f, "%u %u %u %ld%*[^\n]", &ch, &on, &off, &owner) == 4 && ch < max_channels) {
                c.on[ch] = on;
                c.off[ch] = off;
                c.owner[ch] = owner != 0 && (kill(static_cast<pid_t>(owner / 4096), 0) == 0 || errno == EPERM) ? owner : 0;
            }
        std::fclose(f);
    }
    return c;
}

std::uint64_t quantum(const chip &c) { return osc_ns * (c.prescale + 1ULL); }

waveform read_back(const chip &c, unsigned ch)
{
    const std::uint64_t q = quantum(c), period = counts * q;
    if (c.off[ch] & full)
        return {ch, 0, period, 0, 0};
    if (c.on[ch] & full)
        return {ch, 0, period, period, 0};
    return {ch, 0, period, (c.off[ch] - c.on[ch]) % counts * q, c.on[ch] * q};
}

// Whole, then renamed into place: a reader never sees half of it.
void save(const chip &c)
{
    std::FILE *f = beside(".state.new", "w");
    std::fprintf(f, "npwm %u prescale %u\n", c.npwm, c.prescale);
    for (unsigned ch = 0; ch < c.npwm; ++ch) {
        const waveform w = read_back(c, ch);
        std::fprintf(f, "%u %u %u %ld %" PRIu64 " %" PRIu64 "\n", ch, c.on[ch], c.off[ch], c.owner[ch], w.period,
                     w.duty);
    }
    std::fclose(f);
    char from[4096], to[4096];
    std::snprintf(from, sizeof from, "%s.state.new", node());
    std::snprintf(to, sizeof to, "%s.state", node());
    std::rename(from, to);
}

void log_line(const char *text)
{
    if (std::FILE *f = beside(".log", "a")) {
        std::fputs(text, f);
        std::fclose(f);
    }
}

int injected(std::string_view name)
{
    char what[32];
    int err = 0;
    std::FILE *f = beside(".fail", "r");
    while (f != nullptr && std::fscanf(f, "%31s %d", what, &err) == 2)
        if (name == what || std::strcmp(what, "*") == 0)
            break;
        else
            err = 0;
    if (f != nullptr)
        std::fclose(f);
    return err;
}

bool can_change_prescale(const chip &c, unsigned ch)
{
    for (unsigned i = 0; i < 16 && i < c.npwm; ++i)
        if (c.owner[i] != 0 && i != ch)
            return false;
    return true;
}

int set_waveform(chip &c, unsigned ch, const waveform &w)
{
    if (w.period == 0) { // fully off; the prescaler untouched
        c.on[ch] = 0;
        c.off[ch] = full;
        return 0;
    }
    constexpr std::uint64_t per_prescale = std::uint64_t{counts} * osc_ns;
    unsigned best = w.period >= per_prescale * 256 ? 255U
                    : w.period < per_prescale * 4  ? 3U
                                                   : static_cast<unsigned>(w.period / per_prescale - 1);
    if (best != c.prescale && !can_change_prescale(c, ch))
        best = c.prescale;
    c.prescale = best;
    const std::uint64_t q = quantum(c), period = counts * q;
    const std::uint64_t duty = (w.duty < period ? w.duty : period) / q;
    const unsigned on = static_cast<unsigned>((w.offset < period ? w.offset : period) / q);
    c.on[ch] = duty < counts ? on : full;
    c.off[ch] = duty < counts ? static_cast<unsigned>((on + duty) % counts) : 0;
    return 0;
}

// The errno of the call, as the kernel's pwm_cdev_ioctl() checks in turn.
int answer(chip &c, long me, std::string_view name, unsigned ch, waveform *w)
{
    if (const int err = injected(name); err != 0)
        return err;
    if (name == "OTHER")
        return ENOTTY;
    const bool by_number = name == "REQUEST" || name == "FREE";
    if (ch >= c.npwm || (!by_number && w->pad != 0))
        return EINVAL;
    if (name == "REQUEST") {
        if (c.owner[ch] != me && c.owner[ch] != 0)
            return EBUSY;
        c.owner[ch] = me;
        return 0;
    }
    if (name == "FREE") {
        if (c.owner[ch] == me)
            c.owner[ch] = 0;
        return 0;
    }
    if (name != "GETWF" &&
        (w->period > INT64_MAX || w->duty > w->period || (w->offset != 0 && w->offset >= w->period)))
        return EINVAL;
    if (c.owner[ch] != me)
        return EINVAL;
    if (name == "GETWF") {
        *w = read_back(c, ch);
        return 0;
    }
    if (name == "ROUNDWF") { // on a copy: nothing is written
        chip as_if = c;
        set_waveform(as_if, ch, *w);
        *w = read_back(as_if, ch);
        return 0;
    }
    return set_waveform(c, ch, *w);
}

int play(int fd, unsigned long cmd, void *arg)
{
    chip c = load();
    const std::string_view name = name_of(cmd);
    auto *w = static_cast<waveform *>(arg);
    const bool by_number = name == "REQUEST" || name == "FREE" || name == "OTHER";
    const unsigned ch = by_number ? static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(arg)) : w->hwpwm;
    const int err = answer(c, getpid() * 4096L + fd, name, ch, w);
    char line[160];
    if (by_number)
        std::snprintf(line, sizeof line, "%s %u = %d\n", name.data(), ch, -err);
    else if (name != "SETROUNDEDWF" && err == 0)
        std::snprintf(line, sizeof line, "%s %u = %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", name.data(), ch, w->period,
                      w->duty, w->offset);
    else
        std::snprintf(line, sizeof line, "%s %u %" PRIu64 " %" PRIu64 " %" PRIu64 " = %d\n", name.data(), ch,
                      w->period, w->duty, w->offset, -err);
    log_line(line);
    save(c);
    errno = err;
    return err == 0 ? 0 : -1;
}

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int opened(const char *path, int fd)
{
    if (fd >= 0 && fd < 4096 && node() != nullptr && std::strcmp(path, node()) == 0)
        ours[fd] = true;
    return fd;
}

int with_mode(va_list ap, int flags)
{
    return (flags & 0100) != 0 || (flags & 020200000) == 020200000 ? va_arg(ap, int) : 0; // O_CREAT, O_TMPFILE
}
} // namespace

#define STANDIN_OPEN(fn)                                                                                              \
    extern "C" int fn(const char *path, int flags, ...)                                                               \
    {                                                                                                                 \
        va_list ap;                                                                                                   \
        va_start(ap, flags);                                                                                          \
        const int mode = with_mode(ap, flags);                                                                        \
        va_end(ap);                                                                                                   \
        return opened(path, real<int (*)(const char *, int, ...)>(#fn)(path, flags, mode));                          \
    }
#define STANDIN_OPENAT(fn)                                                                                            \
    extern "C" int fn(int dir, const char *path, int flags, ...)                                                      \
    {                                                                                                                 \
        va_list ap;                                                                                                   \
        va_start(ap, flags);                                                                                          \
        const int mode = with_mode(ap, flags);                                                                        \
        va_end(ap);                                                                                                   \
        return opened(path, real<int (*)(int, const char *, int, ...)>(#fn)(dir, path, flags, mode));               \
    }
#define STANDIN_IOCTL(fn)                                                                                             \
    extern "C" int fn(int fd, unsigned long cmd, ...)                                                                 \
    {                                                                                                                 \
        va_list ap;                                                                                                   \
        va_start(ap, cmd);                                                                                            \
        void *arg = va_arg(ap, void *);                                                                               \
        va_end(ap);                                                                                                   \
        if (fd >= 0 && fd < 4096 && ours[fd])                                                                         \
            return play(fd, cmd, arg);                                                                                \
        return real<int (*)(int, unsigned long, ...)>(#fn)(fd, cmd, arg);                                             \
    }
STANDIN_OPEN(open)
STANDIN_OPEN(open64)
STANDIN_OPENAT(openat)
STANDIN_OPENAT(openat64)
STANDIN_IOCTL(ioctl)
STANDIN_IOCTL(__ioctl_time64) // a 32-bit program built with 64-bit time calls this one

// The kernel frees what an open file requested when it closes.
extern "C" int close(int fd)
{
    if (fd >= 0 && fd < 4096 && ours[fd]) {
        ours[fd] = false;
        chip c = load();
        for (long &owner : c.owner)
            if (owner == getpid() * 4096L + fd)
                owner = 0;
        save(c);
        log_line("close\n");
    }
    return real<int (*)(int)>("close")(fd);
}

// Preloaded into a program (LD_PRELOAD), this plays the kernel behind the
// PWM character device $PWMCHIP_STANDIN, a link to /dev/null: opens of that
// path are real descriptors, and their ioctls are answered as Linux 7.3's
// drivers/pwm/core.c and pwm-pca9685.c answer them: channels requested per
// open file, EINVAL for a waveform that is invalid or a channel not
// requested, one prescaler that changes only while at most one channel is
// requested, 12-bit widths, period 0 fully off. The chip's registers live
// in $PWMCHIP_STANDIN.state, so that they outlive the program as a chip's
// do; every call is appended to .log; a line "NAME ERRNO" in .fail makes
// that ioctl fail (NAME * for all: ENODEV is a chip removed). A device
// sent to a service manager's store (FDSTORE=1) stays open there, and with
// it what it requested, when the program ends; handed back at a start
// ($LISTEN_FDNAMES), it is the same open file again.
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
#include <algorithm>
#include <dlfcn.h>
#include <sys/socket.h>
#include <utility>
#include <string_view>
#include <unistd.h>

namespace {
struct waveform {
    std::uint32_t hwpwm, pad;
    std::uint64_t period, duty, offset;
};
constexpr unsigned full = 0x1000, counts = 4096, osc_ns = 40; // 25 MHz
constexpr unsigned max_channels = 17;

constexpr unsigned max_kept = 8;

struct chip {
    unsigned npwm = 2, prescale = 30; // 200 Hz, as the chip powers up
    unsigned on[max_channels] = {}, off[max_channels] = {};
    long owner[max_channels] = {}; // the open file that requested it, 0: none
    // Open files a service manager keeps, by the name they were stored under.
    char kept_name[max_kept][64] = {};
    long kept[max_kept] = {};
};

bool ours[4096];   // descriptors of the stand-in's device
long file_of[4096]; // their open files: pid * 4096 + fd of the open() that made each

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

bool is_kept(const chip &c, long file)
{
    for (long k : c.kept)
        if (k != 0 && k == file)
            return true;
    return false;
}

// A requester that died was freed by the kernel when its files closed,
// unless a service manager keeps the file open.
chip load()
{
    chip c;
    for (unsigned i = 0; i < max_channels; ++i)
        c.on[i] = c.off[i] = full;
    if (std::FILE *f = beside(".state", "r")) {
        unsigned ch = 0, on = 0, off = 0, k = 0;
        long owner = 0;
        if (std::fscanf(f, "npwm %u prescale %u", &c.npwm, &c.prescale) == 2) {
            while (std::fscanf(f, "%u %u %u %ld%*[^\n]", &ch, &on, &off, &owner) == 4 && ch < max_channels) {
                c.on[ch] = on;
                c.off[ch] = off;
                c.owner[ch] = owner;
            }
            while (k < max_kept && std::fscanf(f, " kept %63s %ld", c.kept_name[k], &c.kept[k]) == 2)
                ++k;
        }
        std::fclose(f);
    }
    for (long &owner : c.owner)
        if (owner != 0 && !is_kept(c, owner) && kill(static_cast<pid_t>(owner / 4096), 0) != 0 && errno != EPERM)
            owner = 0;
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
    for (unsigned k = 0; k < max_kept; ++k)
        if (c.kept[k] != 0)
            std::fprintf(f, "kept %s %ld\n", c.kept_name[k], c.kept[k]);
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
    const int err = answer(c, file_of[fd], name, ch, w);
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
    if (fd >= 0 && fd < 4096 && node() != nullptr && std::strcmp(path, node()) == 0) {
        ours[fd] = true;
        file_of[fd] = getpid() * 4096L + fd;
    }
    return fd;
}

// FDSTORE=1 of one of ours: the service manager keeps the file under its
// FDNAME; FDSTOREREMOVE=1 lets it go.
void stored(const msghdr *msg)
{
    if (node() == nullptr || msg->msg_iovlen < 1)
        return;
    char text[256] = {};
    std::memcpy(text, msg->msg_iov[0].iov_base, std::min(msg->msg_iov[0].iov_len, sizeof text - 1));
    const char *name = std::strstr(text, "FDNAME=");
    if (name == nullptr)
        return;
    name += 7;
    long file = 0;
    const cmsghdr *cm = CMSG_FIRSTHDR(msg);
    int fd = -1;
    if (cm != nullptr && cm->cmsg_type == SCM_RIGHTS)
        std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
    if (std::strncmp(text, "FDSTORE=1", 9) == 0 && fd >= 0 && fd < 4096 && ours[fd])
        file = file_of[fd];
    else if (std::strncmp(text, "FDSTOREREMOVE=1", 15) != 0)
        return;
    chip c = load();
    for (unsigned k = 0; k < max_kept; ++k) {
        if (c.kept[k] != 0 && std::strcmp(c.kept_name[k], name) == 0)
            c.kept[k] = 0;
        if (file != 0 && c.kept[k] == 0) {
            std::snprintf(c.kept_name[k], sizeof c.kept_name[k], "%s", name);
            c.kept[k] = std::exchange(file, 0);
        }
    }
    save(c);
}

// What a service manager hands back at a start is the file it kept.
__attribute__((constructor)) void take_handed()
{
    const char *pid = std::getenv("LISTEN_PID"), *count = std::getenv("LISTEN_FDS");
    const char *names = std::getenv("LISTEN_FDNAMES");
    if (node() == nullptr || pid == nullptr || count == nullptr || names == nullptr || std::atol(pid) != getpid())
        return;
    const chip c = load();
    for (int i = 0; i < std::atoi(count) && 3 + i < 4096; ++i, names = std::strchr(names, ':') + 1) {
        const std::size_t len = std::strcspn(names, ":");
        for (unsigned k = 0; k < max_kept; ++k)
            if (c.kept[k] != 0 && std::strlen(c.kept_name[k]) == len && std::strncmp(c.kept_name[k], names, len) == 0) {
                ours[3 + i] = true;
                file_of[3 + i] = c.kept[k];
            }
        if (names[len] != ':')
            break;
    }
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

// The kernel frees what an open file requested when its last descriptor
// closes: not while a service manager keeps one.
extern "C" int close(int fd)
{
    if (fd >= 0 && fd < 4096 && ours[fd]) {
        ours[fd] = false;
        chip c = load();
        for (long &owner : c.owner)
            if (owner == file_of[fd] && !is_kept(c, owner))
                owner = 0;
        save(c);
        log_line("close\n");
    }
    return real<int (*)(int)>("close")(fd);
}

#define STANDIN_SENDMSG(fn)                                                                                           \
    extern "C" ssize_t fn(int sock, const msghdr *msg, int flags)                                                     \
    {                                                                                                                 \
        stored(msg);                                                                                                  \
        return real<ssize_t (*)(int, const msghdr *, int)>(#fn)(sock, msg, flags);                                    \
    }
STANDIN_SENDMSG(sendmsg)
STANDIN_SENDMSG(__sendmsg64) // as __ioctl_time64

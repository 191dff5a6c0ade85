#include "stop_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <utility>

#include "monotonic.h"

namespace {
// Every signal whose default would end us without a word (a careless
// `kill -USR1`, a CPU limit): each is a stop, so that every servo is left
// as its on-exit says. Those of a fault (SIGSEGV) are left as they are.
const struct {
    int sig;
    const char *name;
} stops[] = {{SIGINT, "SIGINT"},     {SIGTERM, "SIGTERM"},     {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
             {SIGUSR1, "SIGUSR1"},   {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
             {SIGPROF, "SIGPROF"},   {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},   {SIGXCPU, "SIGXCPU"},
             {SIGSTKFLT, "SIGSTKFLT"}};

const char *signal_name(std::uint32_t sig)
{
    for (const auto &s : stops)
        if (static_cast<std::uint32_t>(s.sig) == sig)
            return s.name;
    return "a real-time signal";
}

template <typename F> void each_stop(F f)
{
    for (const auto &s : stops)
        f(s.sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        f(sig);
}
} // namespace

void open_standard_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number is this one, since those below are open.
        unique_fd null(open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
        if (null.get() == fd)
            null.release(); // stays, as fd
        else if (null.valid())
            dup2(null.get(), fd);
    }
}

stop_signals::stop_signals(bool hangup_reloads) : hup_reloads(hangup_reloads)
{
    sigset_t set;
    sigemptyset(&set);
    each_stop([&](int sig) { sigaddset(&set, sig); });
    // Blocked first, so that restoring the default cannot let one kill us.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    each_stop([](int sig) { std::signal(sig, SIG_DFL); });
    // A reader gone, or a trace at the file size limit: a failed write, not a death.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    fd.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

stop_signals::~stop_signals() = default;

bool stop_signals::pause(std::int64_t ns)
{
    if (ns < 0)
        ns = 0;
    pollfd p{fd.get(), POLLIN, 0};
    const timespec ts = to_timespec(ns);
    while (ppoll(&p, 1, &ts, nullptr) < 0 && errno == EINTR) {
    }
    return !pending();
}

bool stop_signals::read_one(signalfd_siginfo &into) const
{
    ssize_t n;
    do {
        n = read(fd.get(), &into, sizeof into);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof into);
}

bool stop_signals::pending() const
{
    while (!holding) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0 || !read_one(held))
            return false;
        if (hup_reloads && held.ssi_signo == SIGHUP)
            reload_owed = true; // for when serving begins
        else
            holding = true;
    }
    return true;
}

bool stop_signals::take(const char *&name, pid_t &sender)
{
    signalfd_siginfo why{};
    if (holding) {
        why = held;
        holding = false;
    } else if (!read_one(why)) {
        return false;
    }
    name = signal_name(why.ssi_signo);
    sender = static_cast<pid_t>(why.ssi_pid);
    return true;
}

bool stop_signals::is_reload(const char *name) const
{
    return hup_reloads && name == signal_name(SIGHUP);
}

bool stop_signals::take_reload_owed()
{
    return std::exchange(reload_owed, false);
}

/*
 * Gives tests a private working directory, named pipes they read and write from their own end, and
 * child programs started with redirected output, handed fds and optional preloads, along with
 * small file, trace and polling helpers. spawn is the one path by which run and sim_process start
 * children: it builds the argument list from via, the emulator, the preload and the program, then
 * forks and execs. The preload string is shared state that a preloaded_children object sets for
 * its lifetime and that every spawn in that time reads. sim_process keeps the child's pid until it
 * has reaped it and after that only the kept status, so stop, wait_exit and stop_within can each
 * be called again and return the same status.
 */
#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "servo.h"

namespace {
void die(const std::string &what)
{
    // errno is read here, so it must still hold the failing call's value when die is called; the
    // message is the caller's text, a colon and strerror's wording.
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void remove_tree(const std::string &dir)
{
    // Removes entries one level deep, then the directory itself; failures are ignored, so the
    // destructor that calls it never throws.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                unlink((dir + '/').append(name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

int wait_status(pid_t pid)
{
    int st = 0;
    // waitpid is retried while a signal interrupts it, so the status is never taken from an
    // unfinished wait.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention: a child killed by SIGTERM (15) gives 143, one that exited
    // with 2 gives 2.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Set and cleared only by preloaded_children; empty means no preload at all.
std::string preload; // preloaded_children's

// stdout goes to out, or to out_fd when that is given; handed fds go to
// 3, 4, ... as a service manager passes them.
pid_t spawn(const std::vector<std::string> &via, const std::string &exe,
            const std::vector<std::string> &args, const char *out, const char *err,
            int out_fd = -1, const std::vector<std::pair<std::string, int>> &handed = {})
{
    // Names are joined with colons in handed order, e.g. {"cmd",5},{"st",6} gives "cmd:st" and a
    // count of "2".
    std::string names;
    for (const auto &h : handed)
        names += (names.empty() ? "" : ":") + h.first;
    const std::string count = std::to_string(handed.size());
    const std::string preload_env = "LD_PRELOAD=" + preload;
    std::vector<char *> argv;
    argv.reserve(via.size() + emulator().size() + 2 + 1 + args.size() + 1);
    for (const std::string &v : via)
        argv.push_back(const_cast<char *>(v.c_str()));
    for (const std::string &e : emulator())
        argv.push_back(const_cast<char *>(e.c_str()));
    // Under an emulator the preload travels as its -E option, placed before the program, so the
    // emulator process itself is not preloaded; without one it is set in the child's environment
    // below.
    const bool emulated = !emulator().empty();
    if (emulated && !preload.empty()) {
        argv.push_back(const_cast<char *>("-E"));
        argv.push_back(const_cast<char *>(preload_env.c_str()));
    }
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // argv points into via, args, exe and the locals above, which stay alive in the child's copy
    // of this frame until execvp replaces it.
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        // The child opens its own output files, truncating what an earlier child left; failing to
        // open any of them ends it with 127, which the parent sees as that exit status.
        const int o = out_fd >= 0 ? out_fd : open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0)
            _exit(127);
        // stdin is /dev/null, so a child that reads it sees end of file.
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (!handed.empty()) {
            std::vector<int> high; // out of the way of 3, 4, ... first
            high.reserve(handed.size());
            // Each handed fd is first copied to 100 or above with close-on-exec, so that moving
            // one onto 3 cannot close another handed fd still sitting there: handed fds 4 and 3
            // moved straight would overwrite 3 before it was copied to 4. dup2 leaves 3, 4, ...
            // without close-on-exec, so only those survive exec.
            for (const auto &h : handed)
                high.push_back(fcntl(h.second, F_DUPFD_CLOEXEC, 100));
            for (std::size_t i = 0; i < high.size(); ++i)
                dup2(high[i], 3 + static_cast<int>(i));
            // The child's own pid, which execvp keeps, so the started program finds the variables
            // meant for it.
            setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
            setenv("LISTEN_FDS", count.c_str(), 1);
            setenv("LISTEN_FDNAMES", names.c_str(), 1);
        }
        if (!emulated && !preload.empty())
            setenv("LD_PRELOAD", preload.c_str(), 1);
        // A fork keeps the parent's blocked signals across exec; clearing them lets the child take
        // the SIGTERM that stop() sends even when the test has it blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(argv[0], argv.data());
        // Reached only if execvp failed, e.g. for a missing program, giving status 127.
        _exit(127);
    }
    return pid;
}
} // namespace

preloaded_children::preloaded_children(const std::string &libraries)
{
    // Only one preload is in force at a time: a second object replaces the list, and either
    // destructor clears it.
    preload = libraries;
}

preloaded_children::~preloaded_children()
{
    preload.clear();
}

private_dir::private_dir()
{
    // mkdtemp replaces the six X's in place, so tmpl then names the directory it made.
    char tmpl[] = "/tmp/servo-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        die("mkdtemp");
    dir = tmpl;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        die("getcwd");
    previous = cwd;
    // From here, relative paths such as the servo's device names resolve inside the new directory.
    if (chdir(dir.c_str()) != 0)
        die("chdir");
}

private_dir::~private_dir()
{
    // The previous directory is restored before removal, so the process is not left in a removed
    // directory; a failure is only reported, as a destructor must not throw.
    if (chdir(previous.c_str()) != 0)
        std::perror("chdir back");
    remove_tree(dir);
}

pipe_end::pipe_end(const char *name)
{
    // An existing FIFO of that name is reused, so a test and a server may share one path.
    if (mkfifo(name, 0666) != 0 && errno != EEXIST)
        die(std::string("mkfifo ") + name);
    // Read-write keeps the pipe alive between the writers' opens.
    handle = open(name, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0)
        die(std::string("open ") + name);
}

pipe_end::~pipe_end()
{
    if (handle >= 0)
        close(handle);
}

std::string pipe_end::read_all()
{
    std::string got;
    char buf[4096];
    for (;;) {
        // This handle is also a writer, so read never sees end of file; an empty pipe returns -1
        // with EAGAIN instead, which ends the loop like any error other than EINTR.
        const ssize_t n = read(handle, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<std::size_t>(n));
        else if (!(n < 0 && errno == EINTR))
            return got;
    }
}

std::int64_t le64(const unsigned char *p)
{
    std::uint64_t v = 0;
    // Builds the value from the most significant byte down, whatever the host's order: bytes 40 42
    // 0F 00 00 00 00 00 give 0x0F4240, i.e. 1000000.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return static_cast<std::int64_t>(v);
}

std::vector<wire_record> pipe_end::records()
{
    const std::string raw = read_all();
    // A remainder means a record was only partly written, e.g. 30 bytes is one record and two
    // stray bytes, which is thrown rather than dropped.
    if (raw.size() % sizeof(my_msg_struct) != 0)
        throw std::runtime_error("torn record: " + std::to_string(raw.size()) + " bytes");
    std::vector<wire_record> recs;
    for (std::size_t at = 0; at < raw.size(); at += sizeof(my_msg_struct)) {
        const auto *p = reinterpret_cast<const unsigned char *>(raw.data() + at);
        // Bytes 1 to 3 are skipped as padding; the three 64-bit fields start at offsets 4, 12 and
        // 20.
        recs.push_back({p[0], le64(p + 4), le64(p + 12), le64(p + 20)});
    }
    return recs;
}

void pipe_end::put(const std::string &bytes)
{
    // A short or refused write on the non-blocking handle, as when the pipe is full, throws
    // instead of putting part of the bytes.
    if (write(handle, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        die("write to pipe");
}

std::size_t pipe_end::fill()
{
    std::size_t filled = 0; // the handle is non-blocking: stops when full
    // One byte at a time so the count is exact: the loop ends at the first refused write, normally
    // EAGAIN once the pipe's buffer is full.
    while (write(handle, "F", 1) == 1)
        ++filled;
    return filled;
}

const std::vector<std::string> &emulator()
{
    // SERVO_TEST_EMULATOR expands to the list's elements; the list is built once, on first use.
    static const std::vector<std::string> argv = {SERVO_TEST_EMULATOR};
    return argv;
}

run_result run(const std::string &exe, const std::vector<std::string> &args,
               const std::vector<std::string> &via)
{
    run_result r;
    // Blocks until the program ends; its output goes through fixed files in the working directory
    // that are read back and then removed.
    r.status = wait_status(spawn(via, exe, args, ".run.out", ".run.err"));
    r.out = slurp(".run.out");
    r.err = slurp(".run.err");
    unlink(".run.out");
    unlink(".run.err");
    return r;
}

sim_process::sim_process(const std::vector<std::string> &args, const std::string &exe, int out_fd,
                         const std::vector<std::string> &via,
                         const std::vector<std::pair<std::string, int>> &handed)
{
    // Counted across the whole test program, so each instance writes its own .sim1.out, .sim2.out
    // and so on.
    static int instances = 0;
    const std::string name = ".sim" + std::to_string(++instances);
    out_file = name + ".out";
    err_file = name + ".err";
    child = spawn(via, exe, args, out_file.c_str(), err_file.c_str(), out_fd, handed);
}

sim_process::~sim_process()
{
    if (child > 0)
        stop();
}

bool sim_process::ready()
{
    // Polls about every millisecond for about 10 s; a timeout returns false but leaves the child
    // running for the destructor to stop.
    for (int i = 0; i < 10000; ++i) {
        // servosim's or servod's banner comes only once everything is ready.
        if (out().find(": commands on ") != std::string::npos)
            return true;
        int st = 0;
        // A child that ended before its banner is reaped here and its status kept; child becomes
        // -1 so no later call signals a pid that may have been reused.
        if (waitpid(child, &st, WNOHANG) == child) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            child = -1;
            return false;
        }
        usleep(1000);
    }
    return false;
}

namespace {
// Stopped by SIGSTOP ('T'), as pause() leaves it.
bool job_stopped(pid_t pid)
{
    // The command name in parentheses may itself hold spaces or ')', so the state is taken two
    // characters past the last ')': in "42 (sim) T 1 ..." that is the T.
    const std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = st.rfind(')');
    return paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] == 'T';
}

// A paused child takes its signal only once it runs. One that runs gets no
// SIGCONT: sent while a sanitizer's leak check at exit attaches with ptrace,
// it would cancel the attach's stop and hang the check.
void signal_child(pid_t pid, int sig)
{
    const bool paused = job_stopped(pid);
    kill(pid, sig);
    if (paused)
        kill(pid, SIGCONT);
}
} // namespace

int sim_process::stop(int sig)
{
    if (child > 0) {
        signal_child(child, sig);
        // Waits without a time limit; stop_within is the bounded form.
        status = wait_status(child);
        child = -1;
    }
    return status;
}

int sim_process::wait_exit()
{
    if (child > 0) {
        status = wait_status(child);
        child = -1;
    }
    return status;
}

int sim_process::stop_within(int sig, int ms)
{
    if (child <= 0)
        return status;
    signal_child(child, sig);
    int st = 0;
    for (int i = 0; i < ms; ++i) {
        if (waitpid(child, &st, WNOHANG) == child) {
            child = -1;
            return status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        usleep(1000);
    }
    // On timeout the child is killed and reaped so no process outlives the test, yet -1 is
    // returned rather than the status SIGKILL gives.
    stop(SIGKILL);
    return -1;
}

bool sim_process::pause()
{
    kill(child, SIGSTOP);
    // kill returns before the stop takes effect, so this polls /proc until the state shows T.
    return eventually([&] { return job_stopped(child); });
}

std::string sim_process::out() const { return slurp(out_file); }
std::string sim_process::err() const { return slurp(err_file); }

std::vector<trace_row> read_trace(const std::string &file)
{
    // Only whole rows: the writer may be half-way through the last one.
    std::string text = slurp(file);
    // With no newline at all, rfind gives npos, npos + 1 is 0, and everything is erased, giving no
    // rows.
    text.erase(text.rfind('\n') + 1);
    std::istringstream in(text);
    std::vector<trace_row> rows;
    trace_fault fault;
    if (!parse_trace(in, rows, fault))
        throw std::runtime_error(file + ":" + std::to_string(fault.line) + ": " + fault.reason);
    return rows;
}

std::vector<std::int64_t> trace_widths(const std::string &file)
{
    std::vector<std::int64_t> widths;
    for (const trace_row &r : read_trace(file))
        widths.push_back(r.width);
    return widths;
}

std::string copy_for_anyone(const std::string &exe)
{
    std::string copy = "./" + exe.substr(exe.rfind('/') + 1);
    {
        std::ifstream in(exe, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
        // The streams are checked and closed within this scope, so the copy is fully written
        // before chmod makes it runnable.
        if (!in || !out)
            throw std::runtime_error("cannot copy " + exe);
    }
    if (chmod(copy.c_str(), 0755) != 0)
        die("chmod " + copy);
    return copy;
}

std::string slurp(const std::string &file)
{
    // A missing or unreadable file yields an empty string rather than an error, which lets callers
    // poll for files that do not exist yet.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int open_fd_count()
{
    // A listing that fails must not pass for "no fd leaked".
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        die("opendir /proc/self/fd");
    int n = 0;
    // readdir returns null both at the end and on error; errno, cleared first, tells them apart.
    // The count includes . and .. and the fd of this listing, so it only means something beside
    // another count.
    errno = 0;
    while (readdir(d) != nullptr)
        ++n;
    const int err = errno;
    closedir(d);
    if (err != 0) {
        errno = err;
        die("readdir /proc/self/fd");
    }
    return n;
}

bool is_fifo(const char *path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a FIFO counts as one.
    return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool eventually(const std::function<bool()> &cond, int max_ms)
{
    // Checks about max_ms times a millisecond apart, then once more, so a condition that turns
    // true at the deadline still counts and max_ms 0 checks once.
    for (int i = 0; i < max_ms; ++i) {
        if (cond())
            return true;
        usleep(1000);
    }
    return cond();
}

my_msg_struct record(char option, hrtime_t d1, hrtime_t d2, hrtime_t t)
{
    my_msg_struct m{};
    m.option = option;
    m.data1 = d1;
    m.data2 = d2;
    m.time = t;
    return m;
}

std::string bytes_of(const my_msg_struct &m)
{
    // Fields go at the offsets records() decodes, 0, 4, 12 and 20, each in the host's byte order;
    // bytes 1 to 3 stay zero.
    unsigned char b[sizeof m] = {}; // the gap as the library sends it: zeros
    b[0] = static_cast<unsigned char>(m.option);
    std::memcpy(b + 4, &m.data1, 8);
    std::memcpy(b + 12, &m.data2, 8);
    std::memcpy(b + 20, &m.time, 8);
    return std::string(reinterpret_cast<const char *>(b), sizeof b);
}

/*
 * Asks systemd over its private D-Bus socket which job it is running on this process's unit, to
 * tell a restart from a final stop. bus_call owns one connection: its constructor connects and
 * authenticates, and call() sends one method call and reads until its reply arrives. Every wait on
 * the socket is bounded by one deadline fixed at construction. ask_stop_kind() makes three calls
 * in order, each needing the previous answer: the unit of this PID, that unit's Job property, then
 * that job's JobType. Any failure gives final, with the reason in why.
 */
#include "manager_job.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "dbus_wire.h"
#include "monotonic.h"
#include "service_manager.h"
#include "unique_fd.h"

namespace {

// whole_length returns -1 for anything longer, which call() reports as not a D-Bus message instead
// of reading on.
constexpr std::size_t max_reply = 65536; // systemd's answers here are a few hundred bytes
const char *const systemd = "org.freedesktop.systemd1";

class bus_call {
public:
    bus_call(const char *path, std::int64_t deadline) : until(deadline)
    {
        sockaddr_un addr{};
        // sun_path must also hold the terminating NUL, hence >=.
        if (std::strlen(path) >= sizeof addr.sun_path) {
            why = std::string(path) + ": name too long";
            return;
        }
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
        // Non-blocking, so every send and read can wait in poll() against the deadline instead of
        // hanging.
        fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid() || connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            why = std::string(path) + ": " + std::strerror(errno);
            return;
        }
        // EXTERNAL: the manager knows who we are from the socket itself.
        char uid[16];
        std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(geteuid()));
        // The explicit length keeps the leading NUL byte that D-Bus requires before the first
        // line; the uid goes as hex of its decimal digits, so uid 1000 becomes "31303030".
        std::string hello("\0AUTH EXTERNAL ", 15);
        for (const char *c = uid; *c != '\0'; ++c) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(*c));
            hello += hex;
        }
        // BEGIN goes with AUTH, as sd-bus's own clients send it, and the
        // first call only once OK is back: systemd leaves a call that it read
        // together with BEGIN unread until more bytes come.
        std::string line;
        if (!send(hello + "\r\nBEGIN\r\n") || !read_line(line))
            return;
        // rfind at position 0 tests only for a prefix.
        if (line.rfind("OK ", 0) != 0)
            why = "the manager refused us: " + line;
    }

    bool ok() const { return why.empty(); }
    const std::string &error() const { return why; }

    // A method call and its reply; false with error() on an error reply.
    bool call(dbus::message m, dbus::message &reply, bool &big)
    {
        if (!ok())
            return false;
        m.type = dbus::method_call;
        // Serials start at 1 and rise with each call; the reply is matched to this call by
        // reply_serial.
        m.serial = ++serial;
        m.destination = systemd;
        if (!send(dbus::encode(m)))
            return false;
        for (;;) {
            long n = 0;
            // Reads until a whole message is buffered; any bytes past it stay in `in` for the next
            // round.
            while ((n = dbus::whole_length(in, max_reply)) == 0)
                if (!receive())
                    return false;
            reply = dbus::message{};
            if (n < 0 || !dbus::decode(in.substr(0, static_cast<std::size_t>(n)), reply, big)) {
                why = "not a D-Bus message from the manager";
                return false;
            }
            in.erase(0, static_cast<std::size_t>(n));
            if (reply.reply_serial != serial || (reply.type != dbus::method_return && reply.type != dbus::error))
                continue; // a signal, or something else not ours
            if (reply.type == dbus::error) {
                why = m.member + ": " + reply.error_name;
                return false;
            }
            return true;
        }
    }

private:
    unique_fd fd;
    std::int64_t until;
    std::uint32_t serial = 0;
    std::string in, why;

    bool wait(short events)
    {
        const std::int64_t left = until - monotonic_ns();
        pollfd p{fd.get(), events, 0};
        // Rounded up to the next millisecond so poll does not return before the deadline: 2.5 ms
        // left waits 3 ms, and once the deadline has passed poll only checks readiness.
        const int ms = left <= 0 ? 0 : static_cast<int>(left / 1000000 + 1);
        const int r = poll(&p, 1, ms);
        if (r > 0)
            return true;
        if (r < 0 && errno == EINTR)
            return true; // the deadline is looked at again on the next wait
        why = r == 0 ? "no answer in time" : std::string("poll: ") + std::strerror(errno);
        return false;
    }

    bool send(const std::string &bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            // A partial send resumes from where it stopped.
            if (n >= 0)
                done += static_cast<std::size_t>(n);
            else if (errno == EAGAIN) {
                if (!wait(POLLOUT))
                    return false;
            } else if (errno != EINTR) {
                why = std::string("send: ") + std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    bool receive()
    {
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(fd.get(), chunk, sizeof chunk);
            if (n > 0) {
                // Returns after one chunk; callers loop until they have what they need.
                in.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            if (n == 0) {
                why = "the manager hung up";
                return false;
            }
            if (errno == EAGAIN) {
                if (!wait(POLLIN))
                    return false;
            } else if (errno != EINTR) {
                why = std::string("read: ") + std::strerror(errno);
                return false;
            }
        }
    }

    bool read_line(std::string &line)
    {
        std::size_t end = 0;
        while ((end = in.find("\r\n")) == std::string::npos) {
            // Bounds the buffer while no line end has come, so a manager that never sends one
            // cannot grow it without limit.
            if (in.size() > 512) {
                why = "the manager's greeting is too long";
                return false;
            }
            if (!receive())
                return false;
        }
        line = in.substr(0, end);
        // Bytes after the line stay buffered for the D-Bus messages that follow.
        in.erase(0, end + 2);
        return true;
    }
};

// Properties.Get of one property, whose variant must hold type; at is
// where its value starts in reply's body.
bool get_property(bus_call &bus, const std::string &path, const char *iface, const char *name, const char *type,
                  dbus::message &reply, bool &big, std::size_t &at, std::string &why)
{
    dbus::message m;
    m.path = path;
    m.interface = "org.freedesktop.DBus.Properties";
    m.member = "Get";
    m.signature = "ss";
    dbus::writer w(m.body);
    w.str(iface);
    w.str(name);
    if (!bus.call(m, reply, big)) {
        why = bus.error();
        return false;
    }
    dbus::reader r(reply.body, big);
    std::string held;
    // The reply is one variant whose own signature comes first and must equal type exactly, e.g.
    // "(uo)" for Job.
    if (reply.signature != "v" || !r.sig(held) || held != type) {
        why = std::string(name) + ": not of type " + type;
        return false;
    }
    // at is just past that signature; the caller aligns for the value's type itself, as
    // ask_stop_kind does for the 8-aligned struct.
    at = r.offset();
    return true;
}

} // namespace

const char *manager_bus_path()
{
    const char *p = std::getenv("SERVOD_MANAGER_BUS");
    // An empty variable counts as unset.
    return p != nullptr && *p != '\0' ? p : "/run/systemd/private";
}

stop_kind ask_stop_kind(std::int64_t timeout_ns, std::string &job, std::string &why)
{
    job.clear();
    why.clear();
    if (!service_manager_present())
        return stop_kind::final;
    // One deadline covers all three calls together, not each one.
    bus_call bus(manager_bus_path(), monotonic_ns() + timeout_ns);
    dbus::message m, reply;
    bool big = false;
    m.path = "/org/freedesktop/systemd1";
    m.interface = "org.freedesktop.systemd1.Manager";
    m.member = "GetUnitByPID";
    m.signature = "u";
    dbus::writer(m.body).u32(static_cast<std::uint32_t>(getpid()));
    std::string unit;
    // bus.ok() tells a failed call apart from a reply of the wrong shape.
    if (!bus.call(m, reply, big) || reply.signature != "o" || !dbus::reader(reply.body, big).str(unit)) {
        why = bus.ok() ? "GetUnitByPID: no unit in the reply" : bus.error();
        return stop_kind::final;
    }
    std::size_t at = 0;
    std::uint32_t id = 0;
    std::string job_path;
    if (!get_property(bus, unit, "org.freedesktop.systemd1.Unit", "Job", "(uo)", reply, big, at, why))
        return stop_kind::final;
    dbus::reader r(reply.body, big, at);
    // A struct starts 8-aligned; the job id comes first, then the job's object path.
    if (!r.align(8) || !r.u32(id) || !r.str(job_path)) {
        why = "Job: a short reply";
        return stop_kind::final;
    }
    if (id == 0) { // a signal that no job sent (kill, systemctl kill)
        job = "none";
        return stop_kind::final;
    }
    if (!get_property(bus, job_path, "org.freedesktop.systemd1.Job", "JobType", "s", reply, big, at, why))
        return stop_kind::final;
    if (!dbus::reader(reply.body, big, at).str(job)) {
        why = "JobType: a short reply";
        return stop_kind::final;
    }
    // try-restart and reload-or-restart become restart when queued; said
    // here too, should a manager keep their names.
    const std::string tail = "restart";
    // "try-restart" ends in "restart" and gives restart; "stop" or "start" gives final.
    const bool restart = job.size() >= tail.size() && job.compare(job.size() - tail.size(), tail.size(), tail) == 0;
    return restart ? stop_kind::restart : stop_kind::final;
}

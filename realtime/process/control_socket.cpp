#include "control_socket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#include "monotonic.h"

namespace {
// Enough for a few replies at once: beyond it, further requests wait until
// the client has read.
constexpr std::size_t answer_while_unsent_below = 64 << 10;
} // namespace

control_socket::~control_socket()
{
    for (client &c : slots)
        drop(c);
    if (listener.valid())
        unlink(where.c_str()); // ours while the lock is held
}

bool control_socket::open(const std::string &path, std::string &why)
{
    where = path;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        why = path + ": too long for a socket's path (at most " + std::to_string(sizeof addr.sun_path - 1) +
              " bytes)";
        return false;
    }
    if (!lock.take(path, why))
        return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            why = path + ": exists and is not a socket";
            return false;
        }
        unlink(path.c_str()); // a killed server's: the lock is ours
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        why = path + ": socket: " + std::strerror(errno);
        return false;
    }
    // Made for nobody else, until set_access says who may connect.
    const mode_t before = umask(0177);
    const int bound = bind(listener.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int err = errno;
    umask(before);
    if (bound != 0 || listen(listener.get(), static_cast<int>(max_clients)) != 0) {
        why = path + ": " + std::strerror(bound != 0 ? err : errno);
        listener.reset();
        return false;
    }
    return true;
}

bool control_socket::set_access(mode_t mode, gid_t group, std::string &why)
{
    if ((group != static_cast<gid_t>(-1) && lchown(where.c_str(), static_cast<uid_t>(-1), group) != 0) ||
        chmod(where.c_str(), mode) != 0) {
        why = where + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void control_socket::fill(std::vector<pollfd> &fds) const
{
    if (!listener.valid())
        return;
    fds.push_back({listener.get(), POLLIN, 0});
    if (count == 0)
        return;
    for (const client &c : slots) {
        // A client with replies unsent is not read from until it reads
        // them; one with requests waiting is answered as soon as it may
        // be; a held one is only watched for its hang-up.
        if (!c.fd.valid())
            continue;
        short events = POLLOUT;
        if (c.held || (c.put_off && c.unsent.empty()))
            events = 0;
        else if (c.unsent.empty() && !c.reader.ready())
            events = POLLIN;
        fds.push_back({c.fd.get(), events, 0});
    }
}

void control_socket::drop(client &c)
{
    if (!c.fd.valid())
        return;
    c.fd.reset();
    c.unsent.clear();
    c.unsent.shrink_to_fit();
    c.reader = request_reader{};
    c.held = false;
    --count;
}

void control_socket::accept_all(std::int64_t now)
{
    for (std::size_t tries = 0; tries <= max_clients; ++tries) {
        unique_fd fd(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid())
            return; // none waiting, or one gone before it was taken
        client *free = nullptr;
        for (client &c : slots)
            if (!c.fd.valid()) {
                free = &c;
                break;
            }
        if (free == nullptr) {
            static const char full[] = "{\"error\":\"too many clients: at most 16 at once\"}\n";
            static_assert(max_clients == 16, "the message names the number");
            (void)!send(fd.get(), full, sizeof full - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            continue;
        }
        free->fd = std::move(fd);
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(free->fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
            free->peer = {cred.pid, cred.uid};
        else
            free->peer = control_peer{};
        free->stalled_since = 0;
        free->last_heard = now;
        free->ended = false;
        free->held = false;
        ++count;
    }
}

// Writes what it can; false when the client is gone.
bool control_socket::flush(client &c)
{
    while (!c.unsent.empty()) {
        const ssize_t n = send(c.fd.get(), c.unsent.data(), c.unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.unsent.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return c.unsent.size() <= max_unsent;
        return false;
    }
    return true;
}

void control_socket::answer_lines(client &c, std::int64_t now, control_handler &handler, std::int64_t until)
{
    std::string line, reply;
    while (!c.held && c.unsent.size() < answer_while_unsent_below) {
        if (until != 0 && c.reader.ready() && monotonic_ns() >= until) {
            c.put_off = true;
            return;
        }
        const request_reader::got g = c.reader.next(line);
        if (g == request_reader::got::none)
            return;
        c.last_heard = now;
        if (g == request_reader::got::too_long)
            c.unsent += "{\"error\":\"request longer than 4096 bytes\"}\n";
        else if (handler.answer(line, c.peer, reply))
            c.unsent += reply + "\n";
        else
            c.held = true;
    }
}

void control_socket::answer_held(const std::string &reply)
{
    for (client &c : slots) {
        if (c.fd.valid() && c.held) {
            c.held = false;
            c.unsent += reply + "\n";
        }
    }
}

void control_socket::serve(const pollfd *fds, std::int64_t now, control_handler &handler, std::int64_t until)
{
    if (!listener.valid())
        return;
    const bool incoming = (fds[0].revents & POLLIN) != 0;
    std::size_t at = 1;
    if (count > 0) {
        for (client &c : slots) {
            if (!c.fd.valid())
                continue;
            const short ev = fds[at++].revents;
            if (c.held) {
                if (ev & (POLLHUP | POLLERR))
                    drop(c); // gone before its reply
                continue;
            }
            bool alive = true;
            if (ev & POLLOUT) { // room: the client reads
                c.stalled_since = 0;
                alive = flush(c);
            }
            if (alive && c.unsent.empty() && !c.ended && !c.reader.ready() && (ev & (POLLIN | POLLHUP | POLLERR))) {
                // One read a wake-up: a client that streams cannot hold us.
                char buf[request_reader::max_line];
                const ssize_t n = recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    c.reader.feed(buf, static_cast<std::size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    c.ended = true; // what it sent before is still answered
            }
            c.put_off = false;
            if (alive && c.unsent.empty())
                answer_lines(c, now, handler, until);
            if (alive)
                alive = flush(c);
            if (c.ended && c.unsent.empty() && !c.reader.ready() && !c.held)
                alive = false;
            // Waiting for room to write is a stall from its first moment
            // until the socket says it has room again; a send that went
            // through meanwhile says nothing of the client (the socket may
            // take more than it reports room for, or fill up exactly).
            if (c.unsent.empty() && (!c.reader.ready() || c.put_off || c.held))
                c.stalled_since = 0;
            else if (c.stalled_since == 0)
                c.stalled_since = now;
            const bool stalled = c.stalled_since != 0 && now - c.stalled_since >= stall_ns;
            const bool idle = c.unsent.empty() && !c.held && now - c.last_heard >= idle_ns;
            if (!alive || stalled || idle)
                drop(c);
        }
    }
    if (incoming)
        accept_all(now);
}

std::int64_t control_socket::due() const
{
    if (count == 0)
        return 0;
    std::int64_t due = 0;
    for (const client &c : slots) {
        if (!c.fd.valid() || c.held)
            continue;
        const std::int64_t when = c.stalled_since != 0 ? c.stalled_since + stall_ns : c.last_heard + idle_ns;
        due = due == 0 || when < due ? when : due;
    }
    return due;
}

/*
 * Connects to a servod control socket and carries one newline-ended request and its reply line at
 * a time over it. connect fills the socket address and keeps the descriptor and path. ask needs a
 * successful connect first. It writes the whole request, then reads into buffered until a newline
 * appears, so any bytes past one reply stay there for the next ask.
 */
#include "control_client.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "monotonic.h"

namespace {
long long now_ms()
{
    // Monotonic nanoseconds become whole milliseconds, e.g. 2500000 ns gives 2 ms. A step of the
    // wall clock cannot stretch or cut a wait.
    return monotonic_ns() / 1000000;
}
} // namespace

bool control_client::connect(const std::string &at, std::string &why)
{
    path = at;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must keep room for the terminating NUL. addr was zeroed, so the memcpy below leaves
    // a NUL after the path without writing one.
    if (at.empty() || at.size() >= sizeof addr.sun_path) {
        why = at + ": not a socket's path (at most " + std::to_string(sizeof addr.sun_path - 1) + " bytes)";
        return false;
    }
    std::memcpy(addr.sun_path, at.c_str(), at.size());
    fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int rc;
    // A signal that interrupts connect makes it try again rather than fail.
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return true;
    const int err = errno;
    why = at + ": " + std::strerror(err);
    if (err == ENOENT || err == ECONNREFUSED)
        why += " (is servod or servosim running? --control PATH names another socket)";
    else if (err == EACCES)
        why += " (the socket is for root and the group of servod's pipes)";
    // After a failed connect no descriptor is left behind.
    fd.reset();
    return false;
}

bool control_client::ask(const std::string &request, std::string &reply, int timeout_ms, std::string &why)
{
    const std::string line = request + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL: a server that has gone makes send fail with EPIPE, reported below, instead
        // of raising SIGPIPE.
        const ssize_t n = send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = path + ": " + std::strerror(errno);
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    // The whole reply has one deadline, and each poll waits only for the time left. Many partial
    // reads cannot add up to more than timeout_ms.
    const long long give_up = now_ms() + timeout_ms;
    for (;;) {
        const std::size_t end = buffered.find('\n');
        if (end != std::string::npos) {
            reply = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            return true;
        }
        const long long left = give_up - now_ms();
        pollfd p{fd.get(), POLLIN, 0};
        // When left is 0 or less, poll is skipped and ready is 0, the same timeout as poll running
        // out.
        const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            why = path + ": no reply within " + std::to_string(timeout_ms) + " ms";
            return false;
        }
        char buf[65536];
        const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            why = path + ": " + (n == 0 ? "the server closed the connection" : std::strerror(errno));
            return false;
        }
        buffered.append(buf, static_cast<std::size_t>(n));
        // The size is checked after each append that still holds no newline, so a peer that never
        // ends its line cannot grow buffered without bound.
        if (buffered.size() > max_reply) { // a peer that streams for ever
            why = path + ": a reply longer than " + std::to_string(max_reply) + " bytes";
            return false;
        }
    }
}

// The control socket: one more descriptor the engine serves. A Unix stream
// socket taking one request a line and giving one reply a line, served
// between frames without ever waiting on a client: a line is bounded, the
// clients are few, and one that does not read its replies is dropped.
#ifndef SERVO_PROCESS_CONTROL_SOCKET_H
#define SERVO_PROCESS_CONTROL_SOCKET_H

#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "instance_lock.h"
#include "request_reader.h"
#include "unique_fd.h"

struct control_peer {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
};

// What answers the requests.
class control_handler {
public:
    // The reply line to request, in reply; false to hold the client until
    // control_socket::answer_held() gives the reply (a reload under way).
    virtual bool answer(const std::string &request, const control_peer &peer, std::string &reply) = 0;

protected:
    ~control_handler() = default;
};

class control_socket {
public:
    static constexpr std::size_t max_clients = 16;
    // Replies waiting beyond this, or for longer than stall_ns: the client
    // does not read them, and is dropped.
    static constexpr std::size_t max_unsent = 4 << 20;
    static constexpr std::int64_t stall_ns = 2000000000;
    // A client that says nothing for this long gives its place up.
    static constexpr std::int64_t idle_ns = 60000000000;

    control_socket() = default;
    ~control_socket();
    control_socket(const control_socket &) = delete;
    control_socket &operator=(const control_socket &) = delete;

    // Takes the lock beside path, replaces a socket a killed server left
    // and listens. False with why.
    bool open(const std::string &path, std::string &why);
    bool set_access(mode_t mode, gid_t group, std::string &why);
    bool is_open() const { return listener.valid(); }
    const std::string &path() const { return where; }

    // Appends what to poll; with no client, only the listening socket.
    void fill(std::vector<pollfd> &fds) const;
    // Serves what the fds filled from fill() said, without waiting. No
    // reply is begun at or after until (0: no limit): the rest wait for
    // the next call, so that a frame is never held up by a crowd of them.
    void serve(const pollfd *fds, std::int64_t now, control_handler &handler, std::int64_t until = 0);
    // The reply for every client held by its handler.
    void answer_held(const std::string &reply);
    // When a stalled or idle client is due to be dropped (0: none).
    std::int64_t due() const;
    std::size_t clients() const { return count; }

private:
    struct client {
        unique_fd fd;
        control_peer peer;
        request_reader reader;
        std::string unsent;
        std::int64_t stalled_since = 0, last_heard = 0;
        bool ended = false; // it sent all it will
        bool held = false;  // waiting for answer_held()
        bool put_off = false; // requests left for the next serve()
    };
    std::string where;
    instance_lock lock;
    unique_fd listener;
    client slots[max_clients];
    std::size_t count = 0;

    void accept_all(std::int64_t now);
    bool flush(client &c);
    void drop(client &c);
    void answer_lines(client &c, std::int64_t now, control_handler &handler, std::int64_t until);
};

#endif

// The one owner of a file descriptor: closed once, by whoever holds it last.
#ifndef SERVO_COMMON_UNIQUE_FD_H
#define SERVO_COMMON_UNIQUE_FD_H

#include <unistd.h>

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : held(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : held(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const { return held; }
    bool valid() const { return held >= 0; }
    // Hands the descriptor over; this one holds none after.
    int release()
    {
        const int fd = held;
        held = -1;
        return fd;
    }
    // Closes the one held and holds fd instead. close is never retried:
    // Linux frees the descriptor even when close fails (EINTR included), and
    // a second close could hit one another thread just opened.
    void reset(int fd = -1) { close_and_hold(fd); }
    // Closes the one held, as reset() does, with close's result (0 where none was held).
    int close_now() { return close_and_hold(-1); }

private:
    int held = -1;

    int close_and_hold(int fd)
    {
        const int old = held;
        held = fd;
        return old >= 0 && old != fd ? ::close(old) : 0;
    }
};

#endif

// The frame clock's time and its waits. The engine keeps every deadline on
// it; tests give one of their own, so that frames go by one at a time.
#ifndef SERVO_ENGINE_ENGINE_CLOCK_H
#define SERVO_ENGINE_ENGINE_CLOCK_H

#include <cstdint>
#include <poll.h>

class engine_clock {
public:
    virtual ~engine_clock() = default;
    // CLOCK_MONOTONIC, in ns.
    virtual std::int64_t now() const;
    // Until when, whatever signal comes.
    virtual void sleep_until(std::int64_t when);
    // Input on fds, or timeout_ns gone by (-1: no limit); as ppoll returns.
    virtual int poll(pollfd *fds, nfds_t n, std::int64_t timeout_ns);
    // What input there is, without waiting.
    virtual int look(pollfd *fds, nfds_t n);

    // The one a program runs on.
    static engine_clock &system();
};

#endif

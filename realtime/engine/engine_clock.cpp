/*
 * The system frame clock: monotonic time, absolute sleeps, and polls timed in nanoseconds.
 */
#include "engine_clock.h"

#include <cerrno>
#include <ctime>

#include "monotonic.h"

std::int64_t engine_clock::now() const { return monotonic_ns(); }

void engine_clock::sleep_until(std::int64_t when)
{
    const timespec at = to_timespec(when);
    // An absolute deadline lets each retry after EINTR sleep only the time still left.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

int engine_clock::poll(pollfd *fds, nfds_t n, std::int64_t timeout_ns)
{
    const timespec timeout = to_timespec(timeout_ns < 0 ? 0 : timeout_ns);
    // A negative timeout passes null, so ppoll waits without limit.
    return ppoll(fds, n, timeout_ns < 0 ? nullptr : &timeout, nullptr);
}

int engine_clock::look(pollfd *fds, nfds_t n) { return ::poll(fds, n, 0); }

engine_clock &engine_clock::system()
{
    static engine_clock clock;
    return clock;
}

// The clock every deadline here is kept on: CLOCK_MONOTONIC, in ns.
#ifndef SERVO_COMMON_MONOTONIC_H
#define SERVO_COMMON_MONOTONIC_H

#include <cstdint>
#include <ctime>

std::int64_t monotonic_ns();

// ns (0 or more) as the timespec that sleeps and waits take.
timespec to_timespec(std::int64_t ns);

#endif

/*
 * Reads CLOCK_MONOTONIC as one signed nanosecond count and splits such a count back into whole
 * seconds and nanoseconds.
 */
#include "monotonic.h"

namespace {
constexpr std::int64_t ns_per_s = 1000000000;
} // namespace

std::int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * ns_per_s + ts.tv_nsec;
}

timespec to_timespec(std::int64_t ns)
{
    return timespec{static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
}

// The clock every deadline here is kept on: CLOCK_MONOTONIC, in ns.
#ifndef SERVO_ENGINE_MONOTONIC_H
#define SERVO_ENGINE_MONOTONIC_H

#include <cstdint>

std::int64_t monotonic_ns();

#endif

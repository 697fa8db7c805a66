#pragma once
// The product's long waits (reconnect pauses, keep-alive periods, watchdog, deadlines) keep
// their real values in code. Tests shorten all of them through one setting: the environment
// variable EDGESEED_TEST_TIME_DIVISOR, a positive integer by which every such wait is divided.
// Unset (or invalid) means 1: production timing.
#include <chrono>

namespace base {

// The divisor in force, read once per process.
long TimeDivisor();

// `d` divided by the test divisor, never below one millisecond.
std::chrono::milliseconds Scaled(std::chrono::milliseconds d);

inline std::chrono::milliseconds ScaledSeconds(long long seconds) {
  return Scaled(std::chrono::milliseconds(seconds * 1000));
}

}  // namespace base

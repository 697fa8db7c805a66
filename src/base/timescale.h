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

// The longest wait a setting can ask for: about 68 years. Larger values (and their products
// in milliseconds) are cut to it, so that no conversion overflows and a deadline of
// now + the wait stays within every clock, also with a 32-bit time_t.
inline constexpr long long kMaxWaitSeconds = 0x7FFFFFFF;

// `seconds` in milliseconds, saturating at kMaxWaitSeconds (negative values give 0).
std::chrono::milliseconds SecondsToMillis(long long seconds);

inline std::chrono::milliseconds ScaledSeconds(long long seconds) {
  return Scaled(SecondsToMillis(seconds));
}

}  // namespace base

/*
 * Converts seconds to bounded milliseconds and shortens waits by a divisor taken from the
 * environment on first use.
 */
#include "base/timescale.h"

#include <cstdlib>
#include <string>

namespace base {

long TimeDivisor() {
  static const long divisor = [] {
    const char* v = std::getenv("EDGESEED_TEST_TIME_DIVISOR");
    if (v == nullptr || *v == '\0') return 1L;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (end != nullptr && *end == '\0' && n > 0) ? n : 1L;
  }();
  return divisor;
}

std::chrono::milliseconds SecondsToMillis(long long seconds) {
  if (seconds <= 0) return std::chrono::milliseconds(0);
  if (seconds > kMaxWaitSeconds) seconds = kMaxWaitSeconds;
  return std::chrono::milliseconds(seconds * 1000);
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
  auto r = d / TimeDivisor();
  // Integer division can reach 0: 50 ms divided by 100 is raised to 1 ms, while a wait of 0 stays
  // 0.
  return r < std::chrono::milliseconds(1) && d.count() > 0 ? std::chrono::milliseconds(1) : r;
}

}  // namespace base

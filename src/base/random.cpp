/*
 * Draws bytes from the kernel for RandomBytes and seeds a thread-local generator from them for the
 * numeric draws.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace base {

bool RandomBytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from got until the span is full.
    ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

namespace {
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 rng = [] {
    uint64_t seed = 0;
    auto bytes = std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed);
    if (!RandomBytes(bytes)) seed = std::random_device{}();
    return std::mt19937_64(seed);
  }();
  return rng;
}
}  // namespace

double RandomUniform(double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(Generator());
}

int RandomInt(int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(Generator());
}

}  // namespace base

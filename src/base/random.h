#pragma once

#include <cstdint>
#include <span>

namespace base {

// Fills `out` from the kernel's random pool (getrandom). False when the pool cannot be read;
// `out` is then unspecified and must not be used as a secret or an identifier.
[[nodiscard]] bool RandomBytes(std::span<uint8_t> out);

// Uniform draws for jitter and pauses, not for secrets: real in [lo, hi), int in [lo, hi].
// A per-thread generator seeded once from the kernel's pool.
double RandomUniform(double lo, double hi);
int RandomInt(int lo, int hi);

}  // namespace base

#pragma once
// The test process's own figures from /proc/self/status, and whether a sanitizer runs: tests
// that bound memory or address space skip under one, since it reserves and holds its own.
#include <cstdlib>
#include <fstream>
#include <string>

namespace harness {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A "kB" figure of /proc/self/status ("VmHWM:", "VmSize:", ...) in bytes; 0 when absent.
inline long ProcStatusBytes(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size()) * 1024;
  }
  return 0;
}

}  // namespace harness

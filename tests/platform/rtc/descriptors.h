#pragma once
// The process's open descriptors, for tests that check a connection leaves nothing behind.
#include <dirent.h>

#include <chrono>
#include <thread>

namespace rtc_test {

inline int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory itself
}

// Waits, within a deadline, for the descriptor count to come down to `baseline`.
inline int SettledDescriptors(int baseline) {
  int n = OpenDescriptors();
  for (int i = 0; i < 100 && n > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    n = OpenDescriptors();
  }
  return n;
}

// Waits, within a deadline, until the count holds still for a moment; returns it.
inline int StableDescriptors() {
  int n = OpenDescriptors();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int now = OpenDescriptors();
    if (now == n) break;
    n = now;
  }
  return n;
}

}  // namespace rtc_test

#pragma once
// A one-shot flag that any task may set once and read without a lock. Closing of clients,
// torrents and connections goes through it, so a second close is harmless.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace chansync {

class SetOnce {
 public:
  // True for the one call that set the flag, false for every later call.
  bool Set();
  bool IsSet() const { return closed_.load() == 1; }

 private:
  std::atomic<uint32_t> closed_{0};
  std::once_flag closeOnce_;
};

}  // namespace chansync

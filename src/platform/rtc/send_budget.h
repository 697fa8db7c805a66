#pragma once
// How much data each association may hold in usrsctp (sent and not yet acknowledged, or waiting
// to be sent), and the process-wide budget all of them share. A path's bandwidth-delay product
// is what it needs in flight: the congestion window, with room for the window to double within a
// round trip during slow start. A fixed send buffer either starved a far browser (a window can
// never outgrow the buffer) or let a slow one pin the whole buffer on every connection; the
// budget keeps a gateway with many far browsers within a set amount of memory.
// Loop thread only.
#include <cstddef>
#include <cstdint>
#include <map>

namespace rtc::detail {

class SendBudget {
 public:
  // Per association: at least enough for a few messages in flight on a short path, at most
  // the send buffer it was made with.
  static constexpr size_t kMinBytes = 64 * 1024;
  static constexpr size_t kMaxBytes = 512 * 1024;
  // All associations of the process together; each still gets its minimum.
  static constexpr size_t kProcessBytes = 16 * 1024 * 1024;

  explicit SendBudget(size_t processBytes = kProcessBytes) : processBytes_(processBytes) {}

  // What association `id` may hold for a congestion window of `cwndBytes`, within what the
  // others hold; it is recorded as that association's share.
  size_t Grant(uintptr_t id, uint32_t cwndBytes);
  void Release(uintptr_t id);
  size_t Total() const { return total_; }

 private:
  size_t processBytes_;
  size_t total_ = 0;
  std::map<uintptr_t, size_t> grants_;
};

// The one budget of this process's associations.
SendBudget& ProcessSendBudget();

}  // namespace rtc::detail

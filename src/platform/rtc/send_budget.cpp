// Sharing the process's send budget among associations.
#include "platform/rtc/send_budget.h"

#include <algorithm>

namespace rtc::detail {

size_t SendBudget::Grant(uintptr_t id, uint32_t cwndBytes) {
  size_t& mine = grants_[id];
  // A new id starts from zero, while a known one has its old share taken out first, so a repeated
  // call replaces the share.
  const size_t others = total_ - mine;
  size_t want = std::clamp<size_t>(size_t{cwndBytes} * 2, kMinBytes, kMaxBytes);
  size_t left = processBytes_ > others ? processBytes_ - others : 0;
  // With others at or past the budget, left is 0 and kMinBytes is still granted, so total_ can
  // exceed processBytes_.
  size_t granted = std::max(kMinBytes, std::min(want, left));
  total_ = others + granted;
  mine = granted;
  return granted;
}

void SendBudget::Release(uintptr_t id) {
  auto it = grants_.find(id);
  if (it == grants_.end()) return;
  total_ -= it->second;
  grants_.erase(it);
}

SendBudget& ProcessSendBudget() {
  static auto* budget = new SendBudget;
  return *budget;
}

}  // namespace rtc::detail

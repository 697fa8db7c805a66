// Token bucket over the association's packets.
#include "platform/rtc/pacer.h"

#include <algorithm>

namespace rtc::detail {

void Pacer::SetPath(uint32_t cwndBytes, uint32_t srttMs, int64_t nowUs) {
  Refill(nowUs);
  if (cwndBytes == 0 || srttMs < kPacedFromMs) {
    bytesPerSecond_ = 0;
    return;
  }
  bool wasPaced = bytesPerSecond_ > 0;
  if (!wasPaced) {
    growing_ = true;
    markCwnd_ = cwndBytes;
    markUs_ = nowUs;
  } else if (nowUs - markUs_ >= int64_t{srttMs} * 1000) {
    growing_ = uint64_t{cwndBytes} * 100 >= uint64_t{markCwnd_} * kGrowingPercent;
    markCwnd_ = cwndBytes;
    markUs_ = nowUs;
  }
  uint32_t gain = growing_ ? kGrowingGainTenths : kSteadyGainTenths;
  bytesPerSecond_ = uint64_t{cwndBytes} * 1000 * gain / 10 / srttMs;
  if (!wasPaced) tokens_ = static_cast<double>(BurstBytes());
  tokens_ = std::min(tokens_, static_cast<double>(BurstBytes()));
}

size_t Pacer::BurstBytes() const {
  return std::max(kBurstPackets * kPacketBytes,
                  static_cast<size_t>(bytesPerSecond_ * kBurstUs / 1000000));
}

void Pacer::Refill(int64_t nowUs) {
  if (nowUs > refilledUs_ && bytesPerSecond_ > 0)
    tokens_ = std::min(static_cast<double>(BurstBytes()),
                       tokens_ + static_cast<double>(bytesPerSecond_) *
                                     static_cast<double>(nowUs - refilledUs_) / 1e6);
  refilledUs_ = std::max(refilledUs_, nowUs);
}

void Pacer::Offer(std::span<const uint8_t> packet, int64_t nowUs) {
  if (bytesPerSecond_ == 0 && waiting_.empty()) {
    send_(packet);
    return;
  }
  Refill(nowUs);
  if (waiting_.empty() && (bytesPerSecond_ == 0 || tokens_ >= 0)) {
    // A packet may take the bucket below zero: the debt delays the next one, so a packet larger
    // than what is left never waits forever.
    tokens_ -= static_cast<double>(packet.size());
    send_(packet);
    return;
  }
  waiting_.emplace_back(packet.begin(), packet.end());
  queuedBytes_ += packet.size();
}

int64_t Pacer::Release(int64_t nowUs) {
  Refill(nowUs);
  while (!waiting_.empty() && (bytesPerSecond_ == 0 || tokens_ >= 0)) {
    std::vector<uint8_t> packet = std::move(waiting_.front());
    waiting_.pop_front();
    queuedBytes_ -= packet.size();
    tokens_ -= static_cast<double>(packet.size());
    send_(packet);
  }
  if (waiting_.empty()) return -1;
  // The bucket is in debt: the next packet leaves once it is paid.
  return std::max<int64_t>(
      1, static_cast<int64_t>(-tokens_ * 1e6 / static_cast<double>(bytesPerSecond_)) + 1);
}

void Pacer::Clear() {
  waiting_.clear();
  queuedBytes_ = 0;
}

}  // namespace rtc::detail

#pragma once
// Spreads an association's packets over its round trip instead of letting a whole window leave
// at once. usrsctp sends whatever the congestion window allows the moment an acknowledgement or
// a send lets it; on a long path that is a window's worth of packets back to back, which
// overflows the queue of a slow link in front of the browser or the browser's own 128 KiB UDP
// receive buffer, and each loss halves the window. The pacer lets packets leave at a multiple of
// the path's rate (window ÷ smoothed round trip), with a small burst allowance, and keeps the
// rest in order until their time. Short paths (a round trip below `kPacedFromMs`) are not paced:
// there the acknowledgements come back faster than any timer could release packets.
// Loop thread only; the owner drives the timer.
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace rtc::detail {

class Pacer {
 public:
  // Round trips below this are not paced.
  static constexpr uint32_t kPacedFromMs = 4;
  // Packets leave at this multiple of window ÷ round trip, in tenths. While the window still
  // doubles every round trip (slow start, and again after a timeout) the pacer must let twice
  // the last round trip's worth through, or it would be the limit. Once it grows by less, a
  // lower gain keeps each round trip's bursts from overrunning a slow link's queue: on a 2.5 MB/s
  // link with a 100-frame queue one browser got 77-83 % of the link at 1.3 against 61-64 % at 2,
  // with fewer fast retransmits.
  static constexpr uint32_t kGrowingGainTenths = 20;
  static constexpr uint32_t kSteadyGainTenths = 13;
  // Grown by at least half in a round trip: still doubling.
  static constexpr uint32_t kGrowingPercent = 150;
  // What may leave back to back: a few packets, or 2 ms at the current rate if that is more.
  static constexpr size_t kBurstPackets = 4;
  static constexpr int64_t kBurstUs = 2000;
  static constexpr size_t kPacketBytes = 1200;

  explicit Pacer(std::function<void(std::span<const uint8_t>)> send) : send_(std::move(send)) {}

  // The path as the association sees it; a window or round trip of 0 turns pacing off.
  void SetPath(uint32_t cwndBytes, uint32_t srttMs, int64_t nowUs);
  // One packet: leaves now, or waits behind those already waiting.
  void Offer(std::span<const uint8_t> packet, int64_t nowUs);
  // Sends every packet whose time has come. Returns the microseconds until the next one may
  // leave, or -1 when none waits.
  int64_t Release(int64_t nowUs);
  // Bytes waiting.
  size_t Queued() const { return queuedBytes_; }
  bool Paced() const { return bytesPerSecond_ > 0; }
  // Whether the window was last seen doubling (the higher gain applies).
  bool Growing() const { return growing_; }
  uint64_t BytesPerSecond() const { return bytesPerSecond_; }
  void Clear();

 private:
  void Refill(int64_t nowUs);
  size_t BurstBytes() const;

  std::function<void(std::span<const uint8_t>)> send_;
  uint64_t bytesPerSecond_ = 0;  // 0: not paced
  double tokens_ = 0;            // bytes that may leave now
  int64_t refilledUs_ = 0;
  // The window at the start of the round trip being watched, and when that was.
  uint32_t markCwnd_ = 0;
  int64_t markUs_ = 0;
  bool growing_ = true;
  std::deque<std::vector<uint8_t>> waiting_;
  size_t queuedBytes_ = 0;
};

}  // namespace rtc::detail

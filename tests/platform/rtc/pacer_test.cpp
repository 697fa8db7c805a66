// The pacer between an association and DTLS: what leaves at once, what waits, and how fast the
// waiting packets go.
#include "platform/rtc/pacer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using rtc::detail::Pacer;

struct Sent {
  int64_t atUs;
  uint8_t tag;
  size_t size;
};

// A pacer whose clock the test moves; every packet carries a tag byte to check the order.
struct Fixture {
  int64_t now = 0;
  std::vector<Sent> sent;
  Pacer pacer{[this](std::span<const uint8_t> p) { sent.push_back({now, p[0], p.size()}); }};

  void Offer(uint8_t tag, size_t size = 1000) {
    std::vector<uint8_t> p(size, tag);
    pacer.Offer(p, now);
  }
  // Runs the timer the way the connection does until nothing waits; returns when the last left.
  int64_t RunTimer() {
    for (int64_t next = pacer.Release(now); next >= 0; next = pacer.Release(now)) now += next;
    return now;
  }
};

TEST(Pacer, ShortOrUnknownPathsPassStraightThrough) {
  for (auto [cwnd, srtt] : {std::pair<uint32_t, uint32_t>{0, 0},
                            {100000, 0},
                            {100000, 1},
                            {0, 100},
                            {100000, Pacer::kPacedFromMs - 1}}) {
    Fixture f;
    f.pacer.SetPath(cwnd, srtt, 0);
    for (uint8_t i = 0; i < 50; ++i) f.Offer(i);
    EXPECT_EQ(f.sent.size(), 50u) << cwnd << " " << srtt;
    EXPECT_EQ(f.pacer.Queued(), 0u);
    EXPECT_EQ(f.pacer.Release(0), -1);
  }
}

TEST(Pacer, AWindowLeavesSpreadAtTwiceWindowPerRoundTrip) {
  Fixture f;
  // 100,000 bytes per 100 ms round trip: paced at 2 MB/s, so a window offered at once takes
  // about 50 ms (less the burst that leaves at once), not 0.
  f.pacer.SetPath(100000, 100, 0);
  EXPECT_EQ(f.pacer.BytesPerSecond(), 2000000u);
  for (int i = 0; i < 100; ++i) f.Offer(static_cast<uint8_t>(i));
  const size_t atOnce = f.sent.size();
  EXPECT_GE(atOnce, Pacer::kBurstPackets);
  EXPECT_LE(atOnce, Pacer::kBurstPackets + 2);
  EXPECT_EQ(f.pacer.Queued(), (100 - atOnce) * 1000);
  int64_t last = f.RunTimer();
  ASSERT_EQ(f.sent.size(), 100u);
  EXPECT_GE(last, 45000);
  EXPECT_LE(last, 50000);
  for (size_t i = 0; i < f.sent.size(); ++i) EXPECT_EQ(f.sent[i].tag, i) << "out of order";
  // No 2 ms anywhere carries more than the rate allows plus the burst.
  for (size_t i = 0; i < f.sent.size(); ++i) {
    size_t bytes = 0;
    for (size_t j = i; j < f.sent.size() && f.sent[j].atUs < f.sent[i].atUs + 2000; ++j)
      bytes += f.sent[j].size;
    EXPECT_LE(bytes, 4000 + Pacer::kBurstPackets * Pacer::kPacketBytes + 1000);
  }
}

// The gain follows the window's growth over each round trip: twice window ÷ round trip while
// it doubles, less once it grows by a packet or two a round trip, and twice again after a
// collapse, once it doubles from there.
TEST(Pacer, GainFollowsHowFastTheWindowGrows) {
  struct Case {
    const char* what;
    std::vector<uint32_t> windows;  // one per 100 ms round trip, read every 25 ms
    bool growing;
  };
  const std::vector<Case> cases = {
      {"slow start", {10000, 20000, 40000, 80000}, true},
      {"congestion avoidance", {10000, 20000, 40000, 41200, 42400, 43600}, false},
      {"halved after a loss, then linear", {80000, 40000, 41200, 42400}, false},
      {"collapsed by a timeout, then doubling", {80000, 81200, 1200, 2400, 4800}, true},
      {"flat: the sender has less to send than the window", {30000, 30000, 30000}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    int64_t now = 0;
    for (uint32_t w : c.windows) {
      for (int i = 0; i < 4; ++i, now += 25000) f.pacer.SetPath(w, 100, now);
    }
    EXPECT_EQ(f.pacer.Growing(), c.growing) << c.what;
    const uint64_t w = c.windows.back();
    EXPECT_EQ(
        f.pacer.BytesPerSecond(),
        w * 1000 * (c.growing ? Pacer::kGrowingGainTenths : Pacer::kSteadyGainTenths) / 10 / 100)
        << c.what;
  }
}

TEST(Pacer, WaitingPacketsKeepTheirPlaceWhenPacingEnds) {
  Fixture f;
  f.pacer.SetPath(20000, 50, 0);
  for (uint8_t i = 0; i < 20; ++i) f.Offer(i);
  ASSERT_GT(f.pacer.Queued(), 0u);
  // The round trip falls below the paced range: a new packet still goes behind the waiting
  // ones, and the next release lets them all go.
  f.pacer.SetPath(20000, 1, 0);
  f.Offer(20);
  EXPECT_LT(f.sent.size(), 21u);
  EXPECT_EQ(f.pacer.Release(0), -1);
  ASSERT_EQ(f.sent.size(), 21u);
  for (size_t i = 0; i < f.sent.size(); ++i) EXPECT_EQ(f.sent[i].tag, i);
}

TEST(Pacer, APacketLargerThanTheBurstStillLeaves) {
  Fixture f;
  f.pacer.SetPath(4000, 100, 0);  // 80 KB/s
  f.Offer(1, 8000);
  f.Offer(2, 8000);
  EXPECT_EQ(f.sent.size(), 1u);
  f.RunTimer();
  ASSERT_EQ(f.sent.size(), 2u);
  // The first one took the burst allowance and 3,200 bytes more: paid at 80 KB/s in 40 ms.
  EXPECT_GE(f.sent[1].atUs, 40000);
  EXPECT_LE(f.sent[1].atUs, 41000);
}

TEST(Pacer, ClearDropsWhatWaits) {
  Fixture f;
  f.pacer.SetPath(20000, 50, 0);
  for (uint8_t i = 0; i < 20; ++i) f.Offer(i);
  f.pacer.Clear();
  EXPECT_EQ(f.pacer.Queued(), 0u);
  EXPECT_EQ(f.pacer.Release(1000000), -1);
}

}  // namespace

#pragma once
// What a failure of the ICE component means once the connection was up. libnice's consent
// freshness sends one unrepeated check every 4-6 s and fails the component 10 s after the last
// answer, so on a lossy path one or two lost checks fail a pair that is carrying data fine.
// When the peer is the controlling side its next check makes libnice take the pair back within
// milliseconds, though it goes on refusing to send on it until the pair is selected again; when
// we are, libnice stays failed and sends nothing more. So a failure after
// connecting is held, not reported: if nothing came from the peer during a grace it becomes
// "disconnected" (a browser's: no traffic for seconds while checks fail); if something did, the
// transport selects the pair again itself. A series of failures with no answer between them
// ends in "disconnected" at a limit, whatever the peer sends: RFC 7675's 30 s without an
// answer. Time comes in as arguments; loop thread only.
#include <chrono>

namespace rtc::detail {

class ConsentHold {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a failed agent may take to take its pair back by itself.
  static constexpr std::chrono::milliseconds kGrace{5000};
  // How long a series of failures lasts at most: with the agent's 10 s before the first one,
  // RFC 7675's 30 s without an answer.
  static constexpr std::chrono::milliseconds kLimit{20000};

  enum class Verdict { None, TakeBack, Lost };

  // The agent failed at `now`: a grace starts, ending kGrace later. Nothing new while holding.
  void OnAgentFailed(Clock::time_point now) {
    if (holding_) return;
    holding_ = true;
    heard_ = false;
    if (!inSeries_) {
      inSeries_ = true;
      seriesStart_ = now;
    }
  }
  // The agent took the pair back on an answer: the series is over.
  void OnAgentConnected() {
    holding_ = false;
    inSeries_ = false;
  }
  // A datagram came from the peer.
  void OnPeerTraffic() {
    if (holding_) heard_ = true;
  }
  bool Holding() const { return holding_; }
  // Within a series: failed, and no answer since.
  bool InSeries() const { return inSeries_; }
  // At the end of a grace: None when nothing is held any more, TakeBack when the peer sent
  // something during it (the series goes on until an answer comes), Lost when it did not or
  // the series has lasted kLimit.
  Verdict OnGraceEnd(Clock::time_point now) {
    if (!holding_) return Verdict::None;
    holding_ = false;
    if (!heard_ || now - seriesStart_ >= kLimit) return Verdict::Lost;
    return Verdict::TakeBack;
  }

 private:
  bool holding_ = false;
  bool heard_ = false;
  // A flag and a plain time rather than an optional: GCC 12 for 32-bit ARM warns that an
  // optional time point may be read uninitialised where it cannot be.
  bool inSeries_ = false;
  Clock::time_point seriesStart_{};
};

}  // namespace rtc::detail

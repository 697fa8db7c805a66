#pragma once
// What a failure of the ICE component means once the connection was up. libnice's consent
// freshness sends one unrepeated check every 4-6 s and fails the component 10 s after the last
// answer, so on a lossy path one or two lost checks fail a pair that is carrying data fine; the
// peer's next check (a browser sends one every second or two) makes the agent take the pair
// back within milliseconds. So a failure after connecting is held, not reported: it becomes
// "disconnected" only if the agent has not taken the pair back within a grace and nothing came
// from the peer during it (a browser's "disconnected": no traffic for seconds while checks
// fail), and at the latest after a limit, whatever came. Time comes in as arguments; loop thread
// only.
#include <chrono>
#include <optional>

namespace rtc::detail {

class ConsentHold {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a failed agent may take to take its pair back.
  static constexpr std::chrono::milliseconds kGrace{5000};
  // How long a failure is held at most while the peer still sends: with the agent's 10 s this
  // is RFC 7675's 30 s without an answer.
  static constexpr std::chrono::milliseconds kLimit{20000};

  enum class Verdict { Hold, Lost };

  // The agent failed at `now`: the first grace ends kGrace later. Nothing new while holding.
  void OnAgentFailed(Clock::time_point now) {
    if (since_) return;
    since_ = now;
    heard_ = false;
  }
  // The agent took the pair back.
  void OnAgentConnected() { since_.reset(); }
  // A datagram came from the peer.
  void OnPeerTraffic() {
    if (since_) heard_ = true;
  }
  bool Holding() const { return since_.has_value(); }
  // At the end of a grace, while holding: Hold for another grace, or Lost.
  Verdict OnGraceEnd(Clock::time_point now) {
    if (!since_) return Verdict::Hold;
    if (!heard_ || now - *since_ >= kLimit) return Verdict::Lost;
    heard_ = false;
    return Verdict::Hold;
  }

 private:
  std::optional<Clock::time_point> since_;
  bool heard_ = false;
};

}  // namespace rtc::detail

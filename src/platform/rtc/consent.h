#pragma once
// Consent freshness on the selected pair (RFC 7675), kept by the ICE transport itself: libnice's
// own gives up about 10 s after the last answer with a single unrepeated check every 4-6 s, so
// on a lossy path one or two lost checks ended a connection that was carrying data fine. Here an
// unanswered check is repeated every second, and consent is lost only once nothing has answered
// for 10 s: a browser's "disconnected" (several checks in a row unanswered), not one lost packet.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stun/message.h"

namespace rtc::detail {

// When to check and when consent is gone. Time comes in as arguments; loop thread only.
class ConsentFreshness {
 public:
  using Clock = std::chrono::steady_clock;
  // Between checks while they are answered (RFC 7675: 5 s, randomized by ±20 %; the caller draws).
  static constexpr std::chrono::milliseconds kInterval{5000};
  // A check unanswered this long is followed by the next one.
  static constexpr std::chrono::milliseconds kRetry{1000};
  // Without an answer for this long consent is lost (RFC 7675's 30 s is the upper bound).
  static constexpr std::chrono::milliseconds kLost{10000};

  // Consent as given at `now` by the connectivity check that selected the pair; the first check
  // leaves `firstCheck` later.
  ConsentFreshness(Clock::time_point now, std::chrono::milliseconds firstCheck)
      : lastAnswer_(now), nextCheck_(now + firstCheck) {}

  // Whether a check is due at `now`.
  bool CheckDue(Clock::time_point now) const { return now >= nextCheck_; }
  // A check left at `now`; once answered the next one leaves `interval` after it, else kRetry.
  void OnCheckSent(Clock::time_point now, std::chrono::milliseconds interval);
  void OnAnswer(Clock::time_point now);
  bool Lost(Clock::time_point now) const { return now - lastAnswer_ >= kLost; }
  // When something is next due: a check or the loss of consent.
  Clock::time_point NextEvent() const { return std::min(nextCheck_, lastAnswer_ + kLost); }

 private:
  Clock::time_point lastAnswer_;
  Clock::time_point nextCheck_;
  Clock::time_point lastSent_{};
  std::chrono::milliseconds interval_{kInterval};
  bool awaiting_ = false;
};

// RFC 7675's randomized interval: kInterval times a factor drawn from [0.8, 1.2].
std::chrono::milliseconds RandomizedConsentInterval();

struct ConsentRequest {
  stun::TransactionId id;
  std::vector<uint8_t> bytes;
};

// A Binding request for the selected pair (RFC 8445 section 7.1.1): USERNAME "remote:local",
// PRIORITY, our role with `tieBreaker`, MESSAGE-INTEGRITY keyed with the remote password and
// FINGERPRINT.
ConsentRequest MakeConsentRequest(std::string_view remoteUfrag, std::string_view localUfrag,
                                  std::string_view remotePwd, uint32_t priority, bool controlling,
                                  uint64_t tieBreaker);

// `m` encoded with MESSAGE-INTEGRITY keyed with `key` and FINGERPRINT appended (RFC 5389
// sections 15.4 and 15.5).
std::vector<uint8_t> EncodeSigned(const stun::Message& m, std::string_view key);

// The transaction id of `datagram` when it is a Binding success response whose
// MESSAGE-INTEGRITY checks with `remotePwd` (and FINGERPRINT, when present); nothing otherwise.
std::optional<stun::TransactionId> ConsentAnswer(std::span<const uint8_t> datagram,
                                                 std::string_view remotePwd);

// Whether a datagram on the pair is STUN rather than DTLS (RFC 7983: first byte 0-3).
inline bool IsStunDatagram(std::span<const uint8_t> d) {
  return d.size() >= stun::kHeaderSize && d[0] <= 3;
}

}  // namespace rtc::detail

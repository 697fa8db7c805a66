// Consent freshness on the selected pair: when checks leave, when consent is lost, and which
// answers count.
#include "platform/rtc/consent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/stun/message.h"

namespace {

using namespace std::chrono_literals;
using rtc::detail::ConsentFreshness;

// A path, second by second: the answer to each check leaves (true) or is lost (false); a dead
// peer is every answer lost from some point on.
struct LossCase {
  const char* name;
  std::vector<bool> answered;  // per check sent, in order; past the end: lost
  int seconds;                 // how long the path is followed
  bool lost;                   // consent lost within those seconds
  int lostAfterAtMost;         // seconds after the last answer, when lost
};

std::vector<bool> Alternating(size_t n) {
  std::vector<bool> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i % 2 == 0;
  return v;
}

TEST(Consent, LossOfSomeChecksKeepsConsentOnlySilenceEndsIt) {
  const LossCase cases[] = {
      {"every check answered", std::vector<bool>(40, true), 120, false, 0},
      {"every other check lost", Alternating(60), 100, false, 0},
      // What libnice gave up on: one or two checks in a row unanswered.
      {"two in a row lost",
       {true, true, false, false, true, true, true, true, true, true, true,
        true, true, true,  true,  true, true, true, true, true, true, true},
       80,
       false,
       0},
      {"four in a row lost",
       {true, false, false, false, false, true, true, true, true, true, true,
        true, true,  true,  true,  true,  true, true, true, true, true},
       80,
       false,
       0},
      {"peer gone from the start", {}, 60, true, 10},
      {"peer gone after three answers", {true, true, true}, 80, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = ConsentFreshness::Clock::time_point{} + 1000s;
    ConsentFreshness consent(start, ConsentFreshness::kInterval);
    auto lastAnswer = start;
    size_t sent = 0;
    std::vector<ConsentFreshness::Clock::time_point> answersDue;
    std::optional<ConsentFreshness::Clock::time_point> lostAt;
    // 100 ms steps, a 100 ms round trip: an answer arrives one step after its check.
    for (auto now = start; now < start + std::chrono::seconds(c.seconds); now += 100ms) {
      for (auto it = answersDue.begin(); it != answersDue.end();) {
        if (*it <= now) {
          consent.OnAnswer(now);
          lastAnswer = now;
          it = answersDue.erase(it);
        } else {
          ++it;
        }
      }
      if (consent.Lost(now)) {
        lostAt = now;
        break;
      }
      if (consent.CheckDue(now)) {
        consent.OnCheckSent(now, ConsentFreshness::kInterval);
        if (sent < c.answered.size() && c.answered[sent]) answersDue.push_back(now + 100ms);
        ++sent;
      }
      EXPECT_GT(consent.NextEvent(), now);
    }
    EXPECT_EQ(lostAt.has_value(), c.lost);
    if (lostAt) {
      EXPECT_LE(*lostAt - lastAnswer, std::chrono::seconds(c.lostAfterAtMost) + 100ms);
      EXPECT_GE(*lostAt - lastAnswer, ConsentFreshness::kLost);
      // Several checks went unanswered before consent was given up.
      EXPECT_GE(sent - std::min(sent, c.answered.size()), 5u);
    }
  }
}

TEST(Consent, ChecksLeaveAtTheIntervalWhileAnsweredAndEverySecondWhileNot) {
  const auto t0 = ConsentFreshness::Clock::time_point{} + 1000s;
  ConsentFreshness consent(t0, 4500ms);
  EXPECT_FALSE(consent.CheckDue(t0 + 4400ms));
  EXPECT_TRUE(consent.CheckDue(t0 + 4500ms));
  consent.OnCheckSent(t0 + 4500ms, 5500ms);
  EXPECT_EQ(consent.NextEvent(), t0 + 5500ms);  // unanswered so far: again in a second
  consent.OnAnswer(t0 + 4600ms);
  EXPECT_EQ(consent.NextEvent(), t0 + 10000ms);  // answered: the interval drawn for it
  consent.OnCheckSent(t0 + 10000ms, 5000ms);
  // No answer: a check a second until 10 s after the last answer, then consent is lost.
  EXPECT_EQ(consent.NextEvent(), t0 + 11000ms);
  for (auto t = t0 + 11000ms; t < t0 + 14600ms; t += 1000ms) {
    EXPECT_TRUE(consent.CheckDue(t));
    consent.OnCheckSent(t, 5000ms);
  }
  EXPECT_EQ(consent.NextEvent(), t0 + 14600ms);
  EXPECT_FALSE(consent.Lost(t0 + 14599ms));
  EXPECT_TRUE(consent.Lost(t0 + 14600ms));
  // A late answer to an earlier check still counts.
  consent.OnAnswer(t0 + 14500ms);
  EXPECT_FALSE(consent.Lost(t0 + 14600ms));
}

TEST(Consent, RandomizedIntervalStaysWithinTwentyPercent) {
  for (int i = 0; i < 200; ++i) {
    auto d = rtc::detail::RandomizedConsentInterval();
    EXPECT_GE(d, 4000ms);
    EXPECT_LE(d, 6000ms);
  }
}

std::vector<uint8_t> SignedAnswer(const stun::TransactionId& id, const std::string& key) {
  stun::Message m;
  m.cls = stun::Class::SuccessResponse;
  m.transactionId = id;
  m.Add(0x0020, {0x00, 0x01, 0x21, 0x12, 0x5e, 0x12, 0xa4, 0x43});  // XOR-MAPPED-ADDRESS
  return rtc::detail::EncodeSigned(m, key);
}

TEST(Consent, OnlyAuthenticAnswersCount) {
  const std::string pwd = "remote-password-22chars";
  auto request = rtc::detail::MakeConsentRequest("rem1", "loc1", pwd, 0x6e7f1eff, true, 42);
  auto good = SignedAnswer(request.id, pwd);
  auto id = rtc::detail::ConsentAnswer(good, pwd);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, request.id);

  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Bad> bad;
  bad.push_back({"another key", SignedAnswer(request.id, "some-other-password")});
  bad.push_back({"the request itself", request.bytes});
  auto flipped = good;
  flipped[24] ^= 1;  // inside the covered attributes
  bad.push_back({"an altered byte", flipped});
  auto badFingerprint = good;
  badFingerprint.back() ^= 1;
  bad.push_back({"a wrong fingerprint", badFingerprint});
  bad.push_back({"cut short", std::vector<uint8_t>(good.begin(), good.end() - 8)});
  bad.push_back({"the header alone", std::vector<uint8_t>(good.begin(), good.begin() + 20)});
  stun::Message unsigned_;
  unsigned_.cls = stun::Class::SuccessResponse;
  unsigned_.transactionId = request.id;
  bad.push_back({"no integrity", unsigned_.Encode()});
  auto longer = good;
  longer.insert(longer.end(), {0, 0, 0, 0});
  bad.push_back({"trailing bytes", longer});
  for (const auto& b : bad) EXPECT_FALSE(rtc::detail::ConsentAnswer(b.bytes, pwd)) << b.name;
}

TEST(Consent, RequestCarriesWhatAnIceAgentChecks) {
  auto r = rtc::detail::MakeConsentRequest("rem1", "loc1", "pwd", 0x6e7f1eff, false, 7);
  ASSERT_TRUE(rtc::detail::IsStunDatagram(r.bytes));
  auto m = stun::Decode(r.bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cls, stun::Class::Request);
  EXPECT_EQ(m->transactionId, r.id);
  const auto* user = m->Find(0x0006);
  ASSERT_TRUE(user);
  EXPECT_EQ(std::string(user->value.begin(), user->value.end()), "rem1:loc1");
  ASSERT_TRUE(m->Find(0x0024));
  EXPECT_EQ(m->Find(0x0024)->value, (std::vector<uint8_t>{0x6e, 0x7f, 0x1e, 0xff}));
  EXPECT_TRUE(m->Find(0x8029));   // ICE-CONTROLLED
  EXPECT_FALSE(m->Find(0x802A));  // not ICE-CONTROLLING
  // MESSAGE-INTEGRITY, then FINGERPRINT last.
  ASSERT_GE(m->attributes.size(), 2u);
  EXPECT_EQ(m->attributes[m->attributes.size() - 2].type, 0x0008);
  EXPECT_EQ(m->attributes.back().type, 0x8028);
  // Two requests never share a transaction id.
  EXPECT_NE(rtc::detail::MakeConsentRequest("a", "b", "c", 1, true, 1).id,
            rtc::detail::MakeConsentRequest("a", "b", "c", 1, true, 1).id);
  const std::vector<uint8_t> dtls = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0,  0,    0,    0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(rtc::detail::IsStunDatagram(dtls));
}

}  // namespace

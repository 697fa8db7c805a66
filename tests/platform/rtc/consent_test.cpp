// What a failure of the ICE agent after connecting becomes: nothing when the agent takes its pair
// back, "disconnected" when the peer has gone quiet, and at the latest at the limit.
#include "platform/rtc/consent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rtc::detail::ConsentHold;

// One event per step of a script; each step is at `at` seconds after the agent failed.
enum class Event { Failed, Connected, Traffic, GraceEnd };
struct Step {
  double at;
  Event event;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
  bool lost;      // some grace end said Lost
  double lostAt;  // when, if so
  bool holding;   // still holding after the last step (if not lost)
};

TEST(ConsentHold, FailureBecomesDisconnectedOnlyWhenThePeerIsQuiet) {
  using E = Event;
  const Case cases[] = {
      // What lossy paths did: a lost check or two, and the peer's next check gives the pair back.
      {"taken back within the grace",
       {{0, E::Failed}, {1.7, E::Connected}, {5, E::GraceEnd}},
       false,
       0,
       false},
      {"taken back twice",
       {{0, E::Failed}, {0.1, E::Connected}, {30, E::Failed}, {31, E::Connected}},
       false,
       0,
       false},
      // A dead peer: nothing at all comes during the grace.
      {"silent peer", {{0, E::Failed}, {5, E::GraceEnd}}, true, 5, false},
      {"traffic before the failure does not count",
       {{-1, E::Traffic}, {0, E::Failed}, {5, E::GraceEnd}},
       true,
       5,
       false},
      // The peer still sends (data, acknowledgements): hold on, grace after grace.
      {"peer still sending",
       {{0, E::Failed}, {2, E::Traffic}, {5, E::GraceEnd}, {7, E::Traffic}, {10, E::GraceEnd}},
       false,
       0,
       true},
      {"peer goes quiet during the hold",
       {{0, E::Failed}, {2, E::Traffic}, {5, E::GraceEnd}, {10, E::GraceEnd}},
       true,
       10,
       false},
      // ... but no longer than the limit (RFC 7675's 30 s with the agent's 10 s before it).
      {"limit",
       {{0, E::Failed},
        {1, E::Traffic},
        {5, E::GraceEnd},
        {6, E::Traffic},
        {10, E::GraceEnd},
        {11, E::Traffic},
        {15, E::GraceEnd},
        {16, E::Traffic},
        {20, E::GraceEnd}},
       true,
       20,
       false},
      // A second failure while holding keeps the first one's start.
      {"failure repeated while holding",
       {{0, E::Failed}, {1, E::Traffic}, {5, E::GraceEnd}, {8, E::Failed}, {10, E::GraceEnd}},
       true,
       10,
       false},
      {"grace end after recovery",
       {{0, E::Failed}, {1, E::Connected}, {5, E::GraceEnd}},
       false,
       0,
       false},
  };
  const auto t0 = ConsentHold::Clock::time_point{} + 1000s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsentHold hold;
    EXPECT_FALSE(hold.Holding());
    std::optional<double> lostAt;
    for (const auto& s : c.steps) {
      const auto now = t0 + std::chrono::milliseconds(static_cast<long long>(s.at * 1000));
      switch (s.event) {
        case Event::Failed: hold.OnAgentFailed(now); break;
        case Event::Connected: hold.OnAgentConnected(); break;
        case Event::Traffic: hold.OnPeerTraffic(); break;
        case Event::GraceEnd:
          if (hold.OnGraceEnd(now) == ConsentHold::Verdict::Lost && !lostAt) lostAt = s.at;
          break;
      }
    }
    EXPECT_EQ(lostAt.has_value(), c.lost);
    if (lostAt) EXPECT_DOUBLE_EQ(*lostAt, c.lostAt);
    if (!c.lost) EXPECT_EQ(hold.Holding(), c.holding);
  }
}

}  // namespace

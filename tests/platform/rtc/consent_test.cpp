// What a failure of the ICE agent after connecting becomes: nothing when the agent takes its pair
// back, the pair selected again while the peer still sends, "disconnected" when the peer has gone
// quiet, and at the latest at the limit.
#include "platform/rtc/consent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtc/ice_transport.h"

namespace {

using namespace std::chrono_literals;
using rtc::detail::ConsentHold;

// One event per step of a script; each step is at `at` seconds after the agent failed.
enum class Event { Failed, Connected, Traffic, GraceEnd };
struct Step {
  double at;
  Event event;
};
using Verdict = ConsentHold::Verdict;
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Verdict> verdicts;  // of the grace ends, in order
  bool inSeries;                  // after the last step
};

TEST(ConsentHold, FailureBecomesDisconnectedOnlyWhenThePeerIsQuiet) {
  using E = Event;
  using V = Verdict;
  const Case cases[] = {
      // What lossy paths did: a lost check or two, and the peer's next check gives the pair back.
      {"taken back by the agent within the grace",
       {{0, E::Failed}, {1.7, E::Connected}, {5, E::GraceEnd}},
       {V::None},
       false},
      {"taken back twice",
       {{0, E::Failed}, {0.1, E::Connected}, {30, E::Failed}, {31, E::Connected}},
       {},
       false},
      // A dead peer: nothing at all comes during the grace.
      {"silent peer", {{0, E::Failed}, {5, E::GraceEnd}}, {V::Lost}, true},
      {"traffic before the failure does not count",
       {{-1, E::Traffic}, {0, E::Failed}, {5, E::GraceEnd}},
       {V::Lost},
       true},
      // The peer still sends (data, acknowledgements) but the agent stays failed: we select the
      // pair again; an answer after that ends the series.
      {"peer still sending",
       {{0, E::Failed}, {2, E::Traffic}, {5, E::GraceEnd}},
       {V::TakeBack},
       true},
      {"answered after our take-back",
       {{0, E::Failed}, {2, E::Traffic}, {5, E::GraceEnd}, {7, E::Connected}},
       {V::TakeBack},
       false},
      {"peer goes quiet after our take-back",
       {{0, E::Failed}, {2, E::Traffic}, {5, E::GraceEnd}, {6, E::Failed}, {11, E::GraceEnd}},
       {V::TakeBack, V::Lost},
       true},
      // No answer for the whole series: lost at the limit, whatever the peer sends.
      {"limit",
       {{0, E::Failed},
        {1, E::Traffic},
        {5, E::GraceEnd},
        {5.1, E::Failed},
        {6, E::Traffic},
        {10.1, E::GraceEnd},
        {10.2, E::Failed},
        {11, E::Traffic},
        {15.2, E::GraceEnd},
        {15.3, E::Failed},
        {16, E::Traffic},
        {20.3, E::GraceEnd}},
       {V::TakeBack, V::TakeBack, V::TakeBack, V::Lost},
       true},
      // A second failure while holding changes nothing.
      {"failure repeated while holding",
       {{0, E::Failed}, {1, E::Traffic}, {3, E::Failed}, {5, E::GraceEnd}},
       {V::TakeBack},
       true},
  };
  const auto t0 = ConsentHold::Clock::time_point{} + 1000s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsentHold hold;
    EXPECT_FALSE(hold.Holding());
    std::vector<Verdict> verdicts;
    for (const auto& s : c.steps) {
      const auto now = t0 + std::chrono::milliseconds(static_cast<long long>(s.at * 1000));
      switch (s.event) {
        case Event::Failed: hold.OnAgentFailed(now); break;
        case Event::Connected: hold.OnAgentConnected(); break;
        case Event::Traffic: hold.OnPeerTraffic(); break;
        case Event::GraceEnd: verdicts.push_back(hold.OnGraceEnd(now)); break;
      }
    }
    EXPECT_EQ(verdicts, c.verdicts);
    EXPECT_EQ(hold.InSeries(), c.inSeries);
    EXPECT_FALSE(hold.Holding());
  }
}

// The transport itself, fed libnice's component states by hand (no agent, no peer: the handle
// is nobody's, so its own grace timer finds nothing and the test ends each grace itself).
struct FedTransport {
  using State = rtc::detail::IceTransport::State;
  std::vector<State> reported;
  std::unique_ptr<rtc::detail::IceTransport> ice;

  FedTransport() {
    rtc::detail::IceTransport::Events events{
        .receive = [](std::span<const uint8_t>) {},
        .state = [this](State s) { reported.push_back(s); },
        .gathered = [] {},
    };
    auto r = rtc::detail::IceTransport::Create(~uintptr_t{0}, std::nullopt, {"127.0.0.1"},
                                               std::move(events));
    EXPECT_TRUE(r.ok());
    ice = std::move(r.value);
  }
  size_t Failures() const { return std::count(reported.begin(), reported.end(), State::Failed); }
};

TEST(ConsentHold, TransportReportsFailureOnlyWhenTheHoldEndsInLoss) {
  const std::vector<uint8_t> datagram(40, 23);  // a DTLS record's first byte
  {
    SCOPED_TRACE("never connected: at once");
    FedTransport t;
    t.ice->OnState(NICE_COMPONENT_STATE_FAILED);
    EXPECT_EQ(t.Failures(), 1u);
  }
  {
    SCOPED_TRACE("taken back: nothing, and no second connected state either");
    FedTransport t;
    t.ice->OnState(NICE_COMPONENT_STATE_READY);
    ASSERT_EQ(t.reported, std::vector<FedTransport::State>{FedTransport::State::Connected});
    t.ice->OnState(NICE_COMPONENT_STATE_FAILED);
    EXPECT_EQ(t.Failures(), 0u);
    t.ice->OnState(NICE_COMPONENT_STATE_CONNECTING);
    t.ice->OnState(NICE_COMPONENT_STATE_READY);
    t.ice->OnGraceEnd();
    EXPECT_EQ(t.reported, std::vector<FedTransport::State>{FedTransport::State::Connected});
    EXPECT_TRUE(t.ice->Connected());
  }
  {
    SCOPED_TRACE("silent peer: lost at the grace's end, once, for good");
    FedTransport t;
    t.ice->OnState(NICE_COMPONENT_STATE_READY);
    t.ice->OnState(NICE_COMPONENT_STATE_FAILED);
    t.ice->OnGraceEnd();
    EXPECT_EQ(t.Failures(), 1u);
    t.ice->OnState(NICE_COMPONENT_STATE_READY);
    t.ice->OnState(NICE_COMPONENT_STATE_FAILED);
    t.ice->OnGraceEnd();
    EXPECT_EQ(t.reported.size(), 2u);  // connected, failed: nothing after the failure
  }
  {
    SCOPED_TRACE("peer still sending: the pair is selected again, and without one it fails");
    FedTransport t;
    t.ice->OnState(NICE_COMPONENT_STATE_READY);
    t.ice->OnState(NICE_COMPONENT_STATE_FAILED);
    t.ice->OnReceive(datagram);
    t.ice->OnGraceEnd();
    EXPECT_EQ(t.Failures(), 1u);
  }
}

}  // namespace

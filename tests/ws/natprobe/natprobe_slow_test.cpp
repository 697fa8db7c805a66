// Probe runs that wait out the 3-second response time-out: kept in their own executable so
// that they run beside the quick tests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "base/timescale.h"
#include "platform/stun/attributes.h"
#include "probe_fixture.h"
#include "ws/natprobe/natprobe.h"
#include "ws/natprobe/stun_server_conn.h"

namespace natprobe_test {
namespace {

// A different address pair from the one in natprobe_test.cpp, so that both executables can run at
// once without competing for ports.
constexpr const char* kIpA = "127.0.0.31";
constexpr const char* kIpB = "127.0.0.32";

using Clock = std::chrono::steady_clock;

// Gives a braced list a concrete type, which EXPECT_EQ could not deduce from the bare braces.
std::vector<std::string> Expect(std::initializer_list<std::string> v) {
  return v;
}

// Whole seconds waited, as the time-out counts them.
double Waited(Clock::time_point since) {
  // Dividing by the scaled time-out and multiplying by 3 cancels the slowdown factor: if 3 seconds
  // are stretched to 12, a real wait of 12 seconds reads as 3.
  return std::chrono::duration<double>(Clock::now() - since).count() /
         std::chrono::duration<double>(base::ScaledSeconds(3)).count() * 3;
}

// An address-dependent NAT drops only the answer to test II, which comes from the other address,
// and lets test III through: one time-out. An address-and-port-dependent one drops both: two
// time-outs.
TEST(NatProbeSlow, FilteringVerdictsAfterDroppedAnswers) {
  struct Case {
    Filtering filtering;
    std::string verdict;
    int timeouts;
  };
  const Case cases[] = {
      {Filtering::kAddressDependent, kFilterAD, 1},
      {Filtering::kAddressAndPortDependent, kFilterAPD, 2},
  };
  for (const auto& c : cases) {
    // Constructed before the resource snapshot, so the responder's own sockets and thread belong
    // to the baseline.
    ScriptedResponder server(kIpA, kIpB, NatServer(Mapping::kIndependent, c.filtering));
    ProcessResources before;
    LogCapture log;
    const auto start = Clock::now();
    natprobe::natProbe(server.Primary());
    const double waited = Waited(start);
    EXPECT_EQ(log.Verdicts(), Expect({kMapEI, c.verdict})) << log.Dump();
    EXPECT_EQ(
        log.CountMsg("[natprobe] Timed out waiting for response from server " + server.Primary()),
        c.timeouts);
    EXPECT_GE(waited, 3.0 * c.timeouts - 0.05);
    // The margin of 2 is below one time-out, so a single additional wait of 3 would fail here.
    EXPECT_LT(waited, 3.0 * c.timeouts + 2);
    // The responder records a request before its script decides on an answer, so the unanswered
    // tests are in this list too.
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 5u);  // mapping I, II; filtering I, II, III
    EXPECT_FALSE(reqs[2].change);
    EXPECT_EQ(reqs[3].change, stun::kChangeIp | stun::kChangePort);
    EXPECT_EQ(reqs[4].change, stun::kChangePort);
    EXPECT_EQ(reqs[4].endpoint, ScriptedResponder::kPrimary);
    before.Check();
  }
}

// Each series gives up after its unanswered test I, so a run makes two requests and waits 2 * 3 =
// 6 seconds. A retransmission would raise the request count, a third wait would pass the limit of
// 8.
TEST(NatProbeSlow, SilentServerWaitsOncePerSeries) {
  ScriptedResponder server(kIpA, kIpB,
                           [](const ScriptedResponder&, const Request&) { return Replies{}; });
  ProcessResources before;
  LogCapture log;
  const auto start = Clock::now();
  natprobe::natProbe("stun:" + server.Primary());
  const double waited = Waited(start);
  EXPECT_EQ(log.Verdicts(), Expect({kMapInconclusive, kFilterInconclusive}));
  EXPECT_TRUE(log.Has("warning", kMapInconclusive));
  EXPECT_TRUE(log.Has("warning", kFilterInconclusive));
  EXPECT_EQ(
      log.CountMsg("[natprobe] Timed out waiting for response from server " + server.Primary()), 2);
  EXPECT_EQ(server.Requests().size(), 2u) << "one attempt per request";
  EXPECT_GE(waited, 6.0 - 0.05);
  EXPECT_LT(waited, 8.0);
  before.Check();
}

TEST(NatProbeSlow, NoAnswerToMappingTestTwoEndsMappingInconclusive) {
  ScriptedResponder server(kIpA, kIpB, [](const ScriptedResponder& s, const Request& r) {
    // Only mapping test II reaches this endpoint. The filtering series sends everything to the
    // primary one, so its verdict is unaffected.
    if (r.endpoint == ScriptedResponder::kOtherIpPrimaryPort) return Replies{};
    const int from = ScriptedResponder::ChangedEndpoint(r);
    return Replies{{from, s.Answer(r, r.from, from).Encode()}};
  });
  ProcessResources before;
  LogCapture log;
  natprobe::natProbe(server.Primary());
  EXPECT_EQ(log.Verdicts(), Expect({kMapInconclusive, kFilterEI})) << log.Dump();
  EXPECT_EQ(log.CountMsg("[natprobe] Timed out waiting for response from server " +
                         server.Addr(ScriptedResponder::kOtherIpPrimaryPort).String()),
            1);
  before.Check();
}

TEST(NatProbeSlow, LateAnswerIsNotTakenForTheNextRequest) {
  // The first request of the socket is answered after its round trip gave up, the second one
  // a little later still: the second round trip must return its own answer, not the late one.
  auto seen = std::make_shared<int>(0);
  // With an unscaled time-out the late answer is due at 3.2 s and the second request's own at
  // about 3.4 s, so the late one arrives first, during the second wait.
  const auto late = base::ScaledSeconds(3) + std::chrono::milliseconds(200);
  ScriptedResponder server(kIpA, kIpB, [seen, late](const ScriptedResponder& s, const Request& r) {
    // Scripts run on the responder's thread alone, so the counter needs no lock. It sits behind a
    // pointer because the lambda's own captures are read-only.
    const bool first = (*seen)++ == 0;
    auto mapped = *stun::Address::Parse(first ? "198.51.100.1:1" : "198.51.100.2:2");
    return Replies{
        {0, s.Answer(r, mapped, 0).Encode(), first ? late : std::chrono::milliseconds(400)}};
  });
  ProcessResources before;
  {
    // The block destroys the connection before the resource check below, which would otherwise
    // count its socket and listener.
    LogCapture log;
    auto c = natprobe::connect(server.Primary());
    ASSERT_TRUE(c.ok());
    auto req = stun::BindingRequest();
    bool timedOut = false;
    auto first = c.value->roundTrip(req, c.value->RemoteAddr, &timedOut);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.err.text(), "timed out waiting for response");
    EXPECT_TRUE(timedOut);
    auto second = c.value->roundTrip(req, c.value->RemoteAddr, &timedOut);
    ASSERT_TRUE(second.ok()) << second.err.text();
    // The flag is still true from the first call, so this also shows that roundTrip clears it.
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(stun::GetXorMappedAddress(second.value)->String(), "198.51.100.2:2");
    EXPECT_TRUE(log.AnyStartsWith("[natprobe] Ignoring response to another request: "));
  }
  before.Check();
}

}  // namespace
}  // namespace natprobe_test

// Probe runs against the scripted responder that end without waiting out a time-out.
#include "ws/natprobe/natprobe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "platform/stun/attributes.h"
#include "probe_fixture.h"
#include "ws/natprobe/stun_server_conn.h"

namespace natprobe_test {
namespace {

constexpr const char* kIpA = "127.0.0.21";
constexpr const char* kIpB = "127.0.0.22";

// Turns a braced list into a vector that EXPECT_EQ can compare.
std::vector<std::string> Expect(std::initializer_list<std::string> v) {
  return v;
}

TEST(NatProbe, MappingVerdictsFollowTheNat) {
  struct Case {
    Mapping mapping;
    std::string verdict;
    size_t mappingRequests;
  };
  const Case cases[] = {
      {Mapping::kIndependent, kMapEI, 2},
      {Mapping::kAddressDependent, kMapAD, 3},
      {Mapping::kAddressAndPortDependent, kMapAPD, 3},
  };
  for (const auto& c : cases) {
    ScriptedResponder server(kIpA, kIpB, NatServer(c.mapping, Filtering::kIndependent));
    ProcessResources before;
    LogCapture log;
    natprobe::natProbe(server.Primary());
    EXPECT_EQ(log.Verdicts(), Expect({c.verdict, kFilterEI})) << log.Dump();
    // Runs while the server is still alive, as it was when the snapshot was taken.
    before.Check();

    // Test I to the primary endpoint, II to the other address on the primary port, III to the
    // other address and port; the filtering series then starts over at the primary endpoint.
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), c.mappingRequests + 2);
    const int want[] = {ScriptedResponder::kPrimary, ScriptedResponder::kOtherIpPrimaryPort,
                        ScriptedResponder::kOther};
    for (size_t i = 0; i < c.mappingRequests; ++i) {
      EXPECT_EQ(reqs[i].endpoint, want[i]) << i;
      EXPECT_FALSE(reqs[i].change) << i;
    }
    // The source port tells the sockets apart: the first mapping request is compared with the
    // first filtering request.
    EXPECT_NE(reqs[0].from.port, reqs[c.mappingRequests].from.port) << "each series has its socket";
  }
}

TEST(NatProbe, AnswersFromUnexpectedSourcesAreTaken) {
  // Every answer leaves from an endpoint the request did not go to, all with one mapping:
  // mapping concludes after test II, filtering after test II.
  ScriptedResponder server(kIpA, kIpB, [](const ScriptedResponder& s, const Request& r) {
    // Picks the next of the four endpoints, wrapping around, so the source never matches the
    // destination. A probe that accepted answers only from the address it had sent to would time
    // out here.
    const int from = (r.endpoint + 1) % 4;
    return Replies{{from, s.Answer(r, *stun::Address::Parse("198.51.100.1:5000"), from).Encode()}};
  });
  ProcessResources before;
  LogCapture log;
  natprobe::natProbe(server.Primary());
  EXPECT_EQ(log.Verdicts(), Expect({kMapEI, kFilterEI})) << log.Dump();
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u) << "no mapping test III";
  // Entries 0 and 1 are the mapping tests, 2 and 3 the filtering tests.
  EXPECT_FALSE(reqs[2].change);
  EXPECT_EQ(reqs[3].change, stun::kChangeIp | stun::kChangePort);
  EXPECT_TRUE(log.Has("info", "[natprobe] Received XOR-MAPPED-ADDRESS: 198.51.100.1:5000"));
  EXPECT_TRUE(
      log.Has("info", "[natprobe] Response from " + server.Addr(1).String() + ": (80 bytes)"))
      << log.Dump();
  before.Check();
}

// Has() searches the whole log, so this checks text and level of each line but not their order.
TEST(NatProbe, LogsEachStepAtItsLevel) {
  ScriptedResponder server(kIpA, kIpB, FaithfulServer());
  LogCapture log;
  natprobe::natProbe("stun:" + server.Primary());
  const std::string primary = server.Primary();
  const std::string other = server.Addr(ScriptedResponder::kOther).String();
  const std::string otherIpPrimaryPort =
      server.Addr(ScriptedResponder::kOtherIpPrimaryPort).String();
  // The sizes follow from the STUN format. A bare request is the 20-byte header; CHANGE-REQUEST
  // adds 4 bytes of attribute header and 4 of value, giving 28. The answer carries four IPv4
  // addresses of 12 bytes each and a SOFTWARE of 4 + 6 bytes padded to 12, so 20 + 60 = 80.
  const std::pair<const char*, std::string> want[] = {
      {"info", "[natprobe] Connecting to STUN server: " + primary},
      {"info", "[natprobe] Remote address: " + primary},
      {"info", "[natprobe] Mapping Test I: Regular binding request"},
      {"info", "[natprobe] Sending to " + primary + ": (20 bytes)"},
      {"info",
       "[natprobe] Mapping Test II: Send binding request to the other address but primary port"},
      {"info", "[natprobe] Sending to " + otherIpPrimaryPort + ": (20 bytes)"},
      {"warning", kMapEI},
      {"info", "[natprobe] Filtering Test I: Regular binding request"},
      {"info", "[natprobe] Filtering Test II: Request to change both IP and port"},
      {"info", "[natprobe] Sending to " + primary + ": (28 bytes)"},
      {"debug", "\tCHANGE-REQUEST: 0x00000006 (l=4)"},
      {"info", "[natprobe] Response from " + other + ": (80 bytes)"},
      {"debug", "[natprobe] \tRESPONSE-ORIGIN:    " + other},
      {"debug", "[natprobe] \tOTHER-ADDRESS:      " + other},
      {"debug", "[natprobe] \tSOFTWARE: script"},
      {"warning", kFilterEI},
  };
  for (const auto& [level, msg] : want)
    EXPECT_TRUE(log.Has(level, msg)) << msg << "\n" << log.Dump();
  // Ports and transaction IDs differ from run to run, so these lines are compared by prefix only.
  EXPECT_TRUE(log.AnyStartsWith("[natprobe] Local address: 0.0.0.0:"));
  EXPECT_TRUE(log.AnyStartsWith("[natprobe] \tXOR-MAPPED-ADDRESS: 127.0.0.1:"));
  EXPECT_TRUE(log.AnyStartsWith("Binding request l=8 attrs=1 id="));
  EXPECT_TRUE(log.AnyStartsWith("[natprobe] Binding success response l=60 attrs=5 id="));
  // The faithful server reports one mapping everywhere, so mapping is settled after test II.
  EXPECT_FALSE(log.AnyStartsWith("[natprobe] Mapping Test III"));
}

// Both spellings of the setting are run against one responder, whose request list keeps growing.
TEST(NatProbe, SchemePrefixProbesTheSameServer) {
  ScriptedResponder server(kIpA, kIpB,
                           NatServer(Mapping::kAddressDependent, Filtering::kIndependent));
  std::vector<std::string> verdicts[2];
  const std::string settings[2] = {"stun:" + server.Primary(), server.Primary()};
  for (int i = 0; i < 2; ++i) {
    LogCapture log;
    natprobe::natProbe(settings[i]);
    // Two per run, because each series makes its own connection. The logged address is without the
    // scheme in both runs.
    EXPECT_EQ(log.CountMsg("[natprobe] Connecting to STUN server: " + server.Primary()), 2);
    verdicts[i] = log.Verdicts();
  }
  EXPECT_EQ(verdicts[0], Expect({kMapAD, kFilterEI}));
  EXPECT_EQ(verdicts[0], verdicts[1]);
  // Each run sends three mapping and two filtering requests, so two runs make 10.
  EXPECT_EQ(server.Requests().size(), 10u);
}

TEST(NatProbe, MappedToTheLocalAddressMeansNoNat) {
  ScriptedResponder server(kIpA, kIpB, [](const ScriptedResponder& s, const Request& r) {
    // Rebuilds the address as the probe's socket sees it: the wildcard address it is bound to,
    // plus its port, which nothing on loopback rewrites.
    auto local = *stun::Address::Parse("0.0.0.0:" + std::to_string(r.from.port));
    const int from = ScriptedResponder::ChangedEndpoint(r);
    return Replies{{from, s.Answer(r, local, from).Encode()}};
  });
  LogCapture log;
  natprobe::natProbe(server.Primary());
  EXPECT_EQ(log.Verdicts(), Expect({kMapNoNat, kFilterEI})) << log.Dump();
  EXPECT_EQ(server.Requests().size(), 3u) << "mapping stops after test I";
}

// Each case spoils the answers in one way that both series already meet in their test I, so
// neither gets any further.
TEST(NatProbe, InconclusiveWithoutUsableServerAnswers) {
  struct Case {
    const char* name;
    ScriptedResponder::Script script;
    // Each entry is the level, a colon and the message.
    std::vector<std::string> lines;  // each present at least once
  };
  // Builds a script that makes a normal answer and lets edit change it before it is encoded. edit
  // is captured by value because the script outlives this call.
  auto answerWith = [](auto edit) {
    return [edit](const ScriptedResponder& s, const Request& r) {
      const int from = ScriptedResponder::ChangedEndpoint(r);
      auto m = s.Answer(r, Mapped(Mapping::kAddressAndPortDependent, r), from);
      edit(s, r, m);
      return Replies{{from, m.Encode()}};
    };
  };
  // The scripts below hold this lambda by reference. That works because each responder is
  // destroyed inside the loop, before the locals of the test body go away.
  auto drop = [](stun::Message& m, uint16_t type) {
    std::erase_if(m.attributes, [type](const auto& a) { return a.type == type; });
  };
  Case cases[] = {
      {"no OTHER-ADDRESS",
       answerWith([&](const ScriptedResponder&, const Request&, stun::Message& m) {
         drop(m, stun::kAttrOtherAddress);
       }),
       {"info:[natprobe] Error: NAT discovery feature not supported by this server",
        "warning:[natprobe] Error: NAT discovery feature not supported by this server"}},
      {"no XOR-MAPPED-ADDRESS in test I",
       answerWith([&](const ScriptedResponder&, const Request&, stun::Message& m) {
         drop(m, stun::kAttrXorMappedAddress);
       }),
       {"info:[natprobe] Error: NAT discovery feature not supported by this server"}},
      {"IPv6 OTHER-ADDRESS",
       answerWith([&](const ScriptedResponder&, const Request&, stun::Message& m) {
         // The IPv4 attribute is removed first, so that the IPv6 one is the only OTHER-ADDRESS the
         // probe can find.
         drop(m, stun::kAttrOtherAddress);
         m.Add(stun::kAttrOtherAddress, stun::EncodeAddress(*stun::Address::Parse("[::1]:3479")));
       }),
       {"info:[natprobe] Failed resolving OTHER-ADDRESS: [::1]:3479"}},
  };
  for (auto& c : cases) {
    ScriptedResponder server(kIpA, kIpB, c.script);
    ProcessResources before;
    LogCapture log;
    natprobe::natProbe(server.Primary());
    EXPECT_EQ(log.Verdicts(), Expect({kMapInconclusive, kFilterInconclusive}))
        << c.name << log.Dump();
    for (const auto& l : c.lines) {
      // Split at the first colon only, since the messages contain colons themselves:
      // "info:[natprobe] Error: ..." gives the level "info" and keeps the rest whole.
      const auto colon = l.find(':');
      EXPECT_TRUE(log.Has(l.substr(0, colon), l.substr(colon + 1))) << c.name << ": " << l;
    }
    // One request per series.
    EXPECT_EQ(server.Requests().size(), 2u) << c.name;
    before.Check();
  }
}

TEST(NatProbe, MissingMappedAddressInLaterTestsEndsMappingInconclusive) {
  // The two endpoints are those of mapping tests II and III.
  for (int lackingIn : {ScriptedResponder::kOtherIpPrimaryPort, ScriptedResponder::kOther}) {
    ScriptedResponder server(kIpA, kIpB, [lackingIn](const ScriptedResponder& s, const Request& r) {
      const int from = ScriptedResponder::ChangedEndpoint(r);
      // Test III takes place only when II shows a different mapping from I, so a mapping that
      // changes per endpoint is needed to reach the second case.
      auto m = s.Answer(r, Mapped(Mapping::kAddressAndPortDependent, r), from);
      // Filtering requests go to the primary endpoint and keep their mapped address, hence the
      // normal filtering verdict.
      if (r.endpoint == lackingIn) {
        std::erase_if(m.attributes,
                      [](const auto& a) { return a.type == stun::kAttrXorMappedAddress; });
      }
      return Replies{{from, m.Encode()}};
    });
    ProcessResources before;
    LogCapture log;
    natprobe::natProbe(server.Primary());
    EXPECT_EQ(log.Verdicts(), Expect({kMapInconclusive, kFilterEI})) << log.Dump();
    EXPECT_TRUE(log.Has("info", "[natprobe] Error: no XOR-MAPPED-ADDRESS in message"));
    before.Check();
  }
}

TEST(NatProbe, UnresolvableServerIsInconclusiveWithoutTraffic) {
  // Only names that fail without asking a name server.
  for (const char* setting :
       {"127.0.0.1", "stun:[::1]:3478", "127.0.0.1:no-such-service", "a:b:c", ""}) {
    ProcessResources before;
    LogCapture log;
    natprobe::natProbe(setting);
    EXPECT_EQ(log.Verdicts(), Expect({kMapInconclusive, kFilterInconclusive})) << setting;
    int resolving = 0, creating = 0;
    for (const auto& e : log.Entries()) {
      // The condition adds 1 when it holds and 0 otherwise.
      resolving +=
          e.level == "warning" && e.msg.starts_with("[natprobe] Error resolving address: ");
      creating +=
          e.level == "warning" && e.msg.starts_with("[natprobe] Error creating STUN connection: ");
    }
    // Each series tries to connect for itself, so each failure is logged twice per run.
    EXPECT_EQ(resolving, 2) << setting << log.Dump();
    EXPECT_EQ(creating, 2) << setting;
    before.Check();
  }
}

TEST(NatProbe, UndecodableDatagramFailsEveryLaterRoundTrip) {
  // The first request of each socket is answered, then a datagram that is no STUN message
  // follows; later requests get nothing, so only the closed hand-over can end their wait early.
  auto answered = std::make_shared<std::set<uint16_t>>();
  ScriptedResponder server(kIpA, kIpB, [answered](const ScriptedResponder& s, const Request& r) {
    // insert reports false for a source port seen before, so each socket gets an answer to its
    // first request only. The set is touched by the responder's thread alone.
    if (!answered->insert(r.from.port).second) return Replies{};
    return Replies{{0, s.Answer(r, r.from, 0).Encode()},
                   {0, {'n', 'o', 't', ' ', 's', 't', 'u', 'n'}, std::chrono::milliseconds(20)}};
  });
  ProcessResources before;
  {
    LogCapture log;
    auto c = natprobe::connect(server.Primary());
    ASSERT_TRUE(c.ok());
    auto req = stun::BindingRequest();
    ASSERT_TRUE(c.value->roundTrip(req, c.value->RemoteAddr).ok());
    // Two rounds show that the failure lasts: the second call finds the hand-over closed just as
    // the first did.
    for (int i = 0; i < 2; ++i) {
      auto r = c.value->roundTrip(req, c.value->RemoteAddr);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err.text(), "error reading from response message channel");
    }
    EXPECT_TRUE(log.AnyStartsWith("[natprobe] Error decoding message: "));
    // The 8 bytes are the text "not stun"; a datagram is logged even when it cannot be decoded.
    EXPECT_TRUE(log.Has("info", "[natprobe] Response from " + server.Primary() + ": (8 bytes)"));
  }
  before.Check();

  LogCapture log;
  natprobe::natProbe(server.Primary());
  EXPECT_EQ(log.Verdicts(), Expect({kMapInconclusive, kFilterInconclusive})) << log.Dump();
  before.Check();
}

TEST(NatProbe, DuplicatedAnswersDoNotStandInForLaterTests) {
  // Every answer arrives twice. Were the copy of test I's answer taken as test II's, the same
  // mapped address would read as an endpoint-independent mapping.
  ScriptedResponder server(kIpA, kIpB, [](const ScriptedResponder& s, const Request& r) {
    const int from = ScriptedResponder::ChangedEndpoint(r);
    auto bytes = s.Answer(r, Mapped(Mapping::kAddressDependent, r), from).Encode();
    // Test I's answer arrives at 50 ms and test II goes out right after it. The copy follows at 60
    // ms, well before test II's own answer at about 100 ms, so it lands in the middle of that
    // wait.
    return Replies{{from, bytes, std::chrono::milliseconds(50)},
                   {from, bytes, std::chrono::milliseconds(60)}};
  });
  ProcessResources before;
  LogCapture log;
  natprobe::natProbe(server.Primary());
  EXPECT_EQ(log.Verdicts(), Expect({kMapAD, kFilterEI})) << log.Dump();
  EXPECT_TRUE(log.AnyStartsWith("[natprobe] Ignoring response to another request: "));
  before.Check();
}

TEST(NatProbe, ConnectionCloseEndsAListenerHoldingAnUntakenMessage) {
  // Answers nobody waits for: the listener blocks handing them over until the close.
  ScriptedResponder server(kIpA, kIpB, [](const ScriptedResponder& s, const Request& r) {
    Replies out;
    // One request brings five answers. The round trip takes the first and leaves four that nobody
    // asks for.
    for (int i = 0; i < 5; ++i) out.push_back({0, s.Answer(r, r.from, 0).Encode()});
    return out;
  });
  ProcessResources before;
  {
    LogCapture log;
    auto c = natprobe::connect(server.Primary());
    ASSERT_TRUE(c.ok());
    auto req = stun::BindingRequest();
    ASSERT_TRUE(c.value->roundTrip(req, c.value->RemoteAddr).ok());
    // Gives the listener time to receive the next answer and block on handing it over. Without the
    // pause, Close might find it still waiting on the socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.value->Close();
    c.value->Close();  // harmless
    // Closing the hand-over is what releases a listener blocked on it.
    EXPECT_TRUE(c.value->messageChan->closed());
  }
  before.Check();
}

TEST(NatProbe, StartedInItsOwnTaskAndGoneWhenDone) {
  ScriptedResponder server(kIpA, kIpB, FaithfulServer());
  ProcessResources before;
  LogCapture log;
  // Returns without waiting for the run, so the test has to poll for its end.
  natprobe::StartNatProbe("stun:" + server.Primary());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Both conditions are needed: the last verdict is logged while the task is still running, so
  // stopping at two verdicts could let the thread count below fail. The deadline turns a hang into
  // failed expectations.
  while ((log.Verdicts().size() < 2 || ThreadCount() != before.threads) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log.Verdicts(), Expect({kMapEI, kFilterEI}));
  before.Check();
}

}  // namespace
}  // namespace natprobe_test

// Two of our own peer connections talking over loopback in one process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "descriptors.h"
#include "once_event.h"
#include "platform/rtc/datachannel.h"
#include "platform/rtc/rtc.h"

namespace {

using namespace std::chrono_literals;

rtc::Configuration Loopback() {
  rtc::Configuration c;
  c.extraLocalAddresses = {"127.0.0.1"};
  c.maxChannels = 2;  // some cases open a second channel
  return c;
}

std::shared_ptr<rtc::PeerConnection> NewPeer() {
  auto r = rtc::PeerConnection::Create(Loopback());
  EXPECT_TRUE(r.ok()) << r.err.text();
  return r.value;
}

rtc::SessionDescription Gathered(rtc::PeerConnection& pc, const rtc::SessionDescription& desc) {
  auto done = pc.GatheringComplete();
  auto err = pc.SetLocalDescription(desc);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(done.WaitFor(10s));
  return *pc.LocalDescription();
}

void Negotiate(rtc::PeerConnection& offerer, rtc::PeerConnection& answerer) {
  auto offer = Gathered(offerer, offerer.CreateOffer().value);
  ASSERT_FALSE(answerer.SetRemoteDescription(offer));
  auto answer = Gathered(answerer, answerer.CreateAnswer().value);
  ASSERT_FALSE(offerer.SetRemoteDescription(answer));
}

// An offerer with one channel and an answerer that reports the channel the remote opened.
struct Pair {
  std::shared_ptr<rtc::PeerConnection> a = NewPeer(), b = NewPeer();
  std::shared_ptr<rtc::DataChannel> local, remote;
  std::shared_ptr<rtc::DataChannelStream> localStream, remoteStream;

  bool Open() {
    // The handlers may still run while Open returns: they own what they touch.
    auto remoteOpen = std::make_shared<std::promise<std::shared_ptr<rtc::DataChannel>>>();
    auto localOpen = std::make_shared<std::promise<void>>();
    auto rf = remoteOpen->get_future();
    auto lf = localOpen->get_future();
    b->OnDataChannel([remoteOpen](std::shared_ptr<rtc::DataChannel> ch) {
      ch->OnOpen([remoteOpen, ch] {
        try {
          remoteOpen->set_value(ch);
        } catch (const std::future_error&) {  // a second channel: the first one counts
        }
      });
    });
    local = a->CreateDataChannel("webrtc-datachannel").value;
    local->OnOpen([localOpen] {
      try {
        localOpen->set_value();
      } catch (const std::future_error&) {
      }
    });
    Negotiate(*a, *b);
    if (rf.wait_for(10s) != std::future_status::ready) return false;
    if (lf.wait_for(10s) != std::future_status::ready) return false;
    remote = rf.get();
    localStream = rtc::Detach(local).value;
    remoteStream = rtc::Detach(remote).value;
    return localStream && remoteStream;
  }
  ~Pair() {
    if (a) a->Close();
    if (b) b->Close();
  }
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(RtcStack, MessagesCrossIntactBothWays) {
  Pair p;
  ASSERT_TRUE(p.Open());
  EXPECT_EQ(p.local->Label(), "webrtc-datachannel");
  EXPECT_EQ(p.remote->Label(), "webrtc-datachannel");
  EXPECT_EQ(p.local->StreamId(), p.remote->StreamId());
  struct Case {
    size_t size;
    bool text;
  };
  for (Case c : {Case{5, true}, Case{0, true}, Case{0, false}, Case{1, false}, Case{10240, false},
                 Case{65536, false}, Case{200000, true}}) {
    auto data = Pattern(c.size);
    for (auto [from, to] :
         {std::pair{p.localStream, p.remoteStream}, std::pair{p.remoteStream, p.localStream}}) {
      auto w = from->Write(data, c.text);
      ASSERT_TRUE(w.ok()) << w.err.text();
      EXPECT_EQ(w.value, c.size);
      std::vector<uint8_t> buf(262144);
      auto r = to->Read(buf);
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.n, c.size);
      EXPECT_EQ(r.isText, c.text);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin())) << c.size;
    }
  }
  auto pair = p.a->SelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.address, "127.0.0.1");
  EXPECT_EQ(pair->remote.address, "127.0.0.1");
  EXPECT_NE(pair->local.port, 0);
}

// Connections receiving at the same time share the loop's SCTP receive buffer, and each sends
// what one datagram causes in one batch: every message of every flow arrives whole, in order
// and unmixed, also when it takes several reads.
TEST(RtcStack, ConcurrentConnectionsKeepTheirMessagesApart) {
  Pair p1, p2;
  ASSERT_TRUE(p1.Open());
  ASSERT_TRUE(p2.Open());
  constexpr int kMessages = 12;
  constexpr size_t kSize = 150000;  // above the receive buffer: several reads per message
  auto message = [](int flow, int i) {
    std::vector<uint8_t> m(kSize);
    for (size_t k = 0; k < kSize; ++k) m[k] = static_cast<uint8_t>(k * 13 + i * 31 + flow * 101);
    return m;
  };
  using Stream = std::shared_ptr<rtc::DataChannelStream>;
  const std::vector<std::pair<Stream, Stream>> flows = {{p1.localStream, p1.remoteStream},
                                                        {p1.remoteStream, p1.localStream},
                                                        {p2.localStream, p2.remoteStream},
                                                        {p2.remoteStream, p2.localStream}};
  std::atomic<int> intact{0}, failures{0};
  std::vector<std::thread> threads;
  for (int f = 0; f < static_cast<int>(flows.size()); ++f) {
    threads.emplace_back([&, f] {
      for (int i = 0; i < kMessages; ++i)
        if (!flows[f].first->Write(message(f, i), false).ok()) ++failures;
    });
    threads.emplace_back([&, f] {
      std::vector<uint8_t> buf(262144);
      for (int i = 0; i < kMessages; ++i) {
        auto r = flows[f].second->Read(buf);
        auto want = message(f, i);
        if (!r.err && r.n == kSize && std::equal(want.begin(), want.end(), buf.begin()))
          ++intact;
        else
          ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(intact.load(), kMessages * static_cast<int>(flows.size()));
}

// Descriptors once the loop, the event threads and usrsctp exist (once per process).
int WarmDescriptorBaseline() {
  {
    Pair warm;
    EXPECT_TRUE(warm.Open());
  }
  return rtc_test::StableDescriptors();
}

// `n` connections that took up a remote offer listing no candidate: each holds an ICE agent that
// waits, without checks to send, until it is closed.
std::vector<std::shared_ptr<rtc::PeerConnection>> WaitingAgents(int n) {
  auto offerer = NewPeer();
  offerer->CreateDataChannel("x");
  auto offer = Gathered(*offerer, offerer->CreateOffer().value);
  std::string bare;
  std::istringstream lines(offer.sdp);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("a=candidate:", 0) != 0) bare += line + "\n";
  offer.sdp = bare;
  offerer->Close();
  std::vector<std::shared_ptr<rtc::PeerConnection>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(NewPeer());
    EXPECT_FALSE(out.back()->SetRemoteDescription(offer));
  }
  return out;
}

// ICE agents share contexts of 32: a connection in a later context carries data while an
// earlier context empties and goes, and every context goes with its last agent.
TEST(RtcStack, ConnectionsAcrossAgentContextsWorkAndTheContextsGo) {
  const int baseline = WarmDescriptorBaseline();
  auto waiting = WaitingAgents(40);  // a full first context, eight in the second
  auto roundTrip = [](Pair& p, size_t size) {
    std::vector<uint8_t> buf(size + 1);
    for (auto [from, to] :
         {std::pair{p.localStream, p.remoteStream}, std::pair{p.remoteStream, p.localStream}}) {
      if (!from->Write(Pattern(size), false).ok()) return false;
      auto r = to->Read(buf);
      if (r.err || r.n != size ||
          !std::equal(buf.begin(), buf.begin() + size, Pattern(size).begin()))
        return false;
    }
    return true;
  };
  {
    Pair p;  // its two agents join the second context
    ASSERT_TRUE(p.Open());
    ASSERT_TRUE(roundTrip(p, 100000));
    for (int i = 0; i < 32; ++i) waiting[i]->Close();  // the first context's agents all go
    waiting.erase(waiting.begin(), waiting.begin() + 32);
    Pair q;
    ASSERT_TRUE(q.Open());
    EXPECT_TRUE(roundTrip(p, 100000));
    EXPECT_TRUE(roundTrip(q, 100000));
  }
  for (auto& pc : waiting) pc->Close();
  waiting.clear();
  EXPECT_EQ(rtc_test::SettledDescriptors(baseline), baseline);
}

// An own offer that no answer reached holds one socket per local address and no ICE agent
// (whose sockets, wake-up descriptor and memory a node would pay for every stored resource);
// the answer's agent takes the offered port, so the connection still comes up.
TEST(RtcStack, OutstandingOffersHoldOneSocketEachUntilAnswered) {
  const int before = WarmDescriptorBaseline();
  std::vector<std::shared_ptr<rtc::PeerConnection>> offers;
  for (int i = 0; i < 10; ++i) {
    offers.push_back(NewPeer());
    offers.back()->CreateDataChannel("idle");
    Gathered(*offers.back(), offers.back()->CreateOffer().value);
  }
  EXPECT_EQ(rtc_test::StableDescriptors() - before, 10);
  for (auto& pc : offers) pc->Close();
  Pair p;  // offer, answer and channel as always
  ASSERT_TRUE(p.Open());
  std::vector<uint8_t> buf(1001);
  ASSERT_TRUE(p.localStream->Write(Pattern(1000), false).ok());
  auto r = p.remoteStream->Read(buf);
  EXPECT_EQ(r.n, 1000u);
}

// A STUN server that never answers delays the offer by a few seconds at most and leaves it
// with its host candidates, through which the connection comes up.
TEST(RtcStack, UnansweredStunServerLeavesHostCandidates) {
  int silent = socket(AF_INET, SOCK_DGRAM, 0);  // bound, never read: requests vanish
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len);
  rtc::Configuration c = Loopback();
  c.iceServers = {"stun:127.0.0.1:" + std::to_string(ntohs(at.sin_port))};
  auto a = rtc::PeerConnection::Create(c).value;
  auto b = NewPeer();
  b->OnDataChannel([](std::shared_ptr<rtc::DataChannel>) {});  // takes the channel in
  auto ch = a->CreateDataChannel("x").value;
  std::promise<void> opened;
  ch->OnOpen([&opened] { opened.set_value(); });
  auto done = a->GatheringComplete();
  ASSERT_FALSE(a->SetLocalDescription(a->CreateOffer().value));
  ASSERT_TRUE(done.WaitFor(10s));
  auto offer = *a->LocalDescription();
  EXPECT_NE(offer.sdp.find(" typ host"), std::string::npos) << offer.sdp;
  ASSERT_FALSE(b->SetRemoteDescription(offer));
  auto answer = Gathered(*b, b->CreateAnswer().value);
  ASSERT_FALSE(a->SetRemoteDescription(answer));
  EXPECT_EQ(opened.get_future().wait_for(10s), std::future_status::ready);
  ch->OnOpen(nullptr);
  a->Close();
  b->Close();
  close(silent);
}

size_t InboxBytes(const std::shared_ptr<rtc::DataChannel>& ch) {
  return std::dynamic_pointer_cast<rtc::detail::ChannelImpl>(ch)->InboxBytes();
}

// Writes `count` numbered 64 KiB messages on another thread; `written` counts the finished ones.
struct Flood {
  static constexpr int kSize = 65536;
  std::atomic<int> written{0};
  std::thread thread;
  Flood(std::shared_ptr<rtc::DataChannelStream> s, int count) {
    thread = std::thread([this, s, count] {
      for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> m(kSize, static_cast<uint8_t>(i));
        if (!s->Write(m, false).ok()) return;
        ++written;
      }
    });
  }
  ~Flood() {
    if (stop) stop();
    thread.join();
  }
  std::function<void()> stop;  // ends a writer that is blocked for good
  // Waits until the writer has made no progress for `quiet`.
  int WaitStalled(std::chrono::milliseconds quiet) {
    int last = -1;
    while (written.load() != last) {
      last = written.load();
      std::this_thread::sleep_for(quiet);
    }
    return last;
  }
};

// A reader that does not read: the receiver keeps a bounded amount, the sender blocks, and
// nothing is lost once the reader catches up.
TEST(RtcStack, SlowReaderBoundsTheInboxAndHoldsTheSenderBack) {
  Pair p;
  ASSERT_TRUE(p.Open());
  constexpr int kCount = 64;  // 4 MiB, far beyond every buffer on the way
  Flood flood(p.localStream, kCount);
  int stalledAt = flood.WaitStalled(500ms);
  EXPECT_LT(stalledAt, kCount / 2);
  size_t held = InboxBytes(p.remote);
  EXPECT_GE(held, rtc::detail::kInboxLimit);
  EXPECT_LE(held, rtc::detail::kInboxLimit + 2 * (Flood::kSize + rtc::detail::kInboxMessageCost));
  std::vector<uint8_t> buf(Flood::kSize);
  for (int i = 0; i < kCount; ++i) {
    auto r = p.remoteStream->Read(buf);
    ASSERT_FALSE(r.err) << i << ": " << r.err.text();
    ASSERT_EQ(r.n, size_t(Flood::kSize));
    ASSERT_EQ(buf[0], static_cast<uint8_t>(i));
    ASSERT_EQ(buf[Flood::kSize - 1], static_cast<uint8_t>(i));
  }
  EXPECT_EQ(flood.written.load(), kCount);
}

// While one channel's inbox is full the association is not read at all; closing that channel
// lets the other channel's messages through again.
TEST(RtcStack, ClosingAFullChannelResumesTheOthers) {
  Pair p;
  ASSERT_TRUE(p.Open());
  std::promise<std::shared_ptr<rtc::DataChannel>> secondOpen;
  p.b->OnDataChannel([&](std::shared_ptr<rtc::DataChannel> ch) {
    ch->OnOpen([&secondOpen, ch] { secondOpen.set_value(ch); });
  });
  auto second = p.a->CreateDataChannel("second").value;
  auto f = secondOpen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto secondRemote = rtc::Detach(f.get()).value;
  {
    Flood flood(p.localStream, 32);
    flood.stop = [&] { p.a->Close(); };
    flood.WaitStalled(500ms);
    EXPECT_GE(InboxBytes(p.remote), rtc::detail::kInboxLimit);
    ASSERT_TRUE(rtc::Detach(second).value->Write(Pattern(5), false).ok());
    auto pending = std::async(std::launch::async, [&] {
      std::vector<uint8_t> buf(16);
      return secondRemote->Read(buf);
    });
    EXPECT_NE(pending.wait_for(300ms), std::future_status::ready);
    EXPECT_FALSE(p.remoteStream->Close());
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto r = pending.get();
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, 5u);
  }
}

TEST(RtcStack, MessageLongerThanBufferFailsThatReadOnly) {
  Pair p;
  ASSERT_TRUE(p.Open());
  ASSERT_TRUE(p.localStream->Write(Pattern(100), false).ok());
  ASSERT_TRUE(p.localStream->Write(Pattern(10), false).ok());
  std::vector<uint8_t> buf(50);
  auto r = p.remoteStream->Read(buf);
  EXPECT_TRUE(r.err);
  r = p.remoteStream->Read(buf);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.n, 10u);
}

TEST(RtcStack, ClosingEitherSideEndsTheOthersReads) {
  for (bool closeLocal : {true, false}) {
    Pair p;
    ASSERT_TRUE(p.Open());
    auto closer = closeLocal ? p.localStream : p.remoteStream;
    auto reader = closeLocal ? p.remoteStream : p.localStream;
    auto pending = std::async(std::launch::async, [reader] {
      std::vector<uint8_t> buf(16);
      return reader->Read(buf);
    });
    EXPECT_FALSE(closer->Close());
    EXPECT_FALSE(closer->Close());  // idempotent
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(pending.get().err);
    EXPECT_FALSE(closer->Write(Pattern(3), false).ok());
  }
}

TEST(RtcStack, ClosingThePeerConnectionDisconnectsTheOther) {
  Pair p;
  ASSERT_TRUE(p.Open());
  rtc_test::OnceEvent disconnected;
  p.b->OnConnectionStateChange([disconnected](rtc::PeerConnectionState s) {
    if (s == rtc::PeerConnectionState::Disconnected) disconnected.Fire();
  });
  EXPECT_FALSE(p.a->Close());
  EXPECT_FALSE(p.a->Close());
  EXPECT_EQ(p.a->State(), rtc::PeerConnectionState::Closed);
  EXPECT_TRUE(disconnected.WaitFor(10s));
  std::vector<uint8_t> buf(16);
  EXPECT_TRUE(p.remoteStream->Read(buf).err);
}

// Consent is kept by checks each side answers: an idle connection outlives the time an
// unanswered one has (10 s) and still carries messages.
TEST(RtcStack, IdleConnectionKeepsConsentPastItsTimeout) {
  Pair p;
  ASSERT_TRUE(p.Open());
  auto changes = std::make_shared<std::atomic<int>>(0);  // handlers may outlive the test body
  for (auto* pc : {p.a.get(), p.b.get()})
    pc->OnConnectionStateChange([changes](rtc::PeerConnectionState) { ++*changes; });
  std::this_thread::sleep_for(13s);
  EXPECT_EQ(changes->load(), 0);
  EXPECT_EQ(p.a->State(), rtc::PeerConnectionState::Connected);
  EXPECT_EQ(p.b->State(), rtc::PeerConnectionState::Connected);
  auto data = Pattern(100);
  ASSERT_TRUE(p.localStream->Write(data, false).ok());
  std::vector<uint8_t> buf(256);
  auto r = p.remoteStream->Read(buf);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.n, data.size());
}

// A connection dropped without Close tears itself down; late packets and timers find nothing.
TEST(RtcStack, ConnectionDroppedWithoutCloseLeavesNothingBehind) {
  Pair p;
  ASSERT_TRUE(p.Open());
  auto payload = Pattern(1000);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(p.remoteStream->Write(payload, false).ok());
  p.a.reset();
  p.local.reset();
  p.localStream.reset();
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5; ++i) p.remoteStream->Write(payload, false);  // into the void
  EXPECT_FALSE(p.b->Close());
  std::vector<uint8_t> buf(16);
  EXPECT_TRUE(p.remoteStream->Read(buf).err);
}

TEST(RtcStack, WrongFingerprintFailsAndNoChannelOpens) {
  auto a = NewPeer(), b = NewPeer();
  std::atomic<bool> opened{false};
  rtc_test::OnceEvent failed;
  a->OnConnectionStateChange([failed](rtc::PeerConnectionState s) {
    if (s == rtc::PeerConnectionState::Failed) failed.Fire();
  });
  b->OnDataChannel([&](std::shared_ptr<rtc::DataChannel>) { opened = true; });
  auto ch = a->CreateDataChannel("x").value;
  ch->OnOpen([&] { opened = true; });
  auto offer = Gathered(*a, a->CreateOffer().value);
  ASSERT_FALSE(b->SetRemoteDescription(offer));
  auto answer = Gathered(*b, b->CreateAnswer().value);
  auto at = answer.sdp.find("a=fingerprint:sha-256 ");
  ASSERT_NE(at, std::string::npos);
  size_t digit = at + 22;
  answer.sdp[digit] = answer.sdp[digit] == '0' ? '1' : '0';
  ASSERT_FALSE(a->SetRemoteDescription(answer));
  EXPECT_TRUE(failed.WaitFor(10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(opened);
  a->Close();
  b->Close();
}

TEST(RtcStack, RemoteCandidatesThatReachNoPeerAreLeftOutWithOneDebugLine) {
  struct Lines {
    std::mutex mu;
    std::vector<std::string> seen;
  };
  auto lines = std::make_shared<Lines>();
  rtc::SetDebugLog([lines](std::string_view line) {
    std::lock_guard lock(lines->mu);
    lines->seen.emplace_back(line);
  });
  Pair p;
  rtc_test::OnceEvent remoteOpen;
  p.b->OnDataChannel([remoteOpen](std::shared_ptr<rtc::DataChannel> ch) {
    ch->OnOpen([remoteOpen] { remoteOpen.Fire(); });
  });
  p.local = p.a->CreateDataChannel("x").value;
  auto offer = Gathered(*p.a, p.a->CreateOffer().value);
  // Ahead of the real (loopback) one, which this connection gathering on loopback may reach.
  auto at = offer.sdp.find("a=candidate:");
  ASSERT_NE(at, std::string::npos);
  offer.sdp.insert(at,
                   "a=candidate:7 1 udp 2122260223 0.0.0.0 9999 typ host\r\n"
                   "a=candidate:7 1 udp 2122260223 224.0.0.251 5353 typ host\r\n"
                   "a=candidate:7 1 udp 2122260223 ff02::fb 5353 typ host\r\n"
                   "a=candidate:7 1 udp 2122260223 255.255.255.255 9999 typ host\r\n"
                   "a=candidate:7 1 udp 2122260223 10.77.0.1 0 typ host\r\n");
  ASSERT_FALSE(p.b->SetRemoteDescription(offer));
  auto answer = Gathered(*p.b, p.b->CreateAnswer().value);
  ASSERT_FALSE(p.a->SetRemoteDescription(answer));
  EXPECT_TRUE(remoteOpen.WaitFor(10s));
  rtc::SetDebugLog(nullptr);
  std::lock_guard lock(lines->mu);
  ASSERT_EQ(lines->seen.size(), 1u);
  EXPECT_EQ(lines->seen[0], "remote candidates left out: 5, the first 0.0.0.0 9999 (unspecified)");
}

TEST(RtcStack, RemoteMaxMessageSizeBoundsWhatWeSend) {
  Pair p;
  rtc_test::OnceEvent remoteOpen, localOpen;
  auto got = std::make_shared<std::atomic<size_t>>(0);
  p.b->OnDataChannel([remoteOpen, got](std::shared_ptr<rtc::DataChannel> ch) {
    ch->OnMessage([got](std::span<const uint8_t> m, bool) { *got = m.size(); });
    ch->OnOpen([remoteOpen] { remoteOpen.Fire(); });
  });
  p.local = p.a->CreateDataChannel("x").value;
  p.local->OnOpen([localOpen] { localOpen.Fire(); });
  auto offer = Gathered(*p.a, p.a->CreateOffer().value);
  ASSERT_FALSE(p.b->SetRemoteDescription(offer));
  auto answer = Gathered(*p.b, p.b->CreateAnswer().value);
  auto at = answer.sdp.find("a=max-message-size:");
  ASSERT_NE(at, std::string::npos);
  answer.sdp.replace(at, answer.sdp.find("\r\n", at) - at, "a=max-message-size:1000");
  ASSERT_FALSE(p.a->SetRemoteDescription(answer));
  ASSERT_TRUE(localOpen.WaitFor(10s));
  ASSERT_TRUE(remoteOpen.WaitFor(10s));
  auto err = p.local->Send(Pattern(1001), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "message too long");
  ASSERT_FALSE(p.local->Send(Pattern(1000), false));
  for (int i = 0; i < 100 && *got == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*got, 1000u);
}

TEST(RtcStack, WeakFingerprintIsRefused) {
  auto a = NewPeer(), b = NewPeer();
  a->CreateDataChannel("x");
  auto offer = Gathered(*a, a->CreateOffer().value);
  auto at = offer.sdp.find("a=fingerprint:sha-256 ");
  ASSERT_NE(at, std::string::npos);
  offer.sdp.replace(
      at, offer.sdp.find("\r\n", at) - at,
      "a=fingerprint:sha-1 AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB");
  auto err = b->SetRemoteDescription(offer);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("fingerprint"), std::string::npos) << err.text();
  a->Close();
  b->Close();
}

TEST(RtcStack, MalformedDescriptionsAreErrors) {
  auto pc = NewPeer();
  const char* bad[] = {
      "",
      "garbage",
      "v=1\r\n",
      "v=0\r\nm=audio 9 RTP/AVP 0\r\n",
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:a\r\n",
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:abcd\r\n"
      "a=ice-pwd:0123456789012345678901\r\na=fingerprint:sha-256\r\n",
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:99999\r\n",
      "x\r\n"};
  for (const char* sdp : bad)
    EXPECT_TRUE(pc->SetRemoteDescription({rtc::SdpType::kOffer, sdp})) << sdp;
  EXPECT_TRUE(pc->SetRemoteDescription({rtc::SdpType::kRollback, "v=0\r\n"}));
  EXPECT_TRUE(pc->SetRemoteDescription({rtc::SdpType::kAnswer, "v=0\r\n"}));  // no local offer
  EXPECT_FALSE(pc->CreateAnswer().ok());
  pc->Close();
}

TEST(RtcStack, IceServerUrlsAreChecked) {
  for (const char* url :
       {"turn:127.0.0.1:3478", "stun:", "stun:127.0.0.1:0", "stun:127.0.0.1:x", "http://a"}) {
    rtc::Configuration c;
    c.iceServers = {url};
    EXPECT_FALSE(rtc::PeerConnection::Create(c).ok()) << url;
  }
  rtc::Configuration c;
  c.iceServers = {"stun:localhost:3478"};
  auto r = rtc::PeerConnection::Create(c);
  ASSERT_TRUE(r.ok()) << r.err.text();
  r.value->Close();
}

TEST(RtcStack, SecondChannelAndLateChannelOpen) {
  Pair p;
  ASSERT_TRUE(p.Open());
  std::promise<std::shared_ptr<rtc::DataChannel>> remote;
  p.b->OnDataChannel([&](std::shared_ptr<rtc::DataChannel> ch) {
    ch->OnOpen([&remote, ch] { remote.set_value(ch); });
  });
  auto second = p.a->CreateDataChannel("second").value;
  auto f = remote.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto ch = f.get();
  EXPECT_EQ(ch->Label(), "second");
  EXPECT_NE(ch->StreamId(), p.local->StreamId());
  EXPECT_EQ(ch->StreamId() % 2, p.local->StreamId() % 2);
}

}  // namespace

namespace {

// A strand of our own: tasks run in order on one thread; the test reads what ran where.
struct TaskThread {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool stop = false;
  std::thread::id id;
  std::thread thread{[this] {
    id = std::this_thread::get_id();
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || !tasks.empty(); });
      if (tasks.empty()) return;
      auto t = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      t();
      lock.lock();
    }
  }};
  void Post(std::function<void()> t) {
    std::lock_guard lock(mu);
    tasks.push_back(std::move(t));
    cv.notify_one();
  }
  ~TaskThread() {
    {
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_one();
    }
    thread.join();
  }
};

// Sends until "channel full", then again on each buffered-amount-low; the receiver's handler
// runs through the connection's own post and sees every message in order.
TEST(RtcStack, SendNeverBlocksAndLowWaterResumesTheWriter) {
  TaskThread strand;
  auto config = Loopback();
  config.post = [&strand](std::function<void()> t) { strand.Post(std::move(t)); };
  auto b = rtc::PeerConnection::Create(config).value;
  auto a = NewPeer();
  constexpr int kCount = 200;
  constexpr size_t kSize = 16384;
  std::promise<void> allReceived;
  std::atomic<int> received{0};
  std::atomic<bool> inOrder{true}, onStrand{true};
  b->OnDataChannel([&](std::shared_ptr<rtc::DataChannel> ch) {
    ch->OnMessage([&, ch](std::span<const uint8_t> data, bool isText) {
      if (std::this_thread::get_id() != strand.id) onStrand = false;
      int n = received.load();
      if (isText || data.size() != kSize || data[0] != static_cast<uint8_t>(n)) inOrder = false;
      if (++received == kCount) allReceived.set_value();
    });
  });
  auto ch = a->CreateDataChannel("x").value;
  std::mutex mu;
  int next = 0;
  int fullSeen = 0;
  std::function<void()> pump = [&] {
    std::lock_guard lock(mu);
    while (next < kCount) {
      std::vector<uint8_t> m(kSize, static_cast<uint8_t>(next));
      auto err = ch->Send(m, false);
      if (err) {
        EXPECT_EQ(err.text(), "channel full");
        ++fullSeen;
        return;  // resumed by the low-water handler
      }
      ++next;
    }
  };
  ch->SetBufferedAmountLowThreshold(64 * 1024);
  ch->OnBufferedAmountLow(pump);
  ch->OnOpen(pump);
  Negotiate(*a, *b);
  ASSERT_EQ(allReceived.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(onStrand);
  EXPECT_GT(fullSeen, 0);
  EXPECT_LE(ch->BufferedAmount(), rtc::detail::kSendQueueLimit);
  a->Close();
  b->Close();
  EXPECT_TRUE(ch->Send(Pattern(3), false));
}

}  // namespace

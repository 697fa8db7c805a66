// The stack against the ways a connection goes wrong: offers that never connect, a peer that
// stops reading, hostile channel opens, and a close racing the handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "descriptors.h"
#include "once_event.h"
#include "platform/rtc/datachannel.h"
#include "platform/rtc/peer_impl.h"
#include "platform/rtc/rtc.h"

namespace {

using namespace std::chrono_literals;

// The 30 s handshake limit becomes 3 s; set before anything reads it.
const bool kShortened = [] { return setenv("EDGESEED_TEST_TIME_DIVISOR", "10", 1) == 0; }();

rtc::Configuration Loopback() {
  rtc::Configuration c;
  c.extraLocalAddresses = {"127.0.0.1"};
  return c;
}

std::shared_ptr<rtc::PeerConnection> NewPeer(rtc::Configuration c = Loopback()) {
  auto r = rtc::PeerConnection::Create(c);
  EXPECT_TRUE(r.ok()) << r.err.text();
  return r.value;
}

rtc::SessionDescription Gathered(rtc::PeerConnection& pc, const rtc::SessionDescription& desc) {
  auto done = pc.GatheringComplete();
  EXPECT_FALSE(pc.SetLocalDescription(desc));
  EXPECT_TRUE(done.WaitFor(10s));
  return *pc.LocalDescription();
}

using rtc_test::SettledDescriptors;

void Replace(std::string& sdp, const std::string& from, const std::string& to) {
  auto at = sdp.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  sdp.replace(at, from.size(), to);
}

// Emulated runs (qemu) set up and fail connections many times slower.
int Slowdown() {
  const char* v = std::getenv("EDGESEED_TEST_SLOWDOWN");
  const int n = v ? std::atoi(v) : 1;
  return n > 1 ? n : 1;
}

struct Watched {
  rtc_test::OnceEvent failed;
  void Watch(rtc::PeerConnection& pc) {
    pc.OnConnectionStateChange([failed = failed](rtc::PeerConnectionState s) {
      if (s == rtc::PeerConnectionState::Failed) failed.Fire();
    });
  }
};

// Our own offers whose answers can never make a connection: each ends failed (or closed by
// us), and everything it held goes, even while the owner's handler keeps the connection alive.
TEST(RtcFaults, FailingOwnOffersReturnDescriptorsToBaseline) {
  {
    // The loop, the event threads and usrsctp exist once per process; count after them.
    auto warm = NewPeer();
    Gathered(*warm, warm->CreateOffer().value);
    warm->Close();
  }
  int baseline = SettledDescriptors(0);
  enum class Fault { WrongFingerprint, UnreachableCandidates, HandshakePastLimit, ClosedByUs };
  for (Fault fault : {Fault::WrongFingerprint, Fault::UnreachableCandidates,
                      Fault::HandshakePastLimit, Fault::ClosedByUs}) {
    SCOPED_TRACE(static_cast<int>(fault));
    auto a = NewPeer(), b = NewPeer();
    Watched w;
    w.Watch(*a);
    auto ch = a->CreateDataChannel("x").value;
    ch->OnOpen([a] {});  // the owner's handler holds the connection: a cycle until it ends
    auto offer = Gathered(*a, a->CreateOffer().value);
    if (fault == Fault::HandshakePastLimit)  // both sides then wait for a ClientHello
      Replace(offer.sdp, "a=setup:actpass", "a=setup:active");
    ASSERT_FALSE(b->SetRemoteDescription(offer));
    auto answer = Gathered(*b, b->CreateAnswer().value);
    switch (fault) {
      case Fault::WrongFingerprint: {
        size_t digit = answer.sdp.find("a=fingerprint:sha-256 ") + 22;
        answer.sdp[digit] = answer.sdp[digit] == '0' ? '1' : '0';
        break;
      }
      case Fault::UnreachableCandidates: b->Close(); break;  // its ports close with it
      case Fault::HandshakePastLimit:
        Replace(answer.sdp, "a=setup:passive", "a=setup:active");
        break;
      case Fault::ClosedByUs: break;
    }
    ASSERT_FALSE(a->SetRemoteDescription(answer));
    if (fault == Fault::ClosedByUs) {
      EXPECT_FALSE(a->Close());
    } else {
      EXPECT_TRUE(w.failed.WaitFor(15s * Slowdown()));
      EXPECT_EQ(a->State(), rtc::PeerConnectionState::Failed);
    }
    b->Close();
    // Not closed by its owner and still referenced: the failure alone frees the transports.
    EXPECT_EQ(SettledDescriptors(baseline), baseline);
    a->Close();
  }
}

// A handler that stops taking messages holds back only its own connection: another browser
// of the same node still gets its data at full rate.
TEST(RtcFaults, PeerThatStopsReadingSlowsOnlyItself) {
  struct Link {
    std::shared_ptr<rtc::PeerConnection> node = NewPeer(), browser = NewPeer();
    std::shared_ptr<rtc::DataChannel> out;
    // The handlers share what they set with the test; none writes into a stack frame.
    std::shared_ptr<std::promise<std::shared_ptr<rtc::DataChannel>>> in =
        std::make_shared<std::promise<std::shared_ptr<rtc::DataChannel>>>();
    bool Open() {
      browser->OnDataChannel(
          [in = in](std::shared_ptr<rtc::DataChannel> ch) { in->set_value(std::move(ch)); });
      rtc_test::OnceEvent open;
      out = node->CreateDataChannel("x").value;
      out->OnOpen([open] { open.Fire(); });
      auto offer = Gathered(*node, node->CreateOffer().value);
      if (browser->SetRemoteDescription(offer)) return false;
      auto answer = Gathered(*browser, browser->CreateAnswer().value);
      if (node->SetRemoteDescription(answer)) return false;
      return open.WaitFor(10s);
    }
    ~Link() {
      node->Close();
      browser->Close();
    }
  };
  Link stalled, served;
  ASSERT_TRUE(stalled.Open());
  ASSERT_TRUE(served.Open());
  std::promise<void> release;
  auto released = release.get_future().share();
  auto stalledIn = stalled.in->get_future().get();
  stalledIn->OnMessage([released](std::span<const uint8_t>, bool) { released.wait(); });
  constexpr size_t kTotal = 16 << 20;
  constexpr size_t kPiece = 64 * 1024;
  auto got = std::make_shared<std::atomic<size_t>>(0);
  rtc_test::OnceEvent all;
  auto servedIn = served.in->get_future().get();
  servedIn->OnMessage([got, all](std::span<const uint8_t> d, bool) {
    if ((*got += d.size()) == kTotal) all.Fire();
  });
  // One writer per link, both driven by buffered-amount-low as the node's writer is.
  struct Writer {
    Writer(std::shared_ptr<rtc::DataChannel> c, size_t l) : ch(std::move(c)), limit(l) {}
    std::shared_ptr<rtc::DataChannel> ch;
    size_t limit;
    std::mutex mu;
    size_t sent = 0;
    void Pump() {
      std::lock_guard lock(mu);
      std::vector<uint8_t> piece(kPiece, 7);
      while (sent < limit && !ch->Send(piece, false)) sent += kPiece;
    }
  };
  // Low-water handlers may still run once the test is over: they own their writer.
  auto toStalled = std::make_shared<Writer>(stalled.out, SIZE_MAX);
  auto toServed = std::make_shared<Writer>(served.out, kTotal);
  for (const auto& w : {toStalled, toServed}) {
    w->ch->SetBufferedAmountLowThreshold(kPiece);
    w->ch->OnBufferedAmountLow([w] { w->Pump(); });
    w->Pump();
  }
  EXPECT_TRUE(all.WaitFor(60s)) << got->load();
  {
    std::lock_guard lock(toStalled->mu);
    // The stalled side holds a bounded amount: its window closed, our queue filled and stopped.
    EXPECT_LT(toStalled->sent, size_t(4) << 20);
  }
  EXPECT_LE(std::dynamic_pointer_cast<rtc::detail::ChannelImpl>(stalledIn)->InboxBytes(),
            rtc::detail::kInboxLimit + 2 * (kPiece + rtc::detail::kInboxMessageCost));
  release.set_value();
}

// The remote may open channels only on its own streams and only as many as the service gives
// one peer; what it opens beyond that is refused with a stream reset and never reported.
TEST(RtcFaults, ChannelOpensOnWrongParityOrPastTheLimitAreRefused) {
  auto a = NewPeer(), b = NewPeer();
  // Shared with the handlers, which may run after a failed assertion has ended the test.
  auto reported = std::make_shared<std::atomic<int>>(0);
  rtc_test::OnceEvent firstOpen;
  b->OnDataChannel([reported, firstOpen](std::shared_ptr<rtc::DataChannel> ch) {
    if (++*reported == 1) ch->OnOpen([firstOpen] { firstOpen.Fire(); });
  });
  auto first = a->CreateDataChannel("first").value;
  auto offer = Gathered(*a, a->CreateOffer().value);
  ASSERT_FALSE(b->SetRemoteDescription(offer));
  auto answer = Gathered(*b, b->CreateAnswer().value);
  ASSERT_FALSE(a->SetRemoteDescription(answer));
  ASSERT_TRUE(firstOpen.WaitFor(10s));
  auto* raw = dynamic_cast<rtc::detail::PeerImpl*>(a.get());
  int sid = first->StreamId();
  struct Case {
    const char* what;
    uint16_t sid;
  };
  for (Case c : {Case{"wrong parity", static_cast<uint16_t>(sid + 1)},
                 Case{"second channel", static_cast<uint16_t>(sid + 2)}}) {
    SCOPED_TRACE(c.what);
    auto extra = raw->OpenOnStream(c.what, c.sid);
    ASSERT_TRUE(extra.ok()) << extra.err.text();
    rtc_test::OnceEvent closed;
    extra.value->OnClose([closed] { closed.Fire(); });
    EXPECT_TRUE(closed.WaitFor(10s));
  }
  EXPECT_EQ(reported->load(), 1);
  EXPECT_TRUE(first->IsOpen());
  a->Close();
  b->Close();
}

// On a connection that tells nobody of remote channels (the node's own offers), a channel the
// remote opens is refused at once, within the channel limit and on the right parity too, and
// the connection's own channel goes on.
TEST(RtcFaults, ChannelsNobodyIsToldOfAreRefused) {
  rtc::Configuration roomy = Loopback();
  roomy.maxChannels = 4;
  auto a = NewPeer(roomy), b = NewPeer(roomy);
  auto gotFirst = std::make_shared<std::promise<std::shared_ptr<rtc::DataChannel>>>();
  b->OnDataChannel([gotFirst](std::shared_ptr<rtc::DataChannel> ch) { gotFirst->set_value(ch); });
  auto first = a->CreateDataChannel("first").value;
  rtc_test::OnceEvent firstOpen;
  first->OnOpen([firstOpen] { firstOpen.Fire(); });
  auto offer = Gathered(*a, a->CreateOffer().value);
  ASSERT_FALSE(b->SetRemoteDescription(offer));
  auto answer = Gathered(*b, b->CreateAnswer().value);
  ASSERT_FALSE(a->SetRemoteDescription(answer));
  ASSERT_TRUE(firstOpen.WaitFor(10s));
  auto firstAtB = gotFirst->get_future().get();
  auto extra = b->CreateDataChannel("extra").value;
  rtc_test::OnceEvent closed;
  extra->OnClose([closed] { closed.Fire(); });
  EXPECT_TRUE(closed.WaitFor(10s));
  // The own channel still carries messages.
  rtc_test::OnceEvent arrived;
  firstAtB->OnMessage([arrived](std::span<const uint8_t>, bool) { arrived.Fire(); });
  std::vector<uint8_t> hello(5, 'h');
  EXPECT_FALSE(first->Send(hello, true));
  EXPECT_TRUE(arrived.WaitFor(10s));
  a->Close();
  b->Close();
}

// Closing while the handshake finishes, at every moment around it: no crash, no leak (run
// under ASan and TSan), and the descriptors all come back.
TEST(RtcFaults, CloseRacingTheEndOfTheHandshake) {
  {
    auto warm = NewPeer();
    warm->Close();
  }
  int baseline = SettledDescriptors(0);
  std::mt19937 rng(42);
  for (int i = 0; i < 12; ++i) {
    auto a = NewPeer(), b = NewPeer();
    auto ch = a->CreateDataChannel("x").value;
    ch->OnOpen([ch] { ch->Send(std::vector<uint8_t>(100, 1), false); });
    b->OnDataChannel([](std::shared_ptr<rtc::DataChannel> in) {
      in->OnMessage([in](std::span<const uint8_t>, bool) { in->Close(); });
    });
    auto offer = Gathered(*a, a->CreateOffer().value);
    ASSERT_FALSE(b->SetRemoteDescription(offer));
    auto answer = Gathered(*b, b->CreateAnswer().value);
    ASSERT_FALSE(a->SetRemoteDescription(answer));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    auto first = i % 2 ? a : b, second = i % 2 ? b : a;
    std::thread other([second] { second->Close(); });
    first->Close();
    other.join();
  }
  EXPECT_EQ(SettledDescriptors(baseline), baseline);
}

}  // namespace

// End to end: the tracker dies and comes back on the same port while the node holds a resource.
// The node must find it again on its own, drop the offer it made on the dead connection, announce
// the resource anew, and serve a browser peer that arrives only afterwards.
// Runs inside the browser harness's network namespace (netns-run).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "browser_fixture.h"
#include "webtorrent/rtc_webrtc.h"

using namespace webtorrent;
using namespace testing_peer;

namespace {

// The 60 s reconnect pause becomes 15 s; the answering side's 30 s deadline stays long enough
// (7.5 s) for Chromium on a loaded machine.
const bool kShortWaits = [] { return setenv("EDGESEED_TEST_TIME_DIVISOR", "4", 1) == 0; }();
// An announce that carries an offer (the re-announces that keep the node known carry none).
const std::string kOfferAnnounce = R"(send message to tracker: {\"numwant\":1)";

// Our WebRTC stack, counting the offers made and the peer connections closed through signalling.
class CountingRtc : public RtcSignaling {
 public:
  std::atomic<int> offers{0};
  std::atomic<int> closes{0};

  base::Result<LocalDescription> NewOffer(const std::vector<std::string>& ice,
                                          ChannelOpened onOpen) override {
    auto made = real_->NewOffer(ice, std::move(onOpen));
    if (!made.ok()) return made;
    offers++;
    made.value.peerConnection = std::make_shared<Counted>(made.value.peerConnection, closes);
    return made;
  }
  base::Result<LocalDescription> NewAnswer(const std::vector<std::string>& ice,
                                           const TrackerSdp& offer, ChannelOpened onOpen) override {
    return real_->NewAnswer(ice, offer, std::move(onOpen));
  }

 private:
  class Counted : public SignalingPeerConnection {
   public:
    Counted(std::shared_ptr<SignalingPeerConnection> pc, std::atomic<int>& closes)
        : pc_(std::move(pc)), closes_(closes) {}
    base::Error SetRemoteDescription(const TrackerSdp& answer) override {
      return pc_->SetRemoteDescription(answer);
    }
    void CloseDataChannel() override { pc_->CloseDataChannel(); }
    base::Error Close() override {
      closes_++;
      return pc_->Close();
    }

   private:
    std::shared_ptr<SignalingPeerConnection> pc_;
    std::atomic<int>& closes_;
  };
  std::shared_ptr<RtcSignaling> real_ = NewWebRtcSignaling();
};

class BrowserTrackerRestartTest : public BrowserE2eTest {
 protected:
  BrowserTrackerRestartTest() { rtc = counting; }
  std::shared_ptr<CountingRtc> counting = std::make_shared<CountingRtc>();
};

}  // namespace

TEST_F(BrowserTrackerRestartTest, NodeReconnectsReannouncesAndServesALaterBrowser) {
  ASSERT_TRUE(kShortWaits);
  const int port = tracker.port();
  cl->AddTorrent(res::GetInfoHash(kUrl).first, {tracker.url()});
  ASSERT_TRUE(WaitFor([&] { return logs.Count(kOfferAnnounce) == 1; }, 30));
  ASSERT_EQ(counting->offers, 1);
  ASSERT_EQ(counting->closes, 0);

  tracker.Stop();
  ASSERT_TRUE(WaitFor([&] {
    return logs.Contains("tracker " + tracker.url() + " connection ended: read message error: ");
  }));
  TrackerProcess again(port);
  ASSERT_EQ(again.port(), port);
  ASSERT_TRUE(
      WaitFor([&] { return logs.Contains("reannouncing 1 infohashes after restart"); }, 60));
  ASSERT_TRUE(WaitFor([&] { return logs.Count(kOfferAnnounce) == 2; }, 30));
  EXPECT_EQ(logs.Count("connected tracker " + tracker.url()), 2);
  EXPECT_EQ(counting->offers, 2);  // a fresh offer on the new connection
  EXPECT_EQ(counting->closes, 1);  // the one left unanswered on the dead connection

  BrowserPeer browser(Args(true));
  CheckServed(browser);
}

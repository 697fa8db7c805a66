// A browser peer that stops reading: it announces with an offer on a tracker, and once the node's
// channel is open it asks for 250 segments of a resource, more than the buffers on both sides
// hold, and never reads past the first message (its message handler never returns: the stack's
// inbox fills and the peer's receive window closes). Every 3 s it asks again, so the link never
// looks silent. Prints "OPEN" when the channel is open; it runs until it is killed.
// Usage: stalled_reader <tracker url> <info hash hex> <resource url> <segments>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/bounded_queue.h"
#include "base/hex.h"
#include "webtorrent/rtc_webrtc.h"
#include "webtorrent/tracker_client.h"

using namespace webtorrent;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <tracker url> <info hash hex> <url> <segments>\n", argv[0]);
    return 2;
  }
  const std::string url = argv[3];
  const int segments = std::atoi(argv[4]);
  Infohash_T ih{};
  auto bytes = base::HexDecode(argv[2]);
  if (!bytes || bytes->size() != ih.size()) return 2;
  std::copy(bytes->begin(), bytes->end(), ih.begin());

  base::BoundedQueue<std::shared_ptr<NetConn>> channels{4};
  auto tc = std::make_shared<TrackerClient>();
  tc->Url = argv[1];
  tc->PeerID = "STALLEDREADERPEER001";
  tc->Rtc = NewWebRtcSignaling();
  tc->GetAnnounceRequest = [](AnnounceEvent e, const Infohash_T&) -> base::Result<AnnounceRequest> {
    AnnounceRequest r;
    r.Event = AnnounceEventString(e);
    return r;
  };
  tc->GetInfoHashes = [](const std::string&) { return std::vector<Infohash_T>{}; };
  tc->AllowNewPeerConn = [](const Infohash_T&, const std::string&) { return true; };
  tc->OnConn = [&channels](std::shared_ptr<NetConn> ch, ChannelContext) {
    channels.Put(std::move(ch));
  };
  tc->Start(nullptr);
  std::shared_ptr<NetConn> ch;
  for (int k = 0; !ch && k < 30; k++) {
    if (auto err = tc->Announce(AnnounceEvent::Started, ih)) {
      std::fprintf(stderr, "announce: %s\n", err.text().c_str());
    }
    auto got = channels.GetFor(std::chrono::seconds(5));
    if (got) ch = *got;
  }
  if (!ch) {
    std::printf("NO CHANNEL\n");
    return 1;
  }
  auto request = [ch, url](int segment) {
    std::string req = R"({"c":3,"i":")" + url + "+" + std::to_string(segment) + R"("})";
    auto r = ch->Send({reinterpret_cast<const uint8_t*>(req.data()), req.size()}, true);
    return r.kind == SendResult::Sent;
  };
  // The handler holds the channel's strand for good, and asks again from there: sends go
  // through the same strand. The program ends by being killed.
  ch->OnMessage([request, segments](std::span<const uint8_t>, bool) {
    for (int k = 0; k < 250; k++) {
      if (!request(k % segments + 1)) break;
    }
    std::printf("ASKED\n");
    std::fflush(stdout);
    for (int k = 0;; k++) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      request(k % segments + 1);
    }
  });
  std::printf("OPEN\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

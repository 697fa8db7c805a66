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
#include "far_peer.h"

using namespace webtorrent;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <tracker url> <info hash hex> <url> <segments>\n", argv[0]);
    return 2;
  }
  const std::string url = argv[3];
  const int segments = std::atoi(argv[4]);
  Infohash_T ih{};
  if (!ParseInfoHash(argv[2], &ih)) return 2;

  base::BoundedQueue<std::shared_ptr<NetConn>> channels{4};
  auto tc =
      NewFarPeerClient(argv[1], "STALLEDREADERPEER001",
                       [&channels](std::shared_ptr<NetConn> ch) { channels.Put(std::move(ch)); });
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

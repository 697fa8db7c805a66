// A browser peer that asks for DTLS renegotiation over and over: it announces with an offer on a
// tracker, and once the node's DTLS handshake is done it asks for a new handshake, and again as
// soon as each one completes, up to <times>. A peer that refuses answers with a no_renegotiation
// alert, which OpenSSL takes as the end of the connection; after 3 s without progress the program
// stops asking all the same. Prints "DTLS UP" once the handshake is done, then, once it stops, one
// line: "RENEGOTIATIONS completed C asked A refused R in T ms" (R: no_renegotiation alerts
// received; T: from the first request to the last completion, or to the last request). Runs until
// it is killed.
// Usage: renegotiating_peer <tracker url> <info hash hex> <times>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "far_peer.h"
#include "platform/rtc/dtls_transport.h"

using namespace webtorrent;
using rtc::detail::DtlsTransport;
using Clock = std::chrono::steady_clock;

namespace {

// Shared between the stack's loop thread (the observer) and main.
struct Asking {
  std::mutex mu;
  std::condition_variable cv;
  uintptr_t handle = 0;  // the first connection's transport; later ones are not ours to ask
  int want = 0;
  int asked = 0;
  int completed = 0;
  bool pending = false;
  bool ended = false;
  bool refusedHere = false;  // our own OpenSSL would not ask
  int refused = 0;           // no_renegotiation alerts from the other end
  Clock::time_point first, progress;
};

Asking state;

// Loop thread: asks once more on the transport that has the handle.
void AskOn(DtlsTransport& dtls) {
  bool ok = dtls.AskRenegotiationForTest();
  std::lock_guard lock(state.mu);
  if (!ok) {
    state.refusedHere = true;
  } else {
    if (state.asked == 0) state.first = Clock::now();
    state.asked++;
    state.pending = true;
    state.progress = Clock::now();
  }
  state.cv.notify_all();
}

void Observe(DtlsTransport& dtls) {
  bool askAgain = false;
  {
    std::lock_guard lock(state.mu);
    if (state.handle == 0) {
      state.handle = dtls.Handle();
      SSL_set_msg_callback(dtls.SslForTest(), [](int write_p, int, int content_type,
                                                 const void* buf, size_t len, SSL*, void*) {
        const auto* alert = static_cast<const uint8_t*>(buf);
        if (!write_p && content_type == SSL3_RT_ALERT && len == 2 &&
            alert[1] == SSL_AD_NO_RENEGOTIATION) {
          std::lock_guard lock(state.mu);
          state.refused++;
        }
      });
      state.cv.notify_all();
      return;
    }
    if (dtls.Handle() != state.handle) return;
    if (!dtls.Connected()) {
      state.ended = true;
    } else if (state.pending && !dtls.RenegotiationPendingForTest()) {
      state.pending = false;
      state.completed++;
      state.progress = Clock::now();
      askAgain = state.asked < state.want;
    }
    state.cv.notify_all();
  }
  if (askAgain) AskOn(dtls);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <tracker url> <info hash hex> <times>\n", argv[0]);
    return 2;
  }
  Infohash_T ih{};
  if (!ParseInfoHash(argv[2], &ih)) return 2;
  state.want = std::atoi(argv[3]);
  DtlsTransport::SetTestObserver(Observe);

  // Nothing is asked on the channel, but letting it go would close the connection.
  std::mutex held_mu;
  std::vector<std::shared_ptr<NetConn>> held;
  auto tc = NewFarPeerClient(argv[1], "RENEGOTIATINGPEER001", [&](std::shared_ptr<NetConn> ch) {
    std::lock_guard lock(held_mu);
    held.push_back(std::move(ch));
  });
  tc->Start(nullptr);

  uintptr_t handle = 0;
  for (int k = 0; !handle && k < 30; k++) {
    if (auto err = tc->Announce(AnnounceEvent::Started, ih)) {
      std::fprintf(stderr, "announce: %s\n", err.text().c_str());
    }
    std::unique_lock lock(state.mu);
    state.cv.wait_for(lock, std::chrono::seconds(5), [] { return state.handle != 0; });
    handle = state.handle;
  }
  if (!handle) {
    std::printf("NO DTLS\n");
    return 1;
  }
  std::printf("DTLS UP\n");
  std::fflush(stdout);
  // A moment for whoever watches the node's loop to take its figure before the first request.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  rtc::detail::RunOnLoop([handle] {
    auto peer = rtc::detail::LookupPeer(handle);
    if (DtlsTransport* dtls = peer ? peer->Dtls() : nullptr) {
      AskOn(*dtls);
    } else {
      std::lock_guard lock(state.mu);
      state.ended = true;
      state.cv.notify_all();
    }
  });

  std::unique_lock lock(state.mu);
  const auto stall = std::chrono::seconds(3);
  for (;;) {
    bool done = state.ended || state.refusedHere ||
                (state.asked > 0 && !state.pending && state.asked >= state.want);
    if (done) break;
    if (state.asked > 0 && Clock::now() - state.progress >= stall) break;
    state.cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  auto ms =
      state.asked
          ? std::chrono::duration_cast<std::chrono::milliseconds>(state.progress - state.first)
                .count()
          : 0;
  std::printf("RENEGOTIATIONS completed %d asked %d refused %d in %lld ms%s%s\n", state.completed,
              state.asked, state.refused, static_cast<long long>(ms),
              state.ended ? " (connection ended)" : "",
              state.refusedHere ? " (refused to ask)" : "");
  std::fflush(stdout);
  lock.unlock();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Answering a remote offer.
#include "webtorrent/webrtc/answering.h"

#include "base/timescale.h"
#include "logger/logger.h"
#include "webtorrent/webrtc/deadline.h"

namespace webtorrent {

namespace {
constexpr long long kAnswerDeadlineSeconds = 30;
}

// On success the caller gets the connection together with the answer to send back. On failure the
// connection is closed here, because the set-up only reports the error and leaves it open.
base::Result<AnsweredPeerConnection> newAnsweringPeerConnection(
    std::shared_ptr<AnsweringTrackerClient> tc, const offerContext& offer,
    const std::string& offeringPeerId) {
  auto pc = newPeerConnection(tc->ICEServers());
  if (!pc.ok()) return base::Error::Wrap("failed to create new connection", pc.err);
  auto answer = initAnsweringPeerConnection(tc, pc.value, offer, offeringPeerId);
  if (!answer.ok()) {
    pc.value->Close();
    return answer.err;
  }
  return AnsweredPeerConnection{pc.value, std::move(answer.value)};
}

base::Result<SessionDescription> initAnsweringPeerConnection(
    const std::shared_ptr<AnsweringTrackerClient>& tc,
    const std::shared_ptr<wrappedPeerConnection>& pc, const offerContext& offer,
    const std::string& offeringPeerId) {
  // The connection owns the channel handler set below, so a strong pointer captured there would
  // form a cycle and keep the connection alive.
  std::weak_ptr<wrappedPeerConnection> weak = pc;
  // Until its channel opens nothing else owns an answered connection (the tracker client keeps
  // only the answer it sent), so the deadline holds it; stopping or firing lets it go.
  auto started =
      OneShotTimer::Start(base::ScaledSeconds(kAnswerDeadlineSeconds), [pc] { (void)pc->Close(); });
  if (!started.ok()) return started.err;
  auto deadline = started.value;
  // Copied because the handler runs after this call has returned, when the caller's offer may be
  // gone.
  std::string offerId = offer.Id;
  Infohash20 infoHash = offer.InfoHash;
  (*pc)->OnDataChannel([weak, tc, deadline, offerId, infoHash,
                        offeringPeerId](std::shared_ptr<rtc::DataChannel> dc) {
    logger::Info("[Proxy] New DataChannel {} {}", dc->Label(), dc->StreamId());
    auto p = weak.lock();
    if (!p) return;
    initDataChannel(
        dc, p,
        [weak, tc, deadline, offerId, infoHash, offeringPeerId](std::shared_ptr<OpenedChannel> s) {
          // Stopping releases the timer's hold; the opened channel's close hook now keeps the
          // connection alive. This runs for each channel that opens, so a peer opening two is
          // counted twice, and the second Stop just returns false.
          deadline->Stop();
          tc->CountConvertedInboundConn();
          auto info = std::make_shared<peerTransInfo>();
          info->SetToPeerID(offeringPeerId);
          tc->OnConn(std::move(s), DataChannelContext{offerId, false, infoHash, weak.lock(), info});
        });
  });
  // The channel handler is already registered, so no channel can arrive unnoticed. An answer can
  // only be created once the remote offer is set.
  if (auto err = (*pc)->SetRemoteDescription(offer.SessDesc)) return err;
  auto answer = (*pc)->CreateAnswer();
  if (!answer.ok()) return answer.err;
  return setAndGatherLocalDescription(*pc, answer.value);
}

}  // namespace webtorrent

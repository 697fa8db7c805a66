/*
 * Implements the signalling interface over the WebRTC stack, translating between tracker
 * descriptions and the stack's own session descriptions. An own offer gets a peer connection with
 * one data channel, has its candidates gathered, and is returned with a handle to the peer. A
 * remote offer goes through the answering set-up, which reports opened channels to a sink object.
 * Either way an opened channel is wrapped as a NetConn with its context and given to the caller's
 * callback.
 */
#include "webtorrent/rtc_webrtc.h"

#include <fmt/format.h>

#include "webtorrent/webrtc/answering.h"
#include "webtorrent/webrtc/webrtc.h"

namespace webtorrent {
namespace {

TrackerSdp ToTracker(const rtc::SessionDescription& d) {
  return {std::string(rtc::SdpTypeName(d.type)), d.sdp};
}

// The type arrives as text from the remote side, so it is parsed first: text that names no SDP
// type gives an error, and no description reaches the stack.
base::Result<rtc::SessionDescription> FromTracker(const TrackerSdp& d) {
  auto type = rtc::ParseSdpType(d.type);
  if (!type.ok()) return base::Error(type.error);
  return rtc::SessionDescription{type.value, d.sdp};
}

class WebRtcPeer : public SignalingPeerConnection {
 public:
  WebRtcPeer(std::shared_ptr<wrappedPeerConnection> pc, std::shared_ptr<rtc::DataChannel> dc)
      : pc_(std::move(pc)), dc_(std::move(dc)) {}
  base::Error SetRemoteDescription(const TrackerSdp& answer) override {
    auto desc = FromTracker(answer);
    if (!desc.ok()) return desc.err;
    return pc_->peerConnection->SetRemoteDescription(desc.value);
  }
  void CloseDataChannel() override {
    if (dc_) (void)dc_->Close();
  }
  base::Error Close() override { return pc_->Close(); }

 private:
  std::shared_ptr<wrappedPeerConnection> pc_;
  // Null on the answering side, where the remote peer opens the channels; CloseDataChannel then
  // does nothing.
  std::shared_ptr<rtc::DataChannel> dc_;
};

// The answering set-up reports opened channels here; the tracker client counts them itself.
class AnswerSink : public AnsweringTrackerClient {
 public:
  AnswerSink(std::vector<std::string> ice, ChannelOpened onOpen)
      : ice_(std::move(ice)), onOpen_(std::move(onOpen)) {}
  std::vector<std::string> ICEServers() override { return ice_; }
  void CountConvertedInboundConn() override {}
  void OnConn(std::shared_ptr<OpenedChannel> stream, DataChannelContext context) override {
    onOpen_(std::make_shared<webrtcNetConn>(std::move(stream), std::move(context)));
  }

 private:
  std::vector<std::string> ice_;
  ChannelOpened onOpen_;
};

class WebRtcSignaling : public RtcSignaling {
 public:
  base::Result<LocalDescription> NewOffer(const std::vector<std::string>& iceServers,
                                          ChannelOpened onOpen) override {
    auto pc = newPeerConnection(iceServers);
    if (!pc.ok()) return pc.err;
    auto wpc = pc.value;
    auto dc = wpc->peerConnection->CreateDataChannel("webrtc-datachannel");
    if (!dc.ok()) {
      (void)wpc->Close();
      return base::Error(fmt::format("creating data channel: {}", dc.err.text()));
    }
    // Held weakly, so that the open handler does not itself keep the peer connection alive. If the
    // connection is gone when the handler runs, the context carries a null pointer.
    std::weak_ptr<wrappedPeerConnection> weakPc = wpc;
    initDataChannel(dc.value, wpc, [onOpen, weakPc](std::shared_ptr<OpenedChannel> stream) {
      DataChannelContext ctx;
      ctx.LocalOffered = true;
      ctx.peerConnection = weakPc.lock();
      onOpen(std::make_shared<webrtcNetConn>(std::move(stream), std::move(ctx)));
    });
    auto offer = wpc->peerConnection->CreateOffer();
    // From here on a failure has to close both the channel and the connection, because the caller
    // gets a handle to them only on success.
    if (!offer.ok()) {
      (void)dc.value->Close();
      (void)wpc->Close();
      return offer.err;
    }
    auto gathered = setAndGatherLocalDescription(*wpc, offer.value);
    if (!gathered.ok()) {
      (void)dc.value->Close();
      (void)wpc->Close();
      return gathered.err;
    }
    return LocalDescription{std::make_shared<WebRtcPeer>(wpc, dc.value), ToTracker(gathered.value)};
  }

  base::Result<LocalDescription> NewAnswer(const std::vector<std::string>& iceServers,
                                           const TrackerSdp& remoteOffer,
                                           ChannelOpened onOpen) override {
    auto desc = FromTracker(remoteOffer);
    if (!desc.ok()) return desc.err;
    offerContext offer;
    offer.SessDesc = desc.value;
    auto sink = std::make_shared<AnswerSink>(iceServers, std::move(onOpen));
    // The channels are opened by the remote peer after this returns, so they arrive through the
    // sink and not in the result.
    auto answered = newAnsweringPeerConnection(sink, offer, "");
    if (!answered.ok()) return answered.err;
    return LocalDescription{std::make_shared<WebRtcPeer>(answered.value.peerConnection, nullptr),
                            ToTracker(answered.value.answer)};
  }
};

}  // namespace

std::shared_ptr<RtcSignaling> NewWebRtcSignaling() {
  return std::make_shared<WebRtcSignaling>();
}

}  // namespace webtorrent

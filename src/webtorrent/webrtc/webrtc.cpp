// Peer-connection creation, local descriptions and the bring-up of opened channels.
#include "webtorrent/webrtc/webrtc.h"

#include <fmt/format.h>

#include "logger/logger.h"

namespace webtorrent {
namespace {

struct Api {
  ApiSettings settings;
};

std::mutex api_mu;
Api* api = nullptr;

const Api& TheApi() {
  std::lock_guard lock(api_mu);
  if (!api) api = new Api{ApiSettings{}};
  return *api;
}

// Serialises every peer-connection creation in the process.
std::mutex creation_mu;

}  // namespace

void InitWebRtcApi(ApiSettings settings) {
  std::lock_guard lock(api_mu);
  if (!api) api = new Api{std::move(settings)};
}

base::Error wrappedPeerConnection::Close() {
  std::lock_guard lock(closeMu);
  return CloseWrapper ? CloseWrapper() : base::Error();
}

std::string peerTransInfo::ToPeerID() const {
  std::lock_guard lock(mu_);
  return toPeerID_;
}

void peerTransInfo::SetToPeerID(std::string id) {
  std::lock_guard lock(mu_);
  toPeerID_ = std::move(id);
}

base::Result<std::optional<rtc::CandidatePair>> DataChannelContext::GetSelectedIceCandidatePair() const {
  if (!peerConnection || !peerConnection->peerConnection) return base::Error("no peer connection");
  return peerConnection->peerConnection->SelectedCandidatePair();
}

ChannelRead OpenedChannel::ReadDataChannel(std::span<uint8_t> buf) {
  auto r = stream_->Read(buf);
  return ChannelRead{r.n, r.isText, std::move(r.err)};
}

base::Result<size_t> OpenedChannel::WriteDataChannel(std::span<const uint8_t> data, bool isText) {
  return stream_->Write(data, isText);
}

std::function<base::Error()> hookDataChannelCloser(std::shared_ptr<rtc::DataChannelStream> stream,
                                                   std::shared_ptr<wrappedPeerConnection> pc,
                                                   std::shared_ptr<rtc::DataChannel> dc) {
  return [stream = std::move(stream), pc = std::move(pc), dc = std::move(dc)]() -> base::Error {
    stream->Close();
    pc->Close();
    dc->Close();
    return {};
  };
}

base::Result<std::shared_ptr<wrappedPeerConnection>> newPeerConnection(const std::vector<std::string>& iceServers) {
  std::lock_guard lock(creation_mu);
  rtc::Configuration config;
  config.iceServers = iceServers;
  config.extraLocalAddresses = TheApi().settings.extraLocalAddresses;
  auto created = rtc::PeerConnection::Create(config);
  if (!created.ok()) return created.err;
  auto wrapped = std::make_shared<wrappedPeerConnection>();
  wrapped->peerConnection = created.value;
  std::weak_ptr<rtc::PeerConnection> weakPc = created.value;
  wrapped->CloseWrapper = [weakPc]() -> base::Error {
    if (auto pc = weakPc.lock()) return pc->Close();
    return {};
  };
  // The handler must not own the wrapper: the connection owns the handler.
  std::weak_ptr<wrappedPeerConnection> weak = wrapped;
  created.value->OnConnectionStateChange([weak](rtc::PeerConnectionState state) {
    logger::Warn("webrtc PeerConnection state changed to {}", rtc::StateName(state));
    if (state != rtc::PeerConnectionState::Disconnected) return;
    if (auto w = weak.lock()) w->Close();
  });
  return wrapped;
}

base::Result<SessionDescription> setAndGatherLocalDescription(wrappedPeerConnection& pc, const SessionDescription& desc) {
  auto gathered = pc->GatheringComplete();
  if (auto err = pc->SetLocalDescription(desc)) return base::Error::Wrap("setting local description", err);
  gathered.Wait();
  auto local = pc->LocalDescription();
  if (!local) return base::Error("no local description");
  return *local;
}

void initDataChannel(const std::shared_ptr<rtc::DataChannel>& dc, const std::shared_ptr<wrappedPeerConnection>& pc,
                     std::function<void(std::shared_ptr<OpenedChannel>)> onOpen) {
  dc->OnClose([] {});
  std::weak_ptr<rtc::DataChannel> weakDc = dc;
  dc->OnOpen([weakDc, pc, onOpen = std::move(onOpen)] {
    auto channel = weakDc.lock();
    if (!channel) return;
    auto detached = rtc::Detach(channel);
    if (!detached.ok()) {
      // The channel ended between opening and now: nothing to hand over.
      logger::Warn("detaching data channel: {}", detached.err.text());
      pc->Close();
      return;
    }
    auto hook = hookDataChannelCloser(detached.value, pc, channel);
    onOpen(std::make_shared<OpenedChannel>(detached.value, std::move(hook)));
  });
}

std::string webrtcNetAddr::String() const {
  if (candidate.address.find(':') != std::string::npos) return fmt::format("[{}]:{}", candidate.address, candidate.port);
  return fmt::format("{}:{}", candidate.address, candidate.port);
}

namespace {
std::string AddrOf(const DataChannelContext& ctx, bool local) {
  auto pair = ctx.GetSelectedIceCandidatePair();
  if (!pair.ok() || !pair.value) return webrtcNetAddr{rtc::Candidate{"0.0.0.0", 0, "udp", "host", 0, ""}}.String();
  return webrtcNetAddr{local ? pair.value->local : pair.value->remote}.String();
}
}  // namespace

std::string webrtcNetConn::LocalAddr() { return AddrOf(context_, true); }
std::string webrtcNetConn::RemoteAddr() { return AddrOf(context_, false); }

}  // namespace webtorrent

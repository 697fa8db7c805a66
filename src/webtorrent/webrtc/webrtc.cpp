// Peer-connection creation, local descriptions and the bring-up of opened channels.
#include "webtorrent/webrtc/webrtc.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread_start.h"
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

std::mutex executor_mu;
std::optional<boost::asio::any_io_executor> peer_executor;

}  // namespace

void SetPeerServiceExecutor(boost::asio::any_io_executor executor) {
  std::lock_guard lock(executor_mu);
  peer_executor = std::move(executor);
}

base::Result<boost::asio::any_io_executor> PeerServiceExecutor() {
  std::lock_guard lock(executor_mu);
  if (peer_executor) return *peer_executor;
  // Lives for the process: strands of it may be held by connections until the very end. The
  // work guard lives inside it, so the one pointer keeps both reachable.
  struct OwnContext {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        ioc.get_executor()};
  };
  static auto* own = new OwnContext;
  auto* context = &own->ioc;
  if (base::Error err = base::StartDetachedThread("peer-serve", [context] { context->run(); }))
    return base::Error(fmt::format("starting the peer connections' thread: {}", err.text()));
  peer_executor = context->get_executor();
  return *peer_executor;
}

void InitWebRtcApi(ApiSettings settings) {
  rtc::SetDebugLog([](std::string_view line) { logger::Debug("webrtc: {}", line); });
  std::lock_guard lock(api_mu);
  if (!api) api = new Api{std::move(settings)};
}

namespace {
std::atomic<size_t> g_unclosed{0};
}  // namespace

wrappedPeerConnection::wrappedPeerConnection() {
  ++g_unclosed;
}

wrappedPeerConnection::~wrappedPeerConnection() {
  if (counted_) --g_unclosed;
}

size_t UnclosedPeerConnections() {
  return g_unclosed.load();
}

base::Error wrappedPeerConnection::Close() {
  std::lock_guard lock(closeMu);
  if (std::exchange(counted_, false)) --g_unclosed;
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

base::Result<std::optional<rtc::CandidatePair>> DataChannelContext::GetSelectedIceCandidatePair()
    const {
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

base::Result<std::shared_ptr<wrappedPeerConnection>> newPeerConnection(
    const std::vector<std::string>& iceServers) {
  auto executor = PeerServiceExecutor();
  if (!executor.ok()) return executor.err;
  std::lock_guard lock(creation_mu);
  rtc::Configuration config;
  config.iceServers = iceServers;
  config.extraLocalAddresses = TheApi().settings.extraLocalAddresses;
  // A remote peer may open more than one channel on a connection and each is handed over;
  // a few are enough for that, and the bound keeps one peer from holding many.
  config.maxChannels = 4;
  // Every event of the connection and its channels runs on its strand of the peer service.
  Strand strand = boost::asio::make_strand(executor.value);
  config.post = [strand](std::function<void()> f) { boost::asio::post(strand, std::move(f)); };
  auto created = rtc::PeerConnection::Create(config);
  if (!created.ok()) return created.err;
  auto wrapped = std::make_shared<wrappedPeerConnection>();
  wrapped->peerConnection = created.value;
  wrapped->strand = strand;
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

base::Result<SessionDescription> setAndGatherLocalDescription(wrappedPeerConnection& pc,
                                                              const SessionDescription& desc) {
  auto gathered = pc->GatheringComplete();
  if (auto err = pc->SetLocalDescription(desc))
    return base::Error::Wrap("setting local description", err);
  gathered.Wait();
  auto local = pc->LocalDescription();
  if (!local) return base::Error("no local description");
  return *local;
}

void initDataChannel(const std::shared_ptr<rtc::DataChannel>& dc,
                     const std::shared_ptr<wrappedPeerConnection>& pc,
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
    onOpen(std::make_shared<OpenedChannel>(channel, detached.value, std::move(hook)));
  });
}

std::string webrtcNetAddr::String() const {
  if (candidate.address.find(':') != std::string::npos)
    return fmt::format("[{}]:{}", candidate.address, candidate.port);
  return fmt::format("{}:{}", candidate.address, candidate.port);
}

namespace {
std::string AddrOf(const DataChannelContext& ctx, bool local) {
  auto pair = ctx.GetSelectedIceCandidatePair();
  if (!pair.ok() || !pair.value)
    return webrtcNetAddr{rtc::Candidate{"0.0.0.0", 0, "udp", "host", 0, ""}}.String();
  return webrtcNetAddr{local ? pair.value->local : pair.value->remote}.String();
}
}  // namespace

std::string webrtcNetConn::LocalAddr() {
  return AddrOf(context_, true);
}
std::string webrtcNetConn::RemoteAddr() {
  return AddrOf(context_, false);
}

namespace {
Strand StrandOf(const DataChannelContext& ctx) {
  if (ctx.peerConnection && ctx.peerConnection->strand) return *ctx.peerConnection->strand;
  auto executor = PeerServiceExecutor();
  if (executor.ok()) return boost::asio::make_strand(executor.value);
  // No thread for the shared executor: a strand of a context that never runs leaves the
  // channel without events, and its owner closes it when it ends.
  static auto* idle = new boost::asio::io_context(1);
  return boost::asio::make_strand(idle->get_executor());
}
}  // namespace

webrtcNetConn::webrtcNetConn(std::shared_ptr<OpenedChannel> stream, DataChannelContext context)
    : stream_(std::move(stream)), context_(std::move(context)), strand_(StrandOf(context_)) {}

Strand webrtcNetConn::executor() const {
  return strand_;
}

void webrtcNetConn::OnMessage(std::function<void(std::span<const uint8_t>, bool)> h) {
  stream_->Channel()->OnMessage(std::move(h));
}

void webrtcNetConn::OnEnded(std::function<void(const base::Error&)> h) {
  // The stack runs its close handler only for an end that comes after it was set: a channel
  // that ended before is reported here, once either way.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto fire = [once, h = std::move(h)] {
    if (!once->exchange(true)) h(base::Error("data channel closed"));
  };
  const auto& channel = stream_->Channel();
  channel->OnClose(fire);
  if (!channel->IsOpen()) boost::asio::post(strand_, fire);
}

SendResult webrtcNetConn::Send(std::span<const uint8_t> data, bool isText) {
  base::Error err = stream_->Channel()->Send(data, isText);
  if (!err) return SendResult::Ok();
  if (err.text() == "channel full") return {SendResult::Full, {}};
  return {SendResult::Failed, std::move(err)};
}

size_t webrtcNetConn::BufferedAmount() const {
  return stream_->Channel()->BufferedAmount();
}

void webrtcNetConn::SetBufferedAmountLowThreshold(size_t bytes) {
  stream_->Channel()->SetBufferedAmountLowThreshold(bytes);
}

size_t webrtcNetConn::PathWindow() const {
  return stream_->Channel()->PathWindow();
}

void webrtcNetConn::OnBufferedAmountLow(std::function<void()> h) {
  stream_->Channel()->OnBufferedAmountLow(std::move(h));
}

base::Error webrtcNetConn::Close() {
  return stream_->Close();
}

}  // namespace webtorrent

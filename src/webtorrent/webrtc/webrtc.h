#pragma once
// The node's thin layer over the WebRTC stack: peer-connection creation with state logging,
// non-trickle local descriptions, opened channels handed over as message streams whose close
// tears down the whole peer connection, and the data-channel adapter for the segment exchange.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/rtc/rtc.h"
#include "webtorrent/webrtc/netconn.h"

namespace webtorrent {

using SessionDescription = rtc::SessionDescription;
using Infohash20 = std::array<uint8_t, 20>;

// The stack's settings the process-wide API object is built from. Channels are always
// detached; `extraLocalAddresses` lets tests gather on loopback.
struct ApiSettings {
  bool detachDataChannels = true;
  std::vector<std::string> extraLocalAddresses;
};

// Builds the process-wide API object. Made with the default settings on first use when never
// called; calling it again has no effect.
void InitWebRtcApi(ApiSettings settings = {});

// The executor that runs every peer connection's events (each connection on a strand of its
// own). The peer service sets it once, before the first connection; until then the adapter
// runs one of its own on one thread.
void SetPeerServiceExecutor(boost::asio::any_io_executor executor);
base::Result<boost::asio::any_io_executor> PeerServiceExecutor();

// The node's handle on one peer connection. Close may race from the close hook, the answer
// deadline, the state handler and the tracker client: it is serialised and idempotent.
struct wrappedPeerConnection {
  wrappedPeerConnection();
  ~wrappedPeerConnection();
  wrappedPeerConnection(const wrappedPeerConnection&) = delete;
  wrappedPeerConnection& operator=(const wrappedPeerConnection&) = delete;

  std::shared_ptr<rtc::PeerConnection> peerConnection;
  std::mutex closeMu;
  std::function<base::Error()> CloseWrapper;
  // Where this connection's events run, one at a time.
  std::optional<Strand> strand;

  rtc::PeerConnection* operator->() const { return peerConnection.get(); }
  base::Error Close();

 private:
  bool counted_ = true;  // in UnclosedPeerConnections(); guarded by closeMu
};

// Peer connections made and not yet closed, in the whole process: offers waiting for an answer,
// answers being set up, and connections with an open channel.
size_t UnclosedPeerConnections();

// The remote peer id as learned from signalling; shared between an outbound offer's record and
// the context handed over when its channel opens, so an id that arrives later is seen.
class peerTransInfo {
 public:
  std::string ToPeerID() const;
  void SetToPeerID(std::string id);

 private:
  mutable std::mutex mu_;
  std::string toPeerID_;
};

struct DataChannelContext {
  std::string OfferId;
  bool LocalOffered = false;
  Infohash20 InfoHash{};
  std::shared_ptr<wrappedPeerConnection> peerConnection;
  std::shared_ptr<peerTransInfo> transInfo;

  // The pair selected by ICE; none before selection or after the close.
  base::Result<std::optional<rtc::CandidatePair>> GetSelectedIceCandidatePair() const;
};

struct ChannelRead {
  size_t n = 0;         // bytes of the one whole message now at the front of the buffer
  bool isText = false;  // the message was a text message
  base::Error err;      // a message longer than the buffer, or the channel's end
};

// The operations of a detached data channel that the node uses.
class datachannelReadWriter {
 public:
  virtual ~datachannelReadWriter() = default;
  virtual ChannelRead ReadDataChannel(std::span<uint8_t> buf) = 0;
  virtual base::Result<size_t> WriteDataChannel(std::span<const uint8_t> data, bool isText) = 0;
  ChannelRead Read(std::span<uint8_t> buf) { return ReadDataChannel(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> data) {
    return WriteDataChannel(data, false);
  }
};

// What every open callback receives: the opened channel, whose Close runs the close hook.
class OpenedChannel final : public datachannelReadWriter {
 public:
  OpenedChannel(std::shared_ptr<rtc::DataChannel> channel,
                std::shared_ptr<rtc::DataChannelStream> stream,
                std::function<base::Error()> closeHook)
      : channel_(std::move(channel)),
        stream_(std::move(stream)),
        closeHook_(std::move(closeHook)) {}
  ChannelRead ReadDataChannel(std::span<uint8_t> buf) override;
  base::Result<size_t> WriteDataChannel(std::span<const uint8_t> data, bool isText) override;
  base::Error Close() { return closeHook_(); }
  const std::shared_ptr<rtc::DataChannel>& Channel() const { return channel_; }

 private:
  std::shared_ptr<rtc::DataChannel> channel_;
  std::shared_ptr<rtc::DataChannelStream> stream_;
  std::function<base::Error()> closeHook_;
};

using onDataChannelOpen = std::function<void(std::shared_ptr<OpenedChannel>, DataChannelContext)>;

// The close hook: closes the stream, then the peer connection, then the channel; always succeeds.
std::function<base::Error()> hookDataChannelCloser(std::shared_ptr<rtc::DataChannelStream> stream,
                                                   std::shared_ptr<wrappedPeerConnection> pc,
                                                   std::shared_ptr<rtc::DataChannel> dc);

base::Result<std::shared_ptr<wrappedPeerConnection>> newPeerConnection(
    const std::vector<std::string>& iceServers);

// Sets `desc` as the local description and returns it once ICE gathering has finished, with
// every candidate inside.
base::Result<SessionDescription> setAndGatherLocalDescription(wrappedPeerConnection& pc,
                                                              const SessionDescription& desc);

void initDataChannel(const std::shared_ptr<rtc::DataChannel>& dc,
                     const std::shared_ptr<wrappedPeerConnection>& pc,
                     std::function<void(std::shared_ptr<OpenedChannel>)> onOpen);

// An address made from one ICE candidate.
struct webrtcNetAddr {
  rtc::Candidate candidate;
  std::string Network() const { return "webrtc"; }
  std::string String() const;  // "192.0.2.7:443", "[fe80::1]:443"
};

// The network-connection adapter the segment exchange uses: the channel's messages, its end and
// its low-water mark as events on the connection's strand; sends that never wait.
class webrtcNetConn final : public NetConn {
 public:
  webrtcNetConn(std::shared_ptr<OpenedChannel> stream, DataChannelContext context);

  Strand executor() const override;
  void OnMessage(std::function<void(std::span<const uint8_t>, bool)> h) override;
  void OnEnded(std::function<void(const base::Error&)> h) override;
  SendResult Send(std::span<const uint8_t> data, bool isText) override;
  size_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(size_t bytes) override;
  void OnBufferedAmountLow(std::function<void()> h) override;
  size_t PathWindow() const override;
  base::Error Close() override;
  // "0.0.0.0:0" when no pair is selected.
  std::string LocalAddr() override;
  std::string RemoteAddr() override;

  // Data channels have no deadlines; these accept any time and change nothing.
  template <class T>
  base::Error SetDeadline(T) {
    return {};
  }
  template <class T>
  base::Error SetReadDeadline(T) {
    return {};
  }
  template <class T>
  base::Error SetWriteDeadline(T) {
    return {};
  }

  base::Result<std::optional<rtc::CandidatePair>> GetSelectedIceCandidatePair() const {
    return context_.GetSelectedIceCandidatePair();
  }
  const DataChannelContext& Context() const { return context_; }

 private:
  std::shared_ptr<OpenedChannel> stream_;
  DataChannelContext context_;
  Strand strand_;
};

}  // namespace webtorrent

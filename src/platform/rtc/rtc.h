#pragma once
// A WebRTC data-channel stack: ICE (libnice), DTLS 1.2 (OpenSSL) and SCTP (usrsctp) composed
// into peer connections that carry data channels only. It depends on nothing of the node.
//
// Threads: one loop thread does every protocol step of every connection (ICE, DTLS, SCTP and
// their timers). A connection's handlers run through its `post` (by default on the stack's event
// threads), in order, one at a time. Handlers may call back into the stack (close a connection,
// send on a channel) but should hand long work elsewhere.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/rtc_sdp/sdp.h"

namespace rtc {

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view StateName(PeerConnectionState state);

struct Configuration {
  // ICE server URLs; only "stun:host:port" is understood (host names are resolved).
  std::vector<std::string> iceServers;
  // Local addresses to gather on instead of the machine's interfaces (loopback is never among
  // those). Empty in production.
  std::vector<std::string> extraLocalAddresses;
  // Where this connection's events and handlers run, in order, one at a time (for example an
  // Asio strand's post). Never blocks. Empty: the stack delivers them itself.
  std::function<void(std::function<void()>)> post;
  // Data channels the connection holds open at once; the remote's OPEN past this is refused.
  // The node serves one channel per browser.
  size_t maxChannels = 1;
};

struct Candidate {
  std::string address;  // "192.0.2.7", "fe80::1"
  uint16_t port = 0;
  std::string protocol;  // "udp"
  std::string type;      // "host", "srflx", "prflx", "relay"
  uint32_t priority = 0;
  std::string foundation;
};

struct CandidatePair {
  Candidate local;
  Candidate remote;
};

// One received message of a detached channel.
struct ReadResult {
  size_t n = 0;
  bool isText = false;
  base::Error err;  // "message too long" (the message is lost), or the channel's end
};

// Set once; every waiter wakes. Obtainable before the event can happen.
class Signal {
 public:
  void Wait();
  bool WaitFor(std::chrono::milliseconds timeout);
  bool IsSet();
  void Set();

 private:
  struct State;
  std::shared_ptr<State> state_ = MakeState();
  static std::shared_ptr<State> MakeState();
};

class PeerConnection;

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string Label() const = 0;
  // The SCTP stream id; -1 until the DTLS role has chosen it.
  virtual int StreamId() const = 0;
  virtual bool IsOpen() const = 0;

  // Run through the connection's `post`. A handler set after the channel opened (or ended)
  // still runs once.
  virtual void OnOpen(std::function<void()> handler) = 0;
  virtual void OnClose(std::function<void()> handler) = 0;

  // Each received message, in order. A channel keeps at most a bounded amount of undelivered
  // data; past that the stack stops reading that association (the peer's window closes) until
  // the handlers catch up. Without a handler, messages wait for Read.
  virtual void OnMessage(std::function<void(std::span<const uint8_t> data, bool isText)>) = 0;
  // Never blocks: {} when the whole message was queued; "channel full" when it would pass the
  // channel's send buffer (nothing queued); an error once closed.
  virtual base::Error Send(std::span<const uint8_t> data, bool isText) = 0;
  // Bytes queued by Send and not yet taken by the association.
  virtual size_t BufferedAmount() const = 0;
  virtual void SetBufferedAmountLowThreshold(size_t bytes) = 0;
  // Runs once each time the buffered amount falls to or below the threshold after having been
  // above it. A writer that got "channel full" waits for it.
  virtual void OnBufferedAmountLow(std::function<void()> handler) = 0;
  // The association's congestion window in bytes when last read (at most a millisecond old while
  // data flows): about what the path holds in flight. 0 before the association is up.
  virtual size_t PathWindow() const = 0;

  // One whole message per call; blocks until a message arrives or the channel ends.
  virtual ReadResult Read(std::span<uint8_t> buf) = 0;
  // Sends one message (text or binary); waits while the channel is full.
  virtual base::Result<size_t> Write(std::span<const uint8_t> data, bool isText) = 0;
  // Resets the outgoing stream and ends reads; idempotent.
  virtual base::Error Close() = 0;
};

// A detached channel: reads and writes without per-message callbacks.
class DataChannelStream {
 public:
  explicit DataChannelStream(std::shared_ptr<DataChannel> channel) : channel_(std::move(channel)) {}
  ReadResult Read(std::span<uint8_t> buf) { return channel_->Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> data, bool isText) {
    return channel_->Write(data, isText);
  }
  base::Error Close() { return channel_->Close(); }

 private:
  std::shared_ptr<DataChannel> channel_;
};

// Detaching fails only for a channel that is not open.
base::Result<std::shared_ptr<DataChannelStream>> Detach(
    const std::shared_ptr<DataChannel>& channel);

class PeerConnection {
 public:
  static base::Result<std::shared_ptr<PeerConnection>> Create(const Configuration& config);
  virtual ~PeerConnection() = default;

  // Reliable, ordered; opened once the association is up.
  virtual base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label) = 0;

  virtual base::Result<SessionDescription> CreateOffer() = 0;
  virtual base::Result<SessionDescription> CreateAnswer() = 0;
  virtual base::Error SetLocalDescription(const SessionDescription& desc) = 0;
  virtual base::Error SetRemoteDescription(const SessionDescription& desc) = 0;
  // With every candidate gathered so far; none before a local description is set.
  virtual std::optional<SessionDescription> LocalDescription() = 0;
  // Set when ICE gathering completes; may be taken before the local description is set.
  virtual Signal GatheringComplete() = 0;

  virtual PeerConnectionState State() = 0;
  virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;

  // None before ICE has selected a pair or after the close.
  virtual std::optional<CandidatePair> SelectedCandidatePair() = 0;

  // Idempotent; ends every channel.
  virtual base::Error Close() = 0;
};

// The SHA-256 fingerprint of this process's certificate ("AB:CD:...").
std::string LocalFingerprint();

// Where the stack's debug lines go (none until set): what it leaves out of a remote peer's
// input. The sink is called on the loop thread and must not block.
void SetDebugLog(std::function<void(std::string_view line)> sink);

}  // namespace rtc

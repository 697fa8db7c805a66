#pragma once
// The SCTP association over DTLS: one usrsctp AF_CONN socket, its input and output, reads
// (which stop while the data channels cannot take more), sends and stream resets. Loop thread
// only. Exists from the end of the DTLS handshake.
#include <usrsctp.h>

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "platform/rtc/internal.h"

namespace rtc::detail {

constexpr uint16_t kSctpPort = 5000;
// Each stream costs memory in both directions for the association's whole life: 256 of them
// held about 22 KiB more per open connection than 16 (bench_rtc 0 100). A peer of this service
// opens one channel, and browsers open theirs on the lowest free stream of their parity, so 16
// leave ample room; Chromium and Firefox were checked with it.
constexpr uint16_t kSctpStreams = 16;

// What the association did with one message offered to it.
enum class SendOutcome { Sent, WouldBlock, Failed };

// What the association tells its user, on the loop thread.
struct SctpEvents {
  std::function<void()> up;
  std::function<void()> down;
  // One whole message; larger than `kMaxMessageSize` ones are dropped.
  std::function<void(uint16_t sid, uint32_t ppid, std::vector<uint8_t> message)> message;
  // Streams the peer reset (incoming) or whose reset we asked for completed (outgoing).
  std::function<void(std::span<const uint16_t> sids, bool incoming, bool outgoing)> reset;
};

// Turns what a socket read returns (pieces of messages and notifications) into events.
class SctpMessageReader {
 public:
  SctpMessageReader(size_t maxMessageSize, const SctpEvents& events)
      : maxMessageSize_(maxMessageSize), events_(events) {}
  void Read(const uint8_t* data, size_t len, const sctp_rcvinfo& info, int flags);
  void Forget(uint16_t sid) { partial_.erase(sid); }
  // Bytes written into partial messages so far: the reader's work, which grows with what it
  // keeps, not with what it throws away.
  size_t BytesBuffered() const { return bytesBuffered_; }

 private:
  void Notification(const uint8_t* data, size_t len);
  const size_t maxMessageSize_;
  const SctpEvents& events_;
  std::map<uint16_t, std::vector<uint8_t>> partial_;
  size_t bytesBuffered_ = 0;
};

class SctpAssociation {
 public:
  struct Callbacks {
    std::function<void(std::span<const uint8_t>)> output;  // one packet for DTLS
    std::function<bool()> paused;  // true while the reader has no room: reads wait
    // The socket has news (data, notifications, room to send). Called inside usrsctp: it may
    // only schedule a drain.
    std::function<void()> news;
  };
  // Makes and binds the socket; nullptr (with nothing left behind) when usrsctp refuses.
  static std::unique_ptr<SctpAssociation> Start(uintptr_t handle, size_t maxMessageSize,
                                                SctpEvents events, Callbacks callbacks);
  // Sends the INIT. It leaves from inside this call through the output callback, which finds
  // the association through its connection: the owner must hold the association already.
  bool Connect(uint16_t remotePort);
  ~SctpAssociation() { Close(); }
  // Sends ABORT and frees the socket; nothing more happens afterwards.
  void Close();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  void Input(std::span<const uint8_t> packet);
  SendOutcome Send(uint16_t sid, uint32_t ppid, std::span<const uint8_t> payload);
  void ResetStream(uint16_t sid);
  void ForgetPartial(uint16_t sid) { reader_.Forget(sid); }
  // Takes what the socket holds while the reader has room.
  void Drain();
  // The primary path's congestion window and smoothed round trip; zeros before the association
  // is up. Never from inside usrsctp's callbacks.
  struct Path {
    uint32_t cwndBytes = 0;
    uint32_t srttMs = 0;
    uint32_t unackedChunks = 0;
  };
  Path ReadPath() const;
  // Sizes the send buffer to what the path needs in flight for `cwndBytes`, within the process's
  // budget (send_budget.h); a message larger than that still gets the room it needs.
  void FollowWindow(uint32_t cwndBytes);
  size_t SendBuffer() const { return sendBuffer_; }

  // Reached from usrsctp's callbacks.
  void Output(const void* data, size_t len) {
    callbacks_.output({static_cast<const uint8_t*>(data), len});
  }
  void News() { callbacks_.news(); }

 private:
  SctpAssociation(uintptr_t handle, size_t maxMessageSize, SctpEvents events, Callbacks callbacks)
      : handle_(handle),
        events_(std::move(events)),
        callbacks_(std::move(callbacks)),
        reader_(maxMessageSize, events_) {}
  bool Configure();

  const uintptr_t handle_;
  const SctpEvents events_;
  const Callbacks callbacks_;
  SctpMessageReader reader_;
  bool SetSendBuffer(size_t bytes);

  struct socket* sock_ = nullptr;
  bool closed_ = false;
  size_t sendBuffer_ = 0;
};

}  // namespace rtc::detail

#pragma once
// The data channels of a peer connection. A channel: received messages go to its handler (or
// wait for Read), sent messages wait in its own bounded queue until the association takes them.
// The table: the channels by stream, their opening (DCEP) and closing (stream resets).
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "platform/rtc/internal.h"
#include "platform/rtc/rtc.h"
#include "platform/rtc/sctp_association.h"

namespace rtc::detail {

class ChannelImpl;

// What a channel asks of its connection, from any thread.
class ChannelHost {
 public:
  // Sends and reads may go on: the loop looks at the queues in a later turn.
  virtual void Wake() = 0;
  // The channel was closed locally and its queue is empty: reset its stream.
  virtual void CloseChannel(const std::shared_ptr<ChannelImpl>& channel) = 0;
  // The association's last congestion window; any thread.
  virtual size_t PathWindow() const = 0;
  // The largest message the remote takes (its a=max-message-size), when below ours.
  virtual size_t MaxSendSize() const = 0;

 protected:
  ~ChannelHost() = default;
};

// What a channel keeps of received but undelivered messages before it stops the association's
// reads; the peer then meets a closed SCTP receive window instead of our memory growing.
constexpr size_t kInboxLimit = 256 * 1024;
// Counted per message on top of its bytes, so that a flood of empty messages is bounded too.
constexpr size_t kInboxMessageCost = 64;
// What Send queues before it answers "channel full". One largest message always fits into an
// empty queue; the association's own send buffer lies behind it.
constexpr size_t kSendQueueLimit = 256 * 1024;
// The largest message we take or send, as our descriptions advertise (a=max-message-size).
constexpr size_t kMaxMessageSize = 262144;

constexpr uint32_t kPpidDcep = 50;
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;
constexpr uint8_t kDcepAck = 0x02;
constexpr uint8_t kDcepOpen = 0x03;

class ChannelImpl final : public DataChannel, public std::enable_shared_from_this<ChannelImpl> {
 public:
  ChannelImpl(std::weak_ptr<ChannelHost> host, std::string label, int sid, Poster post)
      : host_(std::move(host)), label_(std::move(label)), post_(std::move(post)), sid_(sid) {}

  std::string Label() const override { return label_; }
  int StreamId() const override;
  bool IsOpen() const override;
  void OnOpen(std::function<void()> handler) override;
  void OnClose(std::function<void()> handler) override;
  void OnMessage(std::function<void(std::span<const uint8_t>, bool)> handler) override;
  base::Error Send(std::span<const uint8_t> data, bool isText) override;
  size_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(size_t bytes) override;
  void OnBufferedAmountLow(std::function<void()> handler) override;
  size_t PathWindow() const override;
  ReadResult Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> data, bool isText) override;
  base::Error Close() override;

  // Called by the connection.
  void AssignSid(int sid);
  void MarkOpen();
  void FireOpen();  // through post
  // Queues a control message (DCEP) ahead of nothing: it keeps its place among the data.
  void QueueControl(std::vector<uint8_t> msg);
  // Hands queued messages to the association until it would block; on the loop thread only.
  // `send` offers one message.
  enum class FlushResult { Drained, DrainedClosing, Blocked, Failed };
  // DrainedClosing: the queue of a locally closed channel is empty, its stream may be reset now.
  FlushResult Flush(
      const std::function<SendOutcome(uint16_t, uint32_t, std::span<const uint8_t>)>& send);
  bool HasQueued() const;
  // Takes a received message. Past the inbox limit the channel counts itself in `paused`, and
  // the connection stops taking data out of the association until the handler or a read frees
  // room.
  // The counter is shared: a channel may outlive its connection, with its inbox still full.
  void Deliver(std::vector<uint8_t> msg, bool isText,
               const std::shared_ptr<std::atomic<int>>& paused);
  // Ends reads and sends; `drain` keeps messages already received readable.
  void End(bool drain);

  size_t InboxBytes() const;

  // Stream reset progress; loop thread only.
  bool localReset = false;
  bool localResetDone = false;
  bool remoteReset = false;

 private:
  struct Message {
    std::vector<uint8_t> data;
    bool isText;
  };
  struct Outgoing {
    std::vector<uint8_t> data;
    uint32_t ppid;
    size_t counted;  // what it adds to the buffered amount
  };
  // Drops the paused mark once the inbox is below the limit; true when reads must resume.
  bool UnpauseLocked();
  // Hands the inbox to onMessage_; the bytes count against the inbox until the handler ran.
  void RunMessageHandler();
  void Consumed(size_t cost);
  void ResumeReads();

  const std::weak_ptr<ChannelHost> host_;
  const std::string label_;
  const Poster post_;
  mutable std::mutex mu_;
  std::condition_variable cv_;      // reads: a message or the end
  std::condition_variable sendCv_;  // blocking writes: room in the send queue or the end
  int sid_;
  bool open_ = false;
  bool ended_ = false;
  bool closedLocally_ = false;
  bool openFired_ = false;
  bool openDelivered_ = false;
  bool closeDelivered_ = false;
  bool handlerScheduled_ = false;  // a task handing messages to onMessage_ is posted
  bool resetAsked_ = false;        // the connection was told to reset a locally closed stream
  // Lists, not deques: an empty deque already holds a 512-byte block, and most channels (one per
  // outstanding offer) never carry a message.
  std::list<Message> inbox_;
  size_t inboxBytes_ = 0;  // inbox plus messages posted to the handler and not yet handled
  std::shared_ptr<std::atomic<int>> paused_;  // the table's counter while this inbox is full
  std::function<void()> onOpen_;
  std::function<void()> onClose_;
  std::shared_ptr<std::function<void(std::span<const uint8_t>, bool)>> onMessage_;
  std::list<Outgoing> sendQueue_;
  size_t buffered_ = 0;  // data bytes in sendQueue_ (control messages are not counted)
  size_t lowThreshold_ = 0;
  bool aboveLow_ = false;
  std::shared_ptr<std::function<void()>> onLow_;
};

// The channels of one association, by stream. Loop thread only.
class DataChannels {
 public:
  // What the table needs of the association; both absent until it exists.
  struct Transport {
    std::function<SendOutcome(uint16_t sid, uint32_t ppid, std::span<const uint8_t>)> send;
    std::function<void(uint16_t sid)> reset;
  };

  DataChannels(size_t maxChannels, Poster post, std::weak_ptr<ChannelHost> host)
      : maxChannels_(maxChannels), post_(std::move(post)), host_(std::move(host)) {}

  void SetHandler(std::function<void(std::shared_ptr<DataChannel>)> handler) {
    onChannel_ = std::move(handler);
  }
  // Our DTLS role fixes the parity of the streams each side opens.
  void SetRole(DtlsRole role) { role_ = role; }
  void SetTransport(Transport transport) { transport_ = std::move(transport); }

  // Opens once the association is up (at once when it is).
  base::Result<std::shared_ptr<ChannelImpl>> Create(std::string label);
  // Opens on a stream of our choosing, parity or not, as a misbehaving peer would.
  base::Result<std::shared_ptr<ChannelImpl>> OpenOnStream(std::string label, uint16_t sid);
  void Close(const std::shared_ptr<ChannelImpl>& channel);

  // The association's events.
  void Up();
  void Down();
  void Message(uint16_t sid, uint32_t ppid, std::vector<uint8_t> message);
  void Reset(std::span<const uint16_t> sids, bool incoming, bool outgoing);

  // Hands queued messages to the association.
  void Flush();
  // Whether some channel's inbox is full: the association's reads wait.
  bool Paused() const { return paused_->load() > 0; }
  // Ends every channel; `drain` keeps what was received readable. `forget` also drops them.
  void EndAll(bool drain, bool forget);

 private:
  void OnOpenMessage(uint16_t sid, const std::vector<uint8_t>& msg);
  void Open(const std::shared_ptr<ChannelImpl>& channel);
  int AllocateSid();
  size_t OpenCount() const;

  const size_t maxChannels_;
  const Poster post_;
  const std::weak_ptr<ChannelHost> host_;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel_;
  Transport transport_;
  DtlsRole role_ = DtlsRole::Unknown;
  bool up_ = false;
  int nextSid_ = -1;
  std::map<uint16_t, std::shared_ptr<ChannelImpl>> channels_;
  std::vector<std::shared_ptr<ChannelImpl>> waiting_;  // created before the association was up
  // Channels whose inbox is full; counted down on any thread.
  const std::shared_ptr<std::atomic<int>> paused_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace rtc::detail

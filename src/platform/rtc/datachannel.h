#pragma once
// One data channel of a peer connection: a message inbox for reads, writes through the
// connection's SCTP association.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/rtc/rtc.h"

namespace rtc::detail {

class PeerImpl;

// What a channel keeps of received but unread messages before it stops the association's reads;
// the peer then meets a closed SCTP receive window instead of our memory growing.
constexpr size_t kInboxLimit = 256 * 1024;
// Counted per message on top of its bytes, so that a flood of empty messages is bounded too.
constexpr size_t kInboxMessageCost = 64;

constexpr uint32_t kPpidDcep = 50;
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;
constexpr uint8_t kDcepAck = 0x02;
constexpr uint8_t kDcepOpen = 0x03;

class ChannelImpl final : public DataChannel, public std::enable_shared_from_this<ChannelImpl> {
 public:
  ChannelImpl(std::weak_ptr<PeerImpl> peer, std::string label, int sid)
      : peer_(std::move(peer)), label_(std::move(label)), sid_(sid) {}

  std::string Label() const override { return label_; }
  int StreamId() const override;
  bool IsOpen() const override;
  void OnOpen(std::function<void()> handler) override;
  void OnClose(std::function<void()> handler) override;
  ReadResult Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> data, bool isText) override;
  base::Error Close() override;

  // Called by the connection.
  void AssignSid(int sid);
  void MarkOpen();
  void FireOpen();  // on the event thread
  // Queues a received message. Past the inbox limit the channel counts itself in `paused`, and
  // the connection stops taking data out of the association until a read frees room.
  void Deliver(std::vector<uint8_t> msg, bool isText, std::atomic<int>& paused);
  // Ends reads; `drain` keeps messages already received readable.
  void End(bool drain);

  size_t InboxBytes() const;

  // Stream reset progress; guarded by the connection's lock.
  bool localReset = false;
  bool localResetDone = false;
  bool remoteReset = false;

 private:
  struct Message {
    std::vector<uint8_t> data;
    bool isText;
  };
  // Drops the paused mark once the inbox is below the limit; true when reads must resume.
  bool UnpauseLocked();

  const std::weak_ptr<PeerImpl> peer_;
  const std::string label_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int sid_;
  bool open_ = false;
  bool ended_ = false;
  bool closedLocally_ = false;
  bool openFired_ = false;
  bool openDelivered_ = false;
  bool closeDelivered_ = false;
  std::deque<Message> inbox_;
  size_t inboxBytes_ = 0;
  std::atomic<int>* paused_ = nullptr;  // the connection's counter while this inbox is full
  std::function<void()> onOpen_;
  std::function<void()> onClose_;
};

}  // namespace rtc::detail

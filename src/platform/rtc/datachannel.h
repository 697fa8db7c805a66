#pragma once
// One data channel of a peer connection: a message inbox for reads, writes through the
// connection's SCTP association.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/rtc/rtc.h"

namespace rtc::detail {

class PeerImpl;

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
  void Deliver(std::vector<uint8_t> msg, bool isText);
  // Ends reads; `drain` keeps messages already received readable.
  void End(bool drain);

  // Stream reset progress; guarded by the connection's lock.
  bool localReset = false;
  bool localResetDone = false;
  bool remoteReset = false;

 private:
  struct Message {
    std::vector<uint8_t> data;
    bool isText;
  };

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
  std::function<void()> onOpen_;
  std::function<void()> onClose_;
};

}  // namespace rtc::detail

// Data channel reads, writes and close.
#include "platform/rtc/datachannel.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/rtc/peer_impl.h"

namespace rtc::detail {

int ChannelImpl::StreamId() const {
  std::lock_guard lock(mu_);
  return sid_;
}

bool ChannelImpl::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_ && !ended_;
}

void ChannelImpl::AssignSid(int sid) {
  std::lock_guard lock(mu_);
  sid_ = sid;
}

void ChannelImpl::MarkOpen() {
  std::lock_guard lock(mu_);
  if (!ended_) open_ = true;
}

void ChannelImpl::FireOpen() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    openFired_ = true;
    if (!open_ || openDelivered_ || !onOpen_) return;
    openDelivered_ = true;
    handler = std::move(onOpen_);
    onOpen_ = nullptr;  // it may own what owns this channel
  }
  handler();
}

void ChannelImpl::OnOpen(std::function<void()> handler) {
  bool late = false;
  {
    std::lock_guard lock(mu_);
    if (openFired_ && open_ && !openDelivered_ && handler) {
      openDelivered_ = true;
      late = true;
    } else {
      onOpen_ = handler;
    }
  }
  if (late) PostEvent(std::move(handler));
}

void ChannelImpl::OnClose(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(handler);
}

size_t ChannelImpl::InboxBytes() const {
  std::lock_guard lock(mu_);
  return inboxBytes_;
}

void ChannelImpl::Deliver(std::vector<uint8_t> msg, bool isText, std::atomic<int>& paused) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  inboxBytes_ += msg.size() + kInboxMessageCost;
  inbox_.push_back({std::move(msg), isText});
  cv_.notify_one();
  if (inboxBytes_ >= kInboxLimit && !paused_) {
    paused_ = &paused;
    paused_->fetch_add(1);
  }
}

bool ChannelImpl::UnpauseLocked() {
  if (!paused_ || inboxBytes_ >= kInboxLimit) return false;
  paused_->fetch_sub(1);
  paused_ = nullptr;
  return true;
}

void ChannelImpl::End(bool drain) {
  std::function<void()> handler;
  bool resume = false;
  {
    std::lock_guard lock(mu_);
    if (!drain) {
      inbox_.clear();
      inboxBytes_ = 0;
      resume = UnpauseLocked();
    }
    if (!ended_) {
      ended_ = true;
      open_ = false;
      cv_.notify_all();
      if (!closeDelivered_ && onClose_) {
        closeDelivered_ = true;
        handler = onClose_;
      }
    }
  }
  if (resume)
    if (auto peer = peer_.lock()) peer->ScheduleDrain();
  if (handler) PostEvent(std::move(handler));
}

ReadResult ChannelImpl::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !inbox_.empty() || ended_; });
  ReadResult r;
  if (inbox_.empty()) {
    r.err = base::Error("data channel closed");
    return r;
  }
  Message msg = std::move(inbox_.front());
  inbox_.pop_front();
  inboxBytes_ -= msg.data.size() + kInboxMessageCost;
  bool resume = UnpauseLocked();
  lock.unlock();
  if (resume)
    if (auto peer = peer_.lock()) peer->ScheduleDrain();
  r.isText = msg.isText;
  if (msg.data.size() > buf.size()) {
    r.err = base::Error(fmt::format("short buffer: message of {} bytes, buffer of {}",
                                    msg.data.size(), buf.size()));
    return r;
  }
  if (!msg.data.empty()) memcpy(buf.data(), msg.data.data(), msg.data.size());
  r.n = msg.data.size();
  return r;
}

base::Result<size_t> ChannelImpl::Write(std::span<const uint8_t> data, bool isText) {
  int sid;
  {
    std::lock_guard lock(mu_);
    if (ended_ || closedLocally_) return base::Error("data channel closed");
    if (!open_) return base::Error("data channel is not open");
    sid = sid_;
  }
  auto peer = peer_.lock();
  if (!peer) return base::Error("data channel closed");
  return peer->SendMessage(static_cast<uint16_t>(sid), isText ? kPpidString : kPpidBinary, data);
}

base::Error ChannelImpl::Close() {
  {
    std::lock_guard lock(mu_);
    if (closedLocally_) return {};
    closedLocally_ = true;
  }
  End(false);
  if (auto peer = peer_.lock()) peer->CloseChannel(shared_from_this());
  return {};
}

}  // namespace rtc::detail

namespace rtc {

base::Result<std::shared_ptr<DataChannelStream>> Detach(
    const std::shared_ptr<DataChannel>& channel) {
  if (!channel || !channel->IsOpen()) return base::Error("data channel is not open");
  return std::make_shared<DataChannelStream>(channel);
}

}  // namespace rtc

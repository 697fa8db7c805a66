// Data channel delivery, sends and close.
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
  if (late) post_(std::move(handler));
}

void ChannelImpl::OnClose(std::function<void()> handler) {
  {
    std::lock_guard lock(mu_);
    if (!ended_ || closeDelivered_ || !handler) {
      onClose_ = std::move(handler);
      return;
    }
    closeDelivered_ = true;  // ended before anyone listened: still told once
  }
  post_(std::move(handler));
}

void ChannelImpl::OnMessage(std::function<void(std::span<const uint8_t>, bool)> handler) {
  bool run = false;
  {
    std::lock_guard lock(mu_);
    onMessage_ = handler ? std::make_shared<std::function<void(std::span<const uint8_t>, bool)>>(
                               std::move(handler))
                         : nullptr;
    run = onMessage_ && !inbox_.empty() && !handlerScheduled_;
    if (run) handlerScheduled_ = true;
  }
  if (run) post_([self = shared_from_this()] { self->RunMessageHandler(); });
}

void ChannelImpl::RunMessageHandler() {
  // One task hands over everything queued, so the connection's later events (a close) keep
  // their place behind the messages that came before them.
  for (;;) {
    Message msg;
    std::shared_ptr<std::function<void(std::span<const uint8_t>, bool)>> handler;
    {
      std::lock_guard lock(mu_);
      if (inbox_.empty() || !onMessage_) {
        handlerScheduled_ = false;
        return;
      }
      msg = std::move(inbox_.front());
      inbox_.pop_front();
      handler = onMessage_;
    }
    (*handler)(msg.data, msg.isText);
    Consumed(msg.data.size() + kInboxMessageCost);
  }
}

void ChannelImpl::Consumed(size_t cost) {
  bool resume;
  {
    std::lock_guard lock(mu_);
    inboxBytes_ -= std::min(cost, inboxBytes_);
    resume = UnpauseLocked();
  }
  if (resume) ResumeReads();
}

void ChannelImpl::ResumeReads() {
  if (auto peer = peer_.lock()) peer->ScheduleDrain();
}

size_t ChannelImpl::InboxBytes() const {
  std::lock_guard lock(mu_);
  return inboxBytes_;
}

void ChannelImpl::Deliver(std::vector<uint8_t> msg, bool isText, std::atomic<int>& paused) {
  bool run = false;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    inboxBytes_ += msg.size() + kInboxMessageCost;
    inbox_.push_back({std::move(msg), isText});
    cv_.notify_one();
    if (inboxBytes_ >= kInboxLimit && !paused_) {
      paused_ = &paused;
      paused_->fetch_add(1);
    }
    run = onMessage_ && !handlerScheduled_;
    if (run) handlerScheduled_ = true;
  }
  if (run) post_([self = shared_from_this()] { self->RunMessageHandler(); });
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
    if (!closedLocally_) {
      // Nothing more can leave; a local close instead lets what is queued go first.
      sendQueue_.clear();
      buffered_ = 0;
    }
    sendCv_.notify_all();
    if (!ended_) {
      ended_ = true;
      open_ = false;
      cv_.notify_all();
      if (!closeDelivered_ && onClose_) {
        closeDelivered_ = true;
        handler = std::move(onClose_);
      }
    }
    // Handlers may own what owns this channel: an ended channel keeps none it will not run.
    onOpen_ = nullptr;
    onClose_ = nullptr;
    onLow_ = nullptr;
    if (!drain) onMessage_ = nullptr;
  }
  if (resume) ResumeReads();
  if (handler) post_(std::move(handler));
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
  if (resume) ResumeReads();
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

base::Error ChannelImpl::Send(std::span<const uint8_t> data, bool isText) {
  if (data.size() > kMaxMessageSize) return base::Error("message too long");
  Outgoing out;
  out.counted = data.size();
  if (data.empty()) {
    // An empty message travels as one byte with its own PPID (RFC 8831 section 6.6).
    out.data.assign(1, 0);
    out.ppid = isText ? kPpidStringEmpty : kPpidBinaryEmpty;
  } else {
    out.data.assign(data.begin(), data.end());
    out.ppid = isText ? kPpidString : kPpidBinary;
  }
  {
    std::lock_guard lock(mu_);
    if (ended_ || closedLocally_) return base::Error("data channel closed");
    if (!open_) return base::Error("data channel is not open");
    if (buffered_ > 0 && buffered_ + data.size() > kSendQueueLimit)
      return base::Error("channel full");
    sendQueue_.push_back(std::move(out));
    buffered_ += data.size();
    if (buffered_ > lowThreshold_) aboveLow_ = true;
  }
  ResumeReads();  // the same pass on the loop takes sends
  return {};
}

size_t ChannelImpl::BufferedAmount() const {
  std::lock_guard lock(mu_);
  return buffered_;
}

void ChannelImpl::SetBufferedAmountLowThreshold(size_t bytes) {
  std::lock_guard lock(mu_);
  lowThreshold_ = bytes;
  if (buffered_ > lowThreshold_) aboveLow_ = true;
}

void ChannelImpl::OnBufferedAmountLow(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  onLow_ = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
}

void ChannelImpl::QueueControl(std::vector<uint8_t> msg) {
  std::lock_guard lock(mu_);
  sendQueue_.push_back({std::move(msg), kPpidDcep, 0});
}

bool ChannelImpl::HasQueued() const {
  std::lock_guard lock(mu_);
  return !sendQueue_.empty();
}

ChannelImpl::FlushResult ChannelImpl::Flush(
    const std::function<SendOutcome(uint16_t, uint32_t, std::span<const uint8_t>)>& send) {
  FlushResult result = FlushResult::Blocked;
  for (;;) {
    Outgoing msg;
    uint16_t sid;
    {
      std::lock_guard lock(mu_);
      if (sendQueue_.empty()) {
        result =
            closedLocally_ && !resetAsked_ ? FlushResult::DrainedClosing : FlushResult::Drained;
        if (result == FlushResult::DrainedClosing) resetAsked_ = true;
        break;
      }
      if (sid_ < 0) break;
      msg = std::move(sendQueue_.front());
      sendQueue_.pop_front();
      sid = static_cast<uint16_t>(sid_);
    }
    SendOutcome outcome = send(sid, msg.ppid, msg.data);
    std::shared_ptr<std::function<void()>> low;
    {
      std::lock_guard lock(mu_);
      if (outcome == SendOutcome::WouldBlock) {
        if (!ended_ || closedLocally_) sendQueue_.push_front(std::move(msg));
        break;
      }
      if (outcome == SendOutcome::Failed) {
        sendQueue_.clear();
        buffered_ = 0;
        sendCv_.notify_all();
        result = FlushResult::Failed;
        break;
      }
      buffered_ -= std::min(msg.counted, buffered_);
      sendCv_.notify_all();
      if (aboveLow_ && buffered_ <= lowThreshold_) {
        aboveLow_ = false;
        low = onLow_;
      }
    }
    if (low) post_([low] { (*low)(); });
  }
  return result;
}

base::Result<size_t> ChannelImpl::Write(std::span<const uint8_t> data, bool isText) {
  for (;;) {
    auto err = Send(data, isText);
    if (!err) return data.size();
    if (err.text() != "channel full") return err;
    std::unique_lock lock(mu_);
    sendCv_.wait(lock, [&] {
      return ended_ || closedLocally_ || buffered_ == 0 ||
             buffered_ + data.size() <= kSendQueueLimit;
    });
  }
}

base::Error ChannelImpl::Close() {
  bool resetNow;
  {
    std::lock_guard lock(mu_);
    if (closedLocally_) return {};
    closedLocally_ = true;
    // What Send already took still leaves; the stream is reset once the queue is empty.
    resetNow = sendQueue_.empty();
    if (resetNow) resetAsked_ = true;
  }
  End(false);
  if (auto peer = peer_.lock()) {
    if (resetNow)
      peer->CloseChannel(shared_from_this());
    else
      peer->ScheduleDrain();
  }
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

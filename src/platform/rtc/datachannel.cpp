// Data channel delivery, sends and close.
#include "platform/rtc/datachannel.h"

#include <fmt/format.h>

#include <cstring>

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

// A channel can be closed while it still waits for the association; once ended it must not turn
// open when its turn comes.
void ChannelImpl::MarkOpen() {
  std::lock_guard lock(mu_);
  if (!ended_) open_ = true;
}

void ChannelImpl::FireOpen() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    // Recorded even when no handler is set, so that a later OnOpen knows the event has passed and
    // posts its handler itself.
    openFired_ = true;
    if (!open_ || openDelivered_ || !onOpen_) return;
    openDelivered_ = true;
    handler = std::move(onOpen_);
    onOpen_ = nullptr;  // it may own what owns this channel
  }
  // Runs without the lock, because the handler may call methods of this channel and mu_ is not
  // recursive.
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
    // An ended channel with nothing left to hand over keeps no handler: it would never run, and
    // it may own what owns this channel.
    if (ended_ && inbox_.empty()) handler = nullptr;
    onMessage_ = handler ? std::make_shared<std::function<void(std::span<const uint8_t>, bool)>>(
                               std::move(handler))
                         : nullptr;
    // Messages may have arrived before the handler did, and no further Deliver need come to start
    // it. handlerScheduled_ keeps a second task from being posted while one is pending or running,
    // which would break the message order.
    run = onMessage_ && !inbox_.empty() && !handlerScheduled_;
    if (run) handlerScheduled_ = true;
  }
  if (run) post_([self = shared_from_this()] { self->RunMessageHandler(); });
}

void ChannelImpl::RunMessageHandler() {
  // One task hands over everything queued, so the connection's later events (a close) keep
  // their place behind the messages that came before them.
  std::shared_ptr<std::function<void(std::span<const uint8_t>, bool)>> done;  // freed unlocked
  for (;;) {
    Message msg;
    std::shared_ptr<std::function<void(std::span<const uint8_t>, bool)>> handler;
    {
      std::lock_guard lock(mu_);
      if (inbox_.empty() || !onMessage_) {
        handlerScheduled_ = false;
        // Drained after the end: nothing more can arrive, so the handler goes.
        if (ended_) done = std::move(onMessage_);
        return;
      }
      msg = std::move(inbox_.front());
      inbox_.pop_front();
      // The shared copy keeps the function alive through the call even if the handler replaces
      // itself with OnMessage or the channel ends meanwhile. The lock is dropped for the call, so
      // the handler may send or close.
      handler = onMessage_;
    }
    (*handler)(msg.data, msg.isText);
    Consumed(msg.data.size() + kInboxMessageCost);
  }
}

// Gives back the inbox room of a handled message. End(false) may have zeroed the count while the
// handler ran, so the subtraction is capped: a cost of 164 against a count of 0 takes off 0
// instead of wrapping.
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
  if (auto host = host_.lock()) host->Wake();
}

size_t ChannelImpl::InboxBytes() const {
  std::lock_guard lock(mu_);
  return inboxBytes_;
}

void ChannelImpl::Deliver(std::vector<uint8_t> msg, bool isText,
                          const std::shared_ptr<std::atomic<int>>& paused) {
  bool run = false;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // The size is read before the message is moved into the inbox. With 64 added per message, 4096
    // empty ones reach the limit of 262144 just as one large message does.
    inboxBytes_ += msg.size() + kInboxMessageCost;
    inbox_.push_back({std::move(msg), isText});
    cv_.notify_one();
    // The message that crosses the limit is still kept; only later reads stop. paused_ doubles as
    // the mark that this channel has been counted, so it adds one to the shared counter however
    // many messages follow.
    if (inboxBytes_ >= kInboxLimit && !paused_) {
      paused_ = paused;
      paused_->fetch_add(1);
    }
    run = onMessage_ && !handlerScheduled_;
    if (run) handlerScheduled_ = true;
  }
  if (run) post_([self = shared_from_this()] { self->RunMessageHandler(); });
}

// Needs mu_ held. The counter goes down once for each time it went up, since clearing paused_
// makes further calls return false. The caller wakes the host after releasing the lock.
bool ChannelImpl::UnpauseLocked() {
  if (!paused_ || inboxBytes_ >= kInboxLimit) return false;
  paused_->fetch_sub(1);
  paused_ = nullptr;
  return true;
}

// May run more than once for a channel, for example first with drain when the association goes
// down and later without it. The close event is taken only the first time, but a later call
// without drain still throws away the unread messages.
void ChannelImpl::End(bool drain) {
  std::function<void()> handler;
  std::shared_ptr<std::function<void(std::span<const uint8_t>, bool)>> dropped;  // freed unlocked
  bool resume = false;
  {
    std::lock_guard lock(mu_);
    if (!drain) {
      inbox_.clear();
      inboxBytes_ = 0;
      // The count has to be zero by now, or a full inbox would stay marked as paused and hold up
      // the reads of the other channels on this association.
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
    // Kept only while queued messages wait for it; the last of them lets it go.
    if (!drain || (inbox_.empty() && !handlerScheduled_)) dropped = std::move(onMessage_);
  }
  if (resume) ResumeReads();
  if (handler) post_(std::move(handler));
}

ReadResult ChannelImpl::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  // Messages left by a draining end are still returned one by one; the error comes only when the
  // inbox is empty.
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
  // The message has already left the inbox here, so a call repeated with a larger buffer gets the
  // next message, not this one.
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
  if (auto host = host_.lock(); host && data.size() > host->MaxSendSize())
    return base::Error("message too long");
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
  // Lowering the threshold below what is already queued arms the event too, without waiting for
  // another Send.
  if (buffered_ > lowThreshold_) aboveLow_ = true;
}

void ChannelImpl::OnBufferedAmountLow(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  onLow_ = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
}

size_t ChannelImpl::PathWindow() const {
  auto host = host_.lock();
  return host ? host->PathWindow() : 0;
}

// Skips the open check of Send, because OPEN and ACK are queued before the channel is marked open.
// The zero keeps them out of the buffered amount.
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
        // DrainedClosing is reported once. resetAsked_ is shared with Close, which sets it when it
        // asks for the reset itself, so the stream is not reset a second time from here.
        result =
            closedLocally_ && !resetAsked_ ? FlushResult::DrainedClosing : FlushResult::Drained;
        if (result == FlushResult::DrainedClosing) resetAsked_ = true;
        break;
      }
      // No stream yet: the queue stays untouched and the result is Blocked.
      if (sid_ < 0) break;
      msg = std::move(sendQueue_.front());
      sendQueue_.pop_front();
      sid = static_cast<uint16_t>(sid_);
    }
    // Called without the lock, so the application can send, close or read the buffered amount
    // meanwhile. The state is therefore looked at afresh afterwards.
    SendOutcome outcome = send(sid, msg.ppid, msg.data);
    std::shared_ptr<std::function<void()>> low;
    {
      std::lock_guard lock(mu_);
      if (outcome == SendOutcome::WouldBlock) {
        // Goes back to the front to keep the order. If the channel ended meanwhile other than by a
        // local close, End has emptied the queue and this message is dropped with it.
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
      // Capped because End may have zeroed the amount while the message was being handed over.
      buffered_ -= std::min(msg.counted, buffered_);
      sendCv_.notify_all();
      // With a threshold of 1000, going from 1500 to 900 fires the event once; going on to 400
      // does not, until the amount has risen above 1000 again.
      if (aboveLow_ && buffered_ <= lowThreshold_) {
        aboveLow_ = false;
        low = onLow_;
      }
    }
    if (low) post_([low] { (*low)(); });
  }
  return result;
}

// Blocks until the whole message is queued, not until it is sent. Room is made by Flush on the
// loop thread, so a call from that thread would wait for itself.
base::Result<size_t> ChannelImpl::Write(std::span<const uint8_t> data, bool isText) {
  for (;;) {
    auto err = Send(data, isText);
    if (!err) return data.size();
    // Matches the text Send returns for a full queue; changing it there alone would turn the wait
    // into an error.
    if (err.text() != "channel full") return err;
    std::unique_lock lock(mu_);
    // Waking does not reserve the room: another writer may take it first, so the loop tries Send
    // again. After an end or a close, that Send supplies the error.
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
    // Must be set before End below, which otherwise clears the send queue and loses what Send
    // accepted.
    closedLocally_ = true;
    // What Send already took still leaves; the stream is reset once the queue is empty.
    resetNow = sendQueue_.empty();
    if (resetNow) resetAsked_ = true;
  }
  End(false);
  if (auto host = host_.lock()) {
    if (resetNow)
      host->CloseChannel(shared_from_this());
    else
      host->Wake();
  }
  return {};
}

// ---- the table ----

base::Result<std::shared_ptr<ChannelImpl>> DataChannels::Create(std::string label) {
  // The OPEN message has 16 bits for the label length.
  if (label.size() > 65535) return base::Error("data channel label too long");
  auto channel = std::make_shared<ChannelImpl>(host_, std::move(label), -1, post_);
  if (!up_) {
    waiting_.push_back(channel);
    return channel;
  }
  int sid = AllocateSid();
  if (sid < 0) return base::Error("no free data channel stream id");
  channel->AssignSid(sid);
  channels_[static_cast<uint16_t>(sid)] = channel;
  Open(channel);
  return channel;
}

base::Result<std::shared_ptr<ChannelImpl>> DataChannels::OpenOnStream(std::string label,
                                                                      uint16_t sid) {
  if (!up_ || channels_.count(sid)) return base::Error("stream not available");
  auto channel = std::make_shared<ChannelImpl>(host_, std::move(label), sid, post_);
  channels_[sid] = channel;
  Open(channel);
  return channel;
}

int DataChannels::AllocateSid() {
  // The parity is fixed at the first allocation, so the role has to be known by then. A DTLS
  // client gets 0, 2, 4 and so on, the other side 1, 3, 5; ids already in the table are skipped,
  // and the counter never goes back to freed ones.
  if (nextSid_ < 0) nextSid_ = role_ == DtlsRole::Client ? 0 : 1;
  while (channels_.count(static_cast<uint16_t>(nextSid_))) nextSid_ += 2;
  if (nextSid_ >= kSctpStreams) return -1;
  int sid = nextSid_;
  nextSid_ += 2;
  return sid;
}

// A channel being reset stays in the table until both directions are done, but no longer counts
// towards the limit.
size_t DataChannels::OpenCount() const {
  size_t n = 0;
  for (const auto& [sid, ch] : channels_)
    if (!ch->localReset && !ch->remoteReset) ++n;
  return n;
}

void DataChannels::Open(const std::shared_ptr<ChannelImpl>& channel) {
  std::string label = channel->Label();
  std::vector<uint8_t> open(12, 0);
  open[0] = kDcepOpen;
  open[1] = 0x00;  // reliable, ordered
  // High byte first: a label of 300 bytes gives 1 and 44. The protocol length in bytes 10 and 11
  // stays zero.
  open[8] = static_cast<uint8_t>(label.size() >> 8);
  open[9] = static_cast<uint8_t>(label.size());
  open.insert(open.end(), label.begin(), label.end());
  // Queued on the channel, so no data of it can overtake its OPEN.
  channel->QueueControl(std::move(open));
  // The channel counts as open without waiting for the ACK, so data may follow the OPEN directly.
  channel->MarkOpen();
  if (auto host = host_.lock()) host->Wake();
  post_([channel] { channel->FireOpen(); });
}

void DataChannels::Up() {
  if (up_) return;
  up_ = true;
  // The list is emptied before the loop, so the channels are opened once. One that finds no free
  // stream is ended, which its owner learns through the close handler.
  for (auto& ch : std::exchange(waiting_, {})) {
    int sid = AllocateSid();
    if (sid < 0) {
      ch->End(false);
      continue;
    }
    ch->AssignSid(sid);
    channels_[static_cast<uint16_t>(sid)] = ch;
    Open(ch);
  }
}

// The channels stay in the table and keep their unread messages; new ones wait again, as up_ is
// false.
void DataChannels::Down() {
  up_ = false;
  EndAll(true, false);
}

void DataChannels::Message(uint16_t sid, uint32_t ppid, std::vector<uint8_t> msg) {
  if (ppid == kPpidDcep) {
    OnOpenMessage(sid, msg);
    return;
  }
  auto it = channels_.find(sid);
  if (it == channels_.end()) return;
  switch (ppid) {
    case kPpidString:
    case kPpidBinary: it->second->Deliver(std::move(msg), ppid == kPpidString, paused_); break;
    case kPpidStringEmpty:
    // The single filler byte is dropped, so the receiver gets a message of length zero.
    case kPpidBinaryEmpty: it->second->Deliver({}, ppid == kPpidStringEmpty, paused_); break;
    default: break;
  }
}

void DataChannels::OnOpenMessage(uint16_t sid, const std::vector<uint8_t>& msg) {
  if (msg.empty() || msg[0] != kDcepOpen)
    return;  // an ACK changes nothing: we open on sending OPEN
  if (msg.size() < 12) return;
  size_t labelLen = (msg[8] << 8) | msg[9];
  size_t protoLen = (msg[10] << 8) | msg[11];
  if (12 + labelLen + protoLen > msg.size()) return;
  if (channels_.count(sid)) return;
  // The remote opens only on its own streams (odd ones when it is the DTLS server, RFC 8832
  // section 6), and no peer gets more channels than the service gives one.
  int remoteParity = role_ == DtlsRole::Client ? 1 : 0;
  // Nobody would ever be told of a channel opened on a connection without a channel handler
  // (the node's own offers have none): accepted, it would only fill its inbox, and a full inbox
  // stops the reads of the whole association.
  if (sid % 2 != remoteParity || OpenCount() >= maxChannels_ || !onChannel_) {
    // Resetting the stream tells the peer the channel will not open (RFC 8832 section 5).
    if (transport_.reset) transport_.reset(sid);
    return;
  }
  std::string label(msg.begin() + 12, msg.begin() + 12 + labelLen);
  auto channel = std::make_shared<ChannelImpl>(host_, std::move(label), sid, post_);
  channels_[sid] = channel;
  channel->QueueControl({kDcepAck});
  channel->MarkOpen();
  if (auto host = host_.lock()) host->Wake();
  if (onChannel_) post_([handler = onChannel_, channel] { handler(channel); });
  post_([channel] { channel->FireOpen(); });
}

// When the peer resets stream 4, the channel is marked, ended with its inbox kept, and answered
// with our own reset. It leaves the table only when the outgoing half is reported done too, so the
// id is not taken by a new channel in between.
void DataChannels::Reset(std::span<const uint16_t> sids, bool incoming, bool outgoing) {
  std::vector<std::shared_ptr<ChannelImpl>> ended;
  std::vector<uint16_t> answer;
  for (uint16_t sid : sids) {
    auto it = channels_.find(sid);
    if (it == channels_.end()) continue;
    auto ch = it->second;
    if (incoming) {
      ch->remoteReset = true;
      // If we reset the stream first, this is the peer's answer and needs no further one.
      if (!ch->localReset) {
        ch->localReset = true;
        answer.push_back(sid);
      }
      ended.push_back(ch);
    }
    if (outgoing) ch->localResetDone = true;
    if (ch->remoteReset && ch->localResetDone) channels_.erase(it);
  }
  for (auto& ch : ended) ch->End(true);
  if (transport_.reset)
    for (uint16_t sid : answer) transport_.reset(sid);
}

void DataChannels::Close(const std::shared_ptr<ChannelImpl>& channel) {
  std::erase(waiting_, channel);
  int sid = channel->StreamId();
  if (sid < 0) return;
  auto it = channels_.find(static_cast<uint16_t>(sid));
  // The stream may by now belong to another channel, which a late close must not touch.
  if (it == channels_.end() || it->second != channel) return;
  // Without an association no reset can be exchanged, so the entry goes at once. Otherwise it
  // stays until Reset has seen both directions.
  if (!up_ || !transport_.reset) {
    channels_.erase(it);
  } else if (!channel->localReset) {
    channel->localReset = true;
    transport_.reset(static_cast<uint16_t>(sid));
  }
}

void DataChannels::Flush() {
  if (!up_ || !transport_.send) return;
  // A copy: a flush may close a channel, which changes the table.
  std::vector<std::shared_ptr<ChannelImpl>> channels;
  channels.reserve(channels_.size());
  for (auto& [sid, ch] : channels_) channels.push_back(ch);
  for (auto& ch : channels) {
    // A failed send ends the channel but leaves received messages readable.
    switch (ch->Flush(transport_.send)) {
      case ChannelImpl::FlushResult::DrainedClosing: Close(ch); break;
      case ChannelImpl::FlushResult::Failed: ch->End(true); break;
      default: break;
    }
  }
}

void DataChannels::EndAll(bool drain, bool forget) {
  std::vector<std::shared_ptr<ChannelImpl>> channels = waiting_;
  for (auto& [sid, ch] : channels_) channels.push_back(ch);
  // The copy above keeps the channels alive while the table is cleared, so End still reaches each
  // of them.
  if (forget) {
    channels_.clear();
    waiting_.clear();
    onChannel_ = nullptr;  // it may own what owns the connection
  }
  for (auto& ch : channels) ch->End(drain);
}

}  // namespace rtc::detail

namespace rtc {

base::Result<std::shared_ptr<DataChannelStream>> Detach(
    const std::shared_ptr<DataChannel>& channel) {
  // Only an open channel can be wrapped; a null or still waiting one gives the same error.
  if (!channel || !channel->IsOpen()) return base::Error("data channel is not open");
  return std::make_shared<DataChannelStream>(channel);
}

}  // namespace rtc

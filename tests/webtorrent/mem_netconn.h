#pragma once
// An in-memory data channel: two connected ends that pass whole messages. Closing either end
// ends the channel for both, as closing a data channel ends its peer connection. Each end is a
// NetConn driven by events on a strand of the tests' executor, and also offers blocking
// Send/Recv for a test playing the remote peer. An end's send buffer holds `capacity` bytes
// that the other end has not taken yet; past that its Send answers Full.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webtorrent/webrtc/netconn.h"

namespace testing_peer {

// The executor behind every fake channel: one io_context on one thread, for the process.
inline boost::asio::io_context& TestIoContext() {
  static auto* ctx = [] {
    auto* c = new boost::asio::io_context(1);
    static auto guard = boost::asio::make_work_guard(*c);
    std::thread([c] {
      pthread_setname_np(pthread_self(), "test-exec");
      c->run();
    }).detach();
    return c;
  }();
  return *ctx;
}

class MemNetConn;

struct MemChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, bool>> toA, toB;
  size_t bufferedA = 0, bufferedB = 0;  // sent by A (resp. B), not yet taken by the other end
  bool closed = false;
  std::weak_ptr<MemNetConn> a, b;
};

class MemNetConn : public webtorrent::NetConn, public std::enable_shared_from_this<MemNetConn> {
 public:
  MemNetConn(std::shared_ptr<MemChannel> ch, bool sideA, std::string local, std::string remote,
             size_t capacity)
      : ch_(std::move(ch)),
        sideA_(sideA),
        local_(std::move(local)),
        remote_(std::move(remote)),
        capacity_(capacity),
        strand_(boost::asio::make_strand(TestIoContext().get_executor())) {}

  webtorrent::Strand executor() const override { return strand_; }

  void OnMessage(std::function<void(std::span<const uint8_t>, bool)> h) override {
    {
      std::lock_guard l(ch_->mu);
      onMessage_ = std::move(h);
    }
    ScheduleDrain();
  }
  void OnEnded(std::function<void(const base::Error&)> h) override {
    {
      std::lock_guard l(ch_->mu);
      onEnded_ = std::move(h);
    }
    ScheduleDrain();
  }
  webtorrent::SendResult Send(std::span<const uint8_t> data, bool isText) override {
    std::shared_ptr<MemNetConn> other;
    {
      std::lock_guard l(ch_->mu);
      if (ch_->closed)
        return {webtorrent::SendResult::Failed, base::Error("io: read/write on closed pipe")};
      size_t& mine = sideA_ ? ch_->bufferedA : ch_->bufferedB;
      if (mine > 0 && mine + data.size() > capacity_) {
        fullCount_++;
        return {webtorrent::SendResult::Full, {}};
      }
      mine += data.size();
      maxBuffered_ = std::max(maxBuffered_, mine);
      (sideA_ ? ch_->toB : ch_->toA).emplace_back(std::string(data.begin(), data.end()), isText);
      other = (sideA_ ? ch_->b : ch_->a).lock();
      ch_->cv.notify_all();
    }
    if (other) other->ScheduleDrain();
    return webtorrent::SendResult::Ok();
  }
  size_t BufferedAmount() const override {
    std::lock_guard l(ch_->mu);
    return sideA_ ? ch_->bufferedA : ch_->bufferedB;
  }
  void SetBufferedAmountLowThreshold(size_t bytes) override {
    std::lock_guard l(ch_->mu);
    threshold_ = bytes;
  }
  void OnBufferedAmountLow(std::function<void()> h) override {
    std::lock_guard l(ch_->mu);
    onLow_ = std::move(h);
  }
  base::Error Close() override {
    std::shared_ptr<MemNetConn> a, b;
    {
      std::lock_guard l(ch_->mu);
      ch_->closed = true;
      ch_->cv.notify_all();
      a = ch_->a.lock();
      b = ch_->b.lock();
    }
    closes_++;
    if (a) a->ScheduleDrain();
    if (b) b->ScheduleDrain();
    return {};
  }
  std::string LocalAddr() override { return local_; }
  std::string RemoteAddr() override { return remote_; }
  // The congestion window the node's side reports, as a test sets it.
  size_t PathWindow() const override { return pathWindow.load(); }
  std::atomic<size_t> pathWindow{0};

  // Test side: blocking, for an end without a message handler.
  void Send(const std::string& s) {
    (void)Send({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, true);
  }
  // Next message, or nothing once the channel has ended and is drained (or after `timeout`).
  std::optional<std::string> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::shared_ptr<MemNetConn> sender;
    std::string msg;
    {
      std::unique_lock l(ch_->mu);
      auto& in = sideA_ ? ch_->toA : ch_->toB;
      if (!ch_->cv.wait_for(l, timeout, [&] { return ch_->closed || !in.empty(); }))
        return std::nullopt;
      if (in.empty()) return std::nullopt;
      msg = std::move(in.front().first);
      in.pop_front();
      sender = TakenLocked(msg.size());
    }
    if (sender) sender->PostLow();
    return msg;
  }
  // Blocking read into a buffer, as a detached channel's: a message longer than it is lost.
  base::Result<size_t> Read(std::span<uint8_t> buf) {
    auto m = Recv();
    if (!m) return base::Error("io: read/write on closed pipe");
    if (m->size() > buf.size()) return base::Error("io: short buffer");
    std::memcpy(buf.data(), m->data(), m->size());
    return m->size();
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) {
    auto r = Send(data, false);
    if (r.kind != webtorrent::SendResult::Sent) return base::Error("io: read/write on closed pipe");
    return data.size();
  }
  bool IsClosed() {
    std::lock_guard l(ch_->mu);
    return ch_->closed;
  }
  size_t MaxBuffered() {
    std::lock_guard l(ch_->mu);
    return maxBuffered_;
  }
  int FullCount() {
    std::lock_guard l(ch_->mu);
    return fullCount_;
  }
  int Closes() const { return closes_; }

 private:
  // Takes `n` bytes off the sender's buffer; the sender if this fell to its low water.
  std::shared_ptr<MemNetConn> TakenLocked(size_t n) {
    size_t& theirs = sideA_ ? ch_->bufferedB : ch_->bufferedA;
    const size_t before = theirs;
    theirs -= n;
    auto sender = (sideA_ ? ch_->b : ch_->a).lock();
    if (sender && before > sender->threshold_ && theirs <= sender->threshold_) return sender;
    return nullptr;
  }
  void PostLow() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      std::function<void()> h;
      {
        std::lock_guard l(self->ch_->mu);
        h = self->onLow_;
      }
      if (h) h();
    });
  }
  void ScheduleDrain() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->Drain(); });
  }
  // On the strand: hands queued messages to the handler, then the end once.
  void Drain() {
    for (;;) {
      std::function<void(std::span<const uint8_t>, bool)> h;
      std::pair<std::string, bool> msg;
      std::shared_ptr<MemNetConn> sender;
      std::function<void(const base::Error&)> ended;
      {
        std::lock_guard l(ch_->mu);
        auto& in = sideA_ ? ch_->toA : ch_->toB;
        if (!onMessage_) return;
        if (in.empty()) {
          if (ch_->closed && !endDelivered_ && onEnded_) {
            endDelivered_ = true;
            ended = onEnded_;
          }
        } else {
          h = onMessage_;
          msg = std::move(in.front());
          in.pop_front();
          sender = TakenLocked(msg.first.size());
        }
      }
      if (ended) {
        ended(base::Error("io: read/write on closed pipe"));
        return;
      }
      if (!h) return;
      if (sender) sender->PostLow();
      h({reinterpret_cast<const uint8_t*>(msg.first.data()), msg.first.size()}, msg.second);
    }
  }

  std::shared_ptr<MemChannel> ch_;
  bool sideA_;
  std::string local_, remote_;
  size_t capacity_;
  webtorrent::Strand strand_;
  // Under ch_->mu.
  std::function<void(std::span<const uint8_t>, bool)> onMessage_;
  std::function<void(const base::Error&)> onEnded_;
  std::function<void()> onLow_;
  size_t threshold_ = 0;
  size_t maxBuffered_ = 0;
  int fullCount_ = 0;
  bool endDelivered_ = false;  // on the strand
  std::atomic<int> closes_{0};
};

inline std::pair<std::shared_ptr<MemNetConn>, std::shared_ptr<MemNetConn>> MakeMemPair(
    size_t capacity = 4 * 1024 * 1024) {
  auto ch = std::make_shared<MemChannel>();
  auto a = std::make_shared<MemNetConn>(ch, true, "10.0.0.1:5000", "10.0.0.2:6000", capacity);
  auto b = std::make_shared<MemNetConn>(ch, false, "10.0.0.2:6000", "10.0.0.1:5000", capacity);
  ch->a = a;
  ch->b = b;
  return {a, b};
}

}  // namespace testing_peer

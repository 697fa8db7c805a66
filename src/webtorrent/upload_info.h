#pragma once
// One upload event: made by a peer connection for every segment it has sent completely, read by
// the control channel's forwarder. Shared read-only once it has been made.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace webtorrent {

struct EdgeUploadInfo {
  std::string PeerID;        // "peer_id"
  std::string ResName;       // "res_name"
  std::string ResUrl;        // "res_url"
  uint64_t SegmentID = 0;    // "segment_id"
  uint64_t UploadBytes = 0;  // "upload_bytes"
  uint64_t Ts = 0;           // "ts"
  std::string ToPeerId;      // "to_peer_id"
};

using UploadInfoPtr = std::shared_ptr<const EdgeUploadInfo>;

// The upload-info queue. Serving connections run on an executor they must never hold up, so
// their put never waits: when the queue is full the connection leaves a wake-up behind and
// pauses; the forwarder's next take runs it (outside the lock) and the connection puts again.
// Nothing is dropped while the queue is open. After Close the reader drains what is left, and
// puts are accepted and discarded, since nobody will read them.
class UploadInfoQueue {
 public:
  explicit UploadInfoQueue(size_t capacity) : capacity_(capacity) {}

  // True when queued (or discarded after Close). False when full: `onRoom` then runs once, on
  // the taker's thread, when room has been made or the queue was closed.
  bool TryPut(UploadInfoPtr info, std::function<void()> onRoom) {
    std::lock_guard l(mu_);
    if (closed_) return true;
    if (items_.size() >= capacity_) {
      waiters_.push_back(std::move(onRoom));
      return false;
    }
    items_.push_back(std::move(info));
    notEmpty_.notify_one();
    return true;
  }

  // The next event, waiting while the queue is empty; nullptr once closed and drained.
  UploadInfoPtr Get() {
    std::unique_lock l(mu_);
    notEmpty_.wait(l, [&] { return closed_ || !items_.empty(); });
    return PopAndWake(l);
  }

  // Like Get, but nullptr also when nothing arrived within `timeout`.
  UploadInfoPtr GetFor(std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    notEmpty_.wait_for(l, timeout, [&] { return closed_ || !items_.empty(); });
    return PopAndWake(l);
  }

  void Close() {
    std::deque<std::function<void()>> wake;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      wake.swap(waiters_);
      notEmpty_.notify_all();
    }
    for (auto& w : wake) w();
  }

  size_t size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }

 private:
  UploadInfoPtr PopAndWake(std::unique_lock<std::mutex>& l) {
    if (items_.empty()) return nullptr;
    UploadInfoPtr item = std::move(items_.front());
    items_.pop_front();
    std::function<void()> wake;
    if (!waiters_.empty()) {
      wake = std::move(waiters_.front());
      waiters_.pop_front();
    }
    l.unlock();
    if (wake) wake();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::deque<UploadInfoPtr> items_;
  std::deque<std::function<void()>> waiters_;
  bool closed_ = false;
};

}  // namespace webtorrent

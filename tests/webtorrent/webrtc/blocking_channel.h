/*
 * Three callbacks registered on the connection fill a shared State under its mutex, and Read and
 * Write sleep on its condition variable until that state changes. Incoming messages queue in
 * arrival order with their text flag, beside the end reason and a count of low-water events.
 * Messages queued before the end are still handed out before Read reports it.
 */
#pragma once
// A test's blocking view of an event-driven channel: Read waits for the next message, Write
// waits for low water while the channel is full.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "webtorrent/webrtc/netconn.h"
#include "webtorrent/webrtc/webrtc.h"

namespace testing_peer {

class BlockingChannel {
 public:
  explicit BlockingChannel(std::shared_ptr<webtorrent::NetConn> conn)
      : conn_(std::move(conn)), st_(std::make_shared<State>()) {
    // The callbacks hold the State itself, not `this`, so an event that fires after this object is
    // gone still finds live memory.
    conn_->OnMessage([st = st_](std::span<const uint8_t> data, bool isText) {
      std::lock_guard l(st->mu);
      st->in.emplace_back(std::string(data.begin(), data.end()), isText);
      st->cv.notify_all();
    });
    conn_->OnEnded([st = st_](const base::Error& why) {
      std::lock_guard l(st->mu);
      st->ended = why;
      st->cv.notify_all();
    });
    conn_->OnBufferedAmountLow([st = st_] {
      std::lock_guard l(st->mu);
      st->low++;
      st->cv.notify_all();
    });
  }

  webtorrent::ChannelRead Read(std::span<uint8_t> buf) {
    std::unique_lock l(st_->mu);
    st_->cv.wait(l, [&] { return st_->ended || !st_->in.empty(); });
    if (st_->in.empty()) return {0, false, *st_->ended};
    auto [msg, isText] = std::move(st_->in.front());
    st_->in.pop_front();
    if (msg.size() > buf.size()) return {0, false, base::Error("io: short buffer")};
    std::memcpy(buf.data(), msg.data(), msg.size());
    return {msg.size(), isText, {}};
  }

  base::Result<size_t> Write(std::span<const uint8_t> data, bool isText = false) {
    for (;;) {
      int low;
      {
        std::lock_guard l(st_->mu);
        // The count is taken before Send: a low-water event that lands between Send and the wait
        // below changes it, so the wait returns at once instead of missing its wake-up.
        low = st_->low;
      }
      auto r = conn_->Send(data, isText);
      if (r.kind == webtorrent::SendResult::Sent) return data.size();
      if (r.kind == webtorrent::SendResult::Failed) return r.err;
      std::unique_lock l(st_->mu);
      st_->cv.wait(l, [&] { return st_->low != low || st_->ended; });
      if (st_->ended) return *st_->ended;
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::string, bool>> in;
    std::optional<base::Error> ended;
    int low = 0;
  };
  std::shared_ptr<webtorrent::NetConn> conn_;
  std::shared_ptr<State> st_;
};

}  // namespace testing_peer

#pragma once
// An in-memory data channel: two connected ends that pass whole messages. Closing either end
// ends the channel for both, as closing a data channel ends its peer connection.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webtorrent/webrtc/netconn.h"

namespace testing_peer {

struct MemChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, bool>> toA, toB;
  bool closed = false;
};

class MemNetConn : public webtorrent::NetConn {
 public:
  MemNetConn(std::shared_ptr<MemChannel> ch, bool sideA, std::string local, std::string remote)
      : ch_(std::move(ch)), sideA_(sideA), local_(std::move(local)), remote_(std::move(remote)) {}

  webtorrent::ChannelRead ReadDataChannel(std::span<uint8_t> buf) override {
    std::unique_lock l(ch_->mu);
    auto& in = sideA_ ? ch_->toA : ch_->toB;
    ch_->cv.wait(l, [&] { return ch_->closed || !in.empty(); });
    if (in.empty()) return {0, false, base::Error("io: read/write on closed pipe")};
    auto [msg, isText] = std::move(in.front());
    in.pop_front();
    if (msg.size() > buf.size()) return {0, false, base::Error("io: short buffer")};
    std::memcpy(buf.data(), msg.data(), msg.size());
    return {msg.size(), isText, {}};
  }
  base::Result<size_t> WriteDataChannel(std::span<const uint8_t> data, bool isText) override {
    std::lock_guard l(ch_->mu);
    if (ch_->closed) return base::Error("io: read/write on closed pipe");
    (sideA_ ? ch_->toB : ch_->toA).emplace_back(std::string(data.begin(), data.end()), isText);
    ch_->cv.notify_all();
    return data.size();
  }
  base::Error Close() override {
    std::lock_guard l(ch_->mu);
    ch_->closed = true;
    ch_->cv.notify_all();
    return {};
  }
  std::string LocalAddr() override { return local_; }
  std::string RemoteAddr() override { return remote_; }

  // Test side helpers.
  void Send(const std::string& s) {
    (void)WriteDataChannel({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, true);
  }
  // Next message, or nothing once the channel has ended and is drained.
  std::optional<std::string> Recv() {
    std::vector<uint8_t> buf(2 * 1024 * 1024);
    auto r = ReadDataChannel(buf);
    if (r.err) return std::nullopt;
    return std::string(buf.begin(), buf.begin() + static_cast<long>(r.n));
  }

 private:
  std::shared_ptr<MemChannel> ch_;
  bool sideA_;
  std::string local_, remote_;
};

inline std::pair<std::shared_ptr<MemNetConn>, std::shared_ptr<MemNetConn>> MakeMemPair() {
  auto ch = std::make_shared<MemChannel>();
  return {std::make_shared<MemNetConn>(ch, true, "10.0.0.1:5000", "10.0.0.2:6000"),
          std::make_shared<MemNetConn>(ch, false, "10.0.0.2:6000", "10.0.0.1:5000")};
}

}  // namespace testing_peer

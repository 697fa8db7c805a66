// Data-channel requests through the segment exchange: the input is a series of peer messages
// (separated by NUL bytes, which no JSON text holds) delivered to a serving connection by an
// in-memory channel, against a store in a temporary directory.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "fuzz/fuzz_store.h"
#include "fuzz/fuzz_support.h"
#include "res/res/res.h"
#include "webtorrent/peerconn.h"

namespace {

constexpr const char* kUrl = "http://content.example/v/index.m3u8";

// A channel whose far side sent `inbox` and then went away; what we send is checked on the way.
// Everything runs on one strand of the fuzzer's own io_context, driven by poll().
class ScriptedChannel : public webtorrent::NetConn {
 public:
  explicit ScriptedChannel(webtorrent::Strand strand) : strand_(std::move(strand)) {}
  std::deque<std::string> inbox;

  webtorrent::Strand executor() const override { return strand_; }
  void OnMessage(std::function<void(std::span<const uint8_t>, bool)> h) override {
    onMessage_ = std::move(h);
    boost::asio::post(strand_, [this] { Deliver(); });
  }
  void OnEnded(std::function<void(const base::Error&)> h) override { onEnded_ = std::move(h); }
  webtorrent::SendResult Send(std::span<const uint8_t> data, bool isText) override {
    if (!isText && (data.empty() || data.size() > webtorrent::kSegmentChunkMax))
      fuzz::Fail("segment message of a wrong size", std::to_string(data.size()));
    return webtorrent::SendResult::Ok();
  }
  size_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(size_t) override {}
  void OnBufferedAmountLow(std::function<void()>) override {}
  base::Error Close() override {
    boost::asio::post(strand_, [this] { End(base::Error("closed")); });
    return {};
  }
  std::string LocalAddr() override { return "10.0.0.1:5000"; }
  std::string RemoteAddr() override { return "10.0.0.2:6000"; }

 private:
  // One message per step, so replies and requests interleave as they would on a real channel.
  void Deliver() {
    if (inbox.empty()) return End(base::Error("EOF"));
    std::string msg = std::move(inbox.front());
    inbox.pop_front();
    if (onMessage_) onMessage_({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, true);
    boost::asio::post(strand_, [this] { Deliver(); });
  }
  void End(const base::Error& why) {
    if (ended_) return;
    ended_ = true;
    inbox.clear();
    if (onEnded_) onEnded_(why);
  }

  webtorrent::Strand strand_;
  std::function<void(std::span<const uint8_t>, bool)> onMessage_;
  std::function<void(const base::Error&)> onEnded_;
  bool ended_ = false;
};

class Owner : public webtorrent::PeerConnOwner {
 public:
  bool uploadInfo(webtorrent::UploadInfoPtr info, std::function<void()>) override {
    if (!info || info->ResUrl != kUrl) fuzz::Fail("upload event for another resource");
    return true;
  }
  void lock() override { mu_.lock(); }
  void unlock() override { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Runs every handler that is ready; timers (the idle limit) never fire within one input.
void RunReady(boost::asio::io_context& ioc) {
  ioc.restart();
  while (ioc.poll() > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing_peer::TempStore* store = [] {
    fuzz::QuietLogger();
    auto* s = &fuzz::ProcessStore();
    s->Add(kUrl, "video", {0, 1, 7, 10000}, {0, 17, 1000, 20481});
    return s;
  }();
  (void)store;
  static Owner owner;

  static boost::asio::io_context ioc;
  auto channel = std::make_shared<ScriptedChannel>(boost::asio::make_strand(ioc.get_executor()));
  std::string_view in = fuzz::AsText(data, size);
  for (size_t start = 0; start <= in.size();) {
    size_t end = in.find('\0', start);
    if (end == std::string_view::npos) end = in.size();
    channel->inbox.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }

  auto pc = std::make_shared<webtorrent::PeerConn>(channel->executor());
  pc->cl = &owner;
  pc->PeerID = "AABBCCDDEEFF00112233";
  pc->ToPeerId = "-WW0001-remotepeer01";
  pc->Url = kUrl;
  pc->Name = "video";
  pc->Rid = res::GetInfoHash(kUrl).second;
  pc->conn = channel;
  pc->LocalAddr = channel->LocalAddr();
  pc->RemoteAddr = channel->RemoteAddr();
  pc->Serve([](const base::Error&) {});
  RunReady(ioc);
  owner.lock();
  (void)pc->GetStat();
  owner.unlock();
  (void)pc->Close();
  RunReady(ioc);
  return 0;
}

// Data-channel requests through the segment exchange: the input is a series of peer messages
// (separated by NUL bytes, which no JSON text holds) read by the connection's read loop from an
// in-memory channel, against a store in a temporary directory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz/fuzz_store.h"
#include "fuzz/fuzz_support.h"
#include "res/res/res.h"
#include "webtorrent/peerconn.h"

namespace {

constexpr const char* kUrl = "http://content.example/v/index.m3u8";

// A channel whose far side sent `inbox` and then went away; what we write is checked on the way.
class ScriptedChannel : public webtorrent::NetConn {
 public:
  std::deque<std::string> inbox;

  webtorrent::ChannelRead ReadDataChannel(std::span<uint8_t> buf) override {
    if (inbox.empty()) return {0, false, base::Error("EOF")};
    std::string msg = std::move(inbox.front());
    inbox.pop_front();
    if (msg.size() > buf.size()) return {0, false, base::Error("message larger than the buffer")};
    std::memcpy(buf.data(), msg.data(), msg.size());
    return {msg.size(), true, {}};
  }
  base::Result<size_t> WriteDataChannel(std::span<const uint8_t> data, bool isText) override {
    if (isText) return data.size();
    if (data.empty() || data.size() > webtorrent::kSegmentChunkMax)
      fuzz::Fail("segment message of a wrong size", std::to_string(data.size()));
    return data.size();
  }
  base::Error Close() override { return {}; }
  std::string LocalAddr() override { return "10.0.0.1:5000"; }
  std::string RemoteAddr() override { return "10.0.0.2:6000"; }
};

class Owner : public webtorrent::PeerConnOwner {
 public:
  void uploadInfo(webtorrent::UploadInfoPtr info) override {
    if (!info || info->ResUrl != kUrl) fuzz::Fail("upload event for another resource");
  }
  void lock() override { mu_.lock(); }
  void unlock() override { mu_.unlock(); }

 private:
  std::mutex mu_;
};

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

  auto channel = std::make_shared<ScriptedChannel>();
  std::string_view in = fuzz::AsText(data, size);
  for (size_t start = 0; start <= in.size();) {
    size_t end = in.find('\0', start);
    if (end == std::string_view::npos) end = in.size();
    channel->inbox.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }

  webtorrent::PeerConn pc;
  pc.cl = &owner;
  pc.PeerID = "AABBCCDDEEFF00112233";
  pc.ToPeerId = "-WW0001-remotepeer01";
  pc.Url = kUrl;
  pc.Name = "video";
  pc.Rid = res::GetInfoHash(kUrl).second;
  pc.conn = channel;
  pc.LocalAddr = channel->LocalAddr();
  pc.RemoteAddr = channel->RemoteAddr();
  (void)pc.SendSegmentsMap();
  (void)pc.MainReadLoop();
  owner.lock();
  (void)pc.GetStat();
  owner.unlock();
  (void)pc.Close();
  return 0;
}

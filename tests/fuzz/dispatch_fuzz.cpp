// Control messages through MsgHandle, as the control connection's reader hands them over, on a
// store in a temporary directory. Each input gets fresh node settings so runs do not depend on
// the inputs before them; the store keeps one resource that deletes may remove (it is put back).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "devinfo/devinfo.h"
#include "fuzz/fuzz_store.h"
#include "fuzz/fuzz_support.h"
#include "res/res/res.h"
#include "ws/conf/conf.h"
#include "ws/dispatch/dispatch.h"

namespace {

constexpr const char* kUrl = "http://content.example/v/index.m3u8";

// A peer client that does nothing but end its upload queue when closed.
class IdleClient : public conf::PeerClient {
 public:
  void AddTorrent(const res::InfoHash&, const std::vector<std::string>&) override {}
  base::Error DropTorrent(const res::InfoHash&) override { return {}; }
  std::vector<base::Error> Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  conf::UploadItem GetUploadInfo() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return closed_; });
    return {conf::UploadItem::Kind::End, nullptr, {}};
  }
  base::Json GetStat() override { return base::JsonObject(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

conf::Deps NodeDeps() {
  conf::Deps d;
  d.newClient = [](const conf::ClientConfig&) -> base::Result<std::shared_ptr<conf::PeerClient>> {
    return std::shared_ptr<conf::PeerClient>(std::make_shared<IdleClient>());
  };
  d.startNatProbe = [](const std::string&) {};
  d.edgeDevInfoUpload = [] {};
  d.edgeResInfoUpload = [] {};
  d.edgeErrInfoUpload = [](const std::string&) {};
  d.edgeUploadInfoUpload = [](const webtorrent::EdgeUploadInfo&) {};
  d.memAvailable = []() -> base::Result<uint64_t> { return uint64_t{1} << 30; };
  d.storAvailable = []() -> base::Result<uint64_t> { return uint64_t{1} << 30; };
  d.resAdd = [](const res::ResInfo&, res::Ticket) { return res::AddResult{}; };
  d.resGetWithUrl = res::ResGetWithUrl;
  d.getRess = res::GetRess;
  d.peerID = devinfo::PeerID;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing_peer::TempStore* store = [] {
    fuzz::QuietLogger();
    devinfo::Set({.MAC = "AABBCCDDEEFF00112233",
                  .Vendor = "vendor",
                  .Model = "model",
                  .DevType = "gateway",
                  .RamSize = 256});
    return &fuzz::ProcessStore();
  }();
  if (!res::ResGetWithUrl(kUrl).ok()) store->Add(kUrl, "video", {1, 2, 10000}, {0, 17, 1000});

  conf::Node node(NodeDeps());
  dispatch::Deps d;
  d.node = &node;
  d.resDel = [](const res::ResBriefInfo& order, res::Ticket t) {
    return res::ResDel(order, std::move(t));
  };
  d.edgeDevInfoUpload = [] {};
  d.edgeResInfoUpload = [] {};
  dispatch::Init(d);
  auto reply = dispatch::MsgHandle(std::string(fuzz::AsText(data, size)));
  // A reply goes onto the control socket as text: it must be JSON.
  if (reply.ok() && !base::Json::accept(reply.value)) fuzz::Fail("reply is not JSON", reply.value);
  node.StopClient();
  dispatch::Init({});
  return 0;
}

// The tracker client's handling of what a tracker sends: one connection's worth of messages
// (offers, answers to the node's own offer, intervals, messages over the size limit, broken
// ones), read by a real TrackerClient from an in-memory connection with an in-memory WebRTC
// layer. Whatever comes, the client must not crash, must stop when closed, and must let go of
// everything it held once stopped.
//
// Input: messages separated by NUL bytes (at most 64). "@offer" in a message stands for the id of
// the node's own offer, as a JSON string's contents, so that answers can reach it. A message over
// 64 KiB (the fuzzed client's size limit) arrives as one read past.
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "platform/rtc_sdp/sdp.h"
#include "platform/wsclient/connection.h"
#include "webtorrent/tracker_client.h"
#include "webtorrent/webrtc/webrtc.h"

namespace webtorrent {
// The serving side's executor hand-over belongs to the WebRTC adapter, not linked here.
void SetPeerServiceExecutor(boost::asio::any_io_executor) {}
}  // namespace webtorrent

namespace {

namespace asio = boost::asio;
constexpr size_t kLimit = 64 * 1024;
constexpr size_t kMaxMessages = 64;

class FakePc : public webtorrent::SignalingPeerConnection {
 public:
  base::Error SetRemoteDescription(const webtorrent::TrackerSdp& answer) override {
    auto parsed = rtc::ParseSdp(answer.sdp);
    if (!parsed.ok()) return base::Error(parsed.error);
    return {};
  }
  void CloseDataChannel() override {}
  base::Error Close() override { return {}; }
};

class FakeRtc : public webtorrent::RtcSignaling {
 public:
  base::Result<webtorrent::LocalDescription> NewOffer(const std::vector<std::string>&,
                                                      webtorrent::ChannelOpened) override {
    return webtorrent::LocalDescription{std::make_shared<FakePc>(), {"offer", "v=0\r\n"}};
  }
  base::Result<webtorrent::LocalDescription> NewAnswer(const std::vector<std::string>&,
                                                       const webtorrent::TrackerSdp& offer,
                                                       webtorrent::ChannelOpened) override {
    auto parsed = rtc::ParseSdp(offer.sdp);
    if (!parsed.ok()) return base::Error(parsed.error);
    return webtorrent::LocalDescription{std::make_shared<FakePc>(), {"answer", "v=0\r\n"}};
  }
};

// The tracker's side of one connection: hands out the input's messages one read at a time,
// once the node's announce (and with it the id of its offer) has been written.
class FakeConn : public wsclient::Connection, public std::enable_shared_from_this<FakeConn> {
 public:
  FakeConn(Executor ex, std::vector<std::string> messages)
      : ex_(std::move(ex)), messages_(messages.begin(), messages.end()) {}

  void Read(std::function<void(base::Result<wsclient::Message>)> done) override {
    asio::post(ex_, [self = shared_from_this(), done = std::move(done)]() mutable {
      self->pending_ = std::move(done);
      self->serve();
    });
  }
  void WriteText(std::string text, std::function<void(base::Error)> done) override {
    asio::post(ex_, [self = shared_from_this(), text = std::move(text), done = std::move(done)] {
      if (self->closed_) return done(base::Error("closed"));
      if (self->offerId_.empty()) self->learnOffer(text);
      done({});
      self->serve();
    });
  }
  void Ping(std::function<void(base::Error)> done) override {
    asio::post(ex_, [done = std::move(done)] { done({}); });
  }
  void SetPongHandler(std::function<void()>) override {}
  void Close() override {
    asio::post(ex_, [self = shared_from_this()] {
      self->closed_ = true;
      self->serve();
    });
  }

  std::promise<void> drained;

 private:
  void learnOffer(const std::string& text) {
    try {
      auto j = base::Json::parse(text);
      if (!j["offers"].is_array() || j["offers"].empty()) return;
      std::string quoted = j["offers"][0]["offer_id"].dump();
      offerId_ = quoted.substr(1, quoted.size() - 2);
    } catch (const std::exception&) {
    }
  }

  void serve() {
    if (!pending_) return;
    if (!closed_ && offerId_.empty()) return;  // the announce is not out yet
    auto done = std::move(pending_);
    pending_ = nullptr;
    if (closed_ || messages_.empty()) {
      if (!drainedSet_) {
        drainedSet_ = true;
        drained.set_value();
      }
      return done(base::Error("end of input"));
    }
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    for (size_t at = m.find("@offer"); at != std::string::npos; at = m.find("@offer", at))
      m.replace(at, 6, offerId_), at += offerId_.size();
    wsclient::Message msg{1, {}, 0};
    if (m.size() > kLimit)
      msg.dropped = m.size();
    else
      msg.data = std::move(m);
    done(std::move(msg));
  }

  Executor ex_;
  std::deque<std::string> messages_;
  std::function<void(base::Result<wsclient::Message>)> pending_;
  std::string offerId_;
  bool closed_ = false;
  bool drainedSet_ = false;
};

std::vector<std::string> g_messages;
std::mutex g_mu;
std::shared_ptr<FakeConn> g_conn;  // under g_mu: made on the client's strand

std::shared_ptr<FakeConn> Conn() {
  std::lock_guard l(g_mu);
  return g_conn;
}

}  // namespace

// The one dial of each run reaches the input's connection.
void wsclient::Connection::Dial(Executor ex, const std::string&, const Options&, Dialed done) {
  auto conn = std::make_shared<FakeConn>(ex, g_messages);
  {
    std::lock_guard l(g_mu);
    g_conn = conn;
  }
  asio::post(ex, [conn, done = std::move(done)] { done(std::shared_ptr<Connection>(conn)); });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogger(), true);
  (void)quiet;
  const std::string_view text = fuzz::AsText(data, size);
  g_messages.clear();
  for (size_t from = 0; from <= text.size() && g_messages.size() < kMaxMessages;) {
    size_t to = text.find('\0', from);
    if (to == std::string_view::npos) to = text.size();
    g_messages.emplace_back(text.substr(from, to - from));
    from = to + 1;
  }

  webtorrent::Infohash_T ih{};
  ih[0] = 0x42;
  auto tc = std::make_shared<webtorrent::TrackerClient>();
  tc->Url = "ws://tracker.fuzz/announce";
  tc->PeerID = "FUZZNODEPEERID000001";
  tc->Rtc = std::make_shared<FakeRtc>();
  tc->Limits.MaxMessageBytes = kLimit;
  tc->GetAnnounceRequest =
      [](webtorrent::AnnounceEvent e,
         const webtorrent::Infohash_T&) -> base::Result<webtorrent::AnnounceRequest> {
    webtorrent::AnnounceRequest r;
    r.Event = webtorrent::AnnounceEventString(e);
    return r;
  };
  tc->GetInfoHashes = [ih](const std::string&) { return std::vector<webtorrent::Infohash_T>{ih}; };
  tc->AllowNewPeerConn = [](const webtorrent::Infohash_T&, const std::string&) { return true; };
  tc->OnConn = [](std::shared_ptr<webtorrent::NetConn>, webtorrent::ChannelContext) {};

  auto stopped = std::make_shared<std::promise<void>>();
  auto stoppedF = stopped->get_future();
  if (auto err = tc->Start([stopped](base::Error) { stopped->set_value(); }))
    fuzz::Fail("tracker client did not start", err.text());
  tc->AnnounceAsync(webtorrent::AnnounceEvent::Started, ih, nullptr);

  // Every message read (or the connection ended by the client), then the client closed.
  std::shared_ptr<FakeConn> conn;
  for (int i = 0; i < 5000 && !(conn = Conn()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!conn) fuzz::Fail("tracker client never dialled");
  if (conn->drained.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    fuzz::Fail("tracker client stopped reading");
  conn.reset();
  (void)tc->Close();
  if (stoppedF.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    fuzz::Fail("closed tracker client never stopped");
  {
    std::lock_guard l(g_mu);
    g_conn.reset();
  }
  std::weak_ptr<webtorrent::TrackerClient> weak = tc;
  tc.reset();
  for (int i = 0; i < 20000 && !weak.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!weak.expired()) fuzz::Fail("a stopped tracker client is still held");
  return 0;
}

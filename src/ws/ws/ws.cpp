#include "ws/ws/ws.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/given.h"
#include "base/random.h"
#include "base/thread_start.h"
#include "base/timescale.h"
#include "devinfo/devinfo.h"
#include "gc/gc.h"
#include "logger/logger.h"
#include "svc/progress.h"
#include "ws/msg/builders.h"
#include "ws/ws/link.h"
#include "ws/ws/url.h"

namespace ws {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMsgTypeText = 1;
constexpr long long kTickSeconds = 5;
constexpr long long kPingSeconds = 60;
constexpr int64_t kMaxUnansweredPings = 3;
constexpr int kMinPauseSeconds = 10;
constexpr int kMaxPauseSeconds = 60;
// How long a producer or the writer waits before looking again at whether its connection is
// still there.
constexpr std::chrono::milliseconds kRecheck{100};

// Shared by the writer, which counts pings, and the pong handler, which sets the count back to
// zero. Both values outlive a connection, so checkInit resets them for the next one.
std::atomic<int64_t> unanswered_pings{0};
std::atomic<Clock::rep> last_ping{0};

const Deps& Current() {
  return base::Given<Deps>();
}

// Until request dispatch is wired, a text is only checked to be a control message.
base::Result<std::string> CheckOnly(const std::string& text) {
  auto m = msg::DecodeMsg(text);
  if (!m.ok()) return base::Error("[MsgHandle] Unmarshal failed: " + m.err.text() + ". " + text);
  return std::string();
}

base::Result<std::string> HandleMsg(const std::string& text) {
  const auto& handle = Current().msgHandle;
  return handle ? handle(text) : CheckOnly(text);
}

void send(const base::Result<std::string>& built) {
  if (!built.ok()) {
    logger::Error("{}", built.err.text());
    return;
  }
  if (!ConnectedFlag().load()) return;
  PutWhile(built.value, [] { return ConnectedFlag().load(); });
}

// Counting from now puts the first ping a full interval after the connection came up.
void checkInit() {
  last_ping.store(Clock::now().time_since_epoch().count());
  unanswered_pings.store(0);
}

// Runs on the writer thread at every tick. Unscaled, unanswered pings go out at about 60, 120 and
// 180 s; the count is then 3, and the next tick, near 185 s, ends the connection. A ping that
// fails to send counts as well.
void checkConn(Link& link) {
  if (unanswered_pings.load() >= kMaxUnansweredPings) {
    if (ConnectedFlag().load()) link.RaiseEnd();
    return;
  }
  auto now = Clock::now();
  if (now - Clock::time_point(Clock::duration(last_ping.load())) <
      base::ScaledSeconds(kPingSeconds))
    return;
  last_ping.store(now.time_since_epoch().count());
  // Counted before it is sent: its pong may arrive before the send call returns.
  unanswered_pings.fetch_add(1);
  if (auto err = link.conn->Ping())
    logger::Error("[ws-checkConn] send PING failed: {}", err.text());
  else
    logger::Info("[ws-checkConn] send PING");
}

// The WebSocket client's word for a message over the read limit; the server has been sent the
// close code for a message too big (1009).
constexpr std::string_view kTooBig = "The WebSocket message exceeded the locally configured limit";

std::atomic<size_t> message_limit{0};

void readMsgLoop(Link& link) {
  link.conn->SetPongHandler([] {
    logger::Info("[ws-readMsgLoop] recv PONG");
    unanswered_pings.store(0);
  });
  for (;;) {
    auto m = link.conn->ReadMessage();
    if (!m.ok()) {
      std::string why = m.err.text();
      if (why == kTooBig) {
        why = fmt::format("message refused: over wssconn.max_message_size ({} bytes)",
                          message_limit.load());
      }
      logger::Error("[ws-readMsgLoop] ReadMessage failed: {}", why);
      if (ConnectedFlag().load()) link.RaiseEnd();
      return;
    }
    logger::Info("[ws-readMsgLoop] recv messageType({}), data: {}", m.value.type, m.value.data);
    if (m.value.type != kMsgTypeText) {
      logger::Warn("[ws-readMsgLoop] invalid message type: {}", m.value.type);
      if (ConnectedFlag().load()) link.RaiseEnd();
      return;
    }
    auto reply = HandleMsg(m.value.data);
    if (!reply.ok()) {
      logger::Error("{}", reply.err.text());
      continue;
    }
    if (reply.value.empty() || !ConnectedFlag().load()) continue;
    PutWhile(reply.value, [&] { return !link.Ended() && ConnectedFlag().load(); });
  }
}

void writeMsgLoop(Link& link) {
  const auto tick = base::ScaledSeconds(kTickSeconds);
  auto next_tick = Clock::now() + tick;
  while (!link.writer_stop.load()) {
    svc::Turn turn(svc::Loop::kControlWriter);  // its waits are short: counted inside the turn
    auto now = Clock::now();
    if (now >= next_tick) {
      checkConn(link);
      next_tick += tick;
      if (next_tick < now) next_tick = now + tick;
      continue;
    }
    auto wait = std::min<Clock::duration>(next_tick - now, kRecheck);
    auto text = OutgoingQueue().GetFor(wait);
    if (!text) continue;
    logger::Info("[ws-writeMsgLoop] send messageType({}), data: {}", kMsgTypeText, *text);
    if (auto err = link.conn->WriteText(*text))
      logger::Error("[ws-writeMsgLoop] send failed: {}. messageType({}), data: {}", err.text(),
                    kMsgTypeText, *text);
  }
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<uint64_t> g_connections{0};

// One connection from its dial to its end.
void serve(std::unique_ptr<WsConn> conn) {
  Link link;
  link.conn = std::move(conn);
  ConnectedFlag().store(true);
  ++g_connections;
  checkInit();
  auto reader = base::StartThread("ws-reader", [&link] { readMsgLoop(link); });
  auto writer = reader.ok() ? base::StartThread("ws-writer", [&link] { writeMsgLoop(link); })
                            : base::Result<std::thread>(reader.err);
  if (!writer.ok()) {
    // Without both tasks the connection cannot serve: it ends as a failed one does.
    logger::Error("[runWsClient] {}", writer.err.text());
    ConnectedFlag().store(false);
    link.conn->Close();
    if (reader.ok()) reader.value.join();
    return;
  }
  // The login report goes first; it is given up only with its own connection.
  auto init = msg::MsgGenEdgeInitInfo();
  if (!init.ok())
    logger::Error("{}", init.err.text());
  else
    PutWhile(std::move(init.value), [&] { return !link.Ended(); });
  // Building the report of a large store leaves megabytes of freed heap behind.
  gc::RunGC(1);
  link.WaitEnd();
  ConnectedFlag().store(false);
  link.writer_stop.store(true);
  link.conn->Close();
  reader.value.join();
  writer.value.join();
}

void runWsClient(config::WssConnConfig cfg, DialOptions opts) {
  for (;;) {
    LoginUrl url = getReqUrl(cfg.Addr, devinfo::PeerID(), cfg.ClientId, cfg.SignKey, NowMicros());
    logger::Info("[runWsClient] start to dial {}", url.logged);
    auto conn = Dial(url.url, opts);
    if (!conn.ok())
      logger::Error("[runWsClient] dial {} failed: {}", url.logged, conn.err.text());
    else
      serve(std::move(conn.value));
    std::this_thread::sleep_for(
        base::ScaledSeconds(base::RandomInt(kMinPauseSeconds, kMaxPauseSeconds)));
  }
}

}  // namespace

void Link::RaiseEnd() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

bool Link::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void Link::WaitEnd() {
  std::unique_lock lock(mu_);
  // The flag keeps a signal raised before the wait began, for instance while the login report was
  // being built.
  cv_.wait(lock, [&] { return ended_; });
}

// The queue belongs to no single connection: texts still in it when one ends are left for the next
// writer.
base::BoundedQueue<std::string>& OutgoingQueue() {
  static base::BoundedQueue<std::string> q(10);
  return q;
}

std::atomic<bool>& ConnectedFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// `alive` is asked before each attempt of up to 100 ms, so a producer stuck on a full queue gives
// up soon after the connection ends.
bool PutWhile(const std::string& text, const std::function<bool()>& alive) {
  while (alive())
    if (OutgoingQueue().PutFor(text, kRecheck)) return true;
  return false;
}

void Init(const config::WssConnConfig& cfg, Deps deps) {
  InitWithOptions(cfg, DialOptions{}, std::move(deps));
}

void InitWithOptions(const config::WssConnConfig& cfg, const DialOptions& opts, Deps deps) {
  UseDeps(std::move(deps));
  DialOptions o = opts;
  o.handshake_limit = base::ScaledSeconds(10);
  o.write_limit = base::ScaledSeconds(10);
  o.read_limit = static_cast<size_t>(config::maxMessageSize(cfg));
  message_limit.store(o.read_limit);
  if (base::Error err = base::StartDetachedThread("ws-conn", [cfg, o] { runWsClient(cfg, o); }))
    logger::Error("[runWsClient] {}", err.text());
}

void UseDeps(Deps deps) {
  base::Given<Deps>() = std::move(deps);
}

void EdgeInitInfoUpload() {
  send(msg::MsgGenEdgeInitInfo());
}
void EdgeDevInfoUpload() {
  send(msg::MsgGenEdgeDevInfo());
}
void EdgeResInfoUpload() {
  send(msg::MsgGenEdgeResInfo());
}
void EdgeUploadInfoUpload(const webtorrent::EdgeUploadInfo& record) {
  send(msg::MsgGenEdgeUploadInfo(record));
}
void EdgeErrInfoUpload(const std::string& text) {
  send(msg::MsgGenEdgeErrInfo(text));
}

bool Connected() {
  return ConnectedFlag().load();
}

uint64_t Connections() {
  return g_connections.load();
}

}  // namespace ws

#include "webtorrent/peerconn.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "base/timescale.h"
#include "logger/logger.h"
#include "res/res/res.h"
#include "res/rw/rw.h"

namespace webtorrent {
namespace {

// Requests a peer may send ahead while a reply is still going out; a peer that sends more
// without reading its replies is not served further.
constexpr size_t kWaitingBytesMax = 16 * 1024;
// Slots held across the whole process, raised by TakeServingSlot and lowered by releaseSlot.
std::atomic<size_t> openServing{0};

// The targets of every serving connection, added up (ServingQueue).
std::mutex queueBudgetMu;
size_t queueTargets = 0;

// An optional "-" then decimal digits, fitting a signed 32-bit integer.
bool ParseSegmentId(std::string_view s, int32_t* out) {
  if (s.empty() || s[0] == '+') return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *out, 10);
  // Both checks matter: "12a" parses as 12 but stops before the end, and 2147483648 reports an
  // out-of-range error.
  return ec == std::errc() && p == end;
}

// Comparing as doubles lets 3 and 3.0 both match.
bool IsCode(const nlohmann::json& c, double code) {
  return c.is_number() && c.get<double>() == code;
}

base::Json EventJson(const EdgeUploadInfo& e) {
  base::Json j = base::JsonObject();
  j["SegmentID"] = e.SegmentID;
  j["Ts"] = e.Ts;
  j["UploadBytes"] = e.UploadBytes;
  return j;
}

// "120s", or "400ms" for a limit shortened below whole seconds.
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

uint64_t NowSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Digits alone leave no room for a slash or a dot, so a name cannot point out of its directory:
// "12" passes, "../12" and the empty name do not.
bool IsSegmentFileName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

size_t OpenServingConns() {
  return openServing.load();
}

size_t ServingQueue::Target(size_t windowBytes, size_t others, size_t processBytes) {
  size_t want = std::clamp(windowBytes, kMinBytes, kMaxBytes);
  size_t left = processBytes > others ? processBytes - others : 0;
  return std::max(kMinBytes, std::min(want, left));
}

size_t ServingQueuedTargets() {
  std::lock_guard lock(queueBudgetMu);
  return queueTargets;
}

size_t PeerConn::queueTarget() {
  const size_t window = conn->PathWindow();
  std::lock_guard lock(queueBudgetMu);
  queueTargets -= queueShare_;
  queueShare_ = ServingQueue::Target(window, queueTargets);
  queueTargets += queueShare_;
  return queueShare_;
}

void PeerConn::releaseQueueShare() {
  std::lock_guard lock(queueBudgetMu);
  queueTargets -= queueShare_;
  queueShare_ = 0;
}

// The timer is built on the strand, so its expiry never runs beside the other handlers.
PeerConn::PeerConn(Strand strand, std::chrono::milliseconds idleTimeout)
    : strand_(std::move(strand)), idle_(strand_), idleTimeout_(base::Scaled(idleTimeout)) {}

PeerConn::~PeerConn() {
  releaseSlot();
  releaseQueueShare();
}

// Call it once per connection, as the flag remembers a single slot. The loop keeps the limit under
// concurrent calls: with max 2 and 1 in use, if another thread takes the second slot first, the
// exchange fails, n becomes 2 and this call returns false.
bool PeerConn::TakeServingSlot(size_t max) {
  size_t n = openServing.load();
  do {
    if (n >= max) return false;
  } while (!openServing.compare_exchange_weak(n, n + 1));
  holdsSlot_ = true;
  return true;
}

void PeerConn::releaseSlot() {
  // The exchange makes the return happen once, although both end() and the destructor come here.
  if (holdsSlot_.exchange(false)) openServing.fetch_sub(1);
}

std::string PeerConn::getDebugIdentity() const {
  return fmt::format("[PeerConn({} - {}, {})]", LocalAddr, RemoteAddr, ToPeerId);
}

void PeerConn::Serve(std::function<void(const base::Error&)> onEnd) {
  boost::asio::post(strand_, [self = shared_from_this(), onEnd = std::move(onEnd)]() mutable {
    // A Close that came first has ended the connection before it started.
    if (self->ended_) {
      onEnd(self->endReason_);
      return;
    }
    self->onEnd_ = std::move(onEnd);
    std::weak_ptr<PeerConn> weak = self;
    self->conn->SetBufferedAmountLowThreshold(ServingQueue::kMinBytes);
    self->conn->OnBufferedAmountLow([weak] {
      auto c = weak.lock();
      if (!c || c->ended_ || !c->waitingLowWater_) return;
      c->waitingLowWater_ = false;
      c->pump();
    });
    self->conn->OnEnded([weak](const base::Error& why) {
      if (auto c = weak.lock())
        c->end(base::Error(
            fmt::format("{}[MainReadLoop] Datachannel read failed, exit the readloop: {}",
                        c->getDebugIdentity(), why.text())));
    });
    self->restartIdleTimer();
    if (auto err = self->SendSegmentsMap()) {
      self->end(err);
      return;
    }
    self->conn->OnMessage([weak](std::span<const uint8_t> data, bool) {
      if (auto c = weak.lock()) c->onMessage(data);
    });
  });
}

// For segments 1, 2 and 5 the message is {"c":2,"m":{Url:["1|2|5",[0,0,0]]}}, with one zero per
// id. A resource without segments sends an empty text and an empty array.
base::Error PeerConn::SendSegmentsMap() {
  auto res = res::ResGetWithUrl(Url);
  if (!res.ok())
    return base::Error(fmt::format("{}[SendSegmentsMap] {}", getDebugIdentity(), res.err.text()));
  std::string ids;
  base::Json zeros = base::JsonArray();
  for (const auto& seg : res.value.Segments) {
    if (!zeros.empty()) ids += '|';
    ids += std::to_string(seg.ID);
    zeros.push_back(0);
  }
  base::Json entry = base::JsonArray();
  entry.push_back(ids);
  entry.push_back(std::move(zeros));
  base::Json m = base::JsonObject();
  m[Url] = std::move(entry);
  base::Json msg = base::JsonObject();
  msg["c"] = 2;
  msg["m"] = std::move(m);
  std::string text = base::JsonEncode(msg);
  logger::Info("{}[SendSegmentsMap] send segments map: {}", getDebugIdentity(), text);
  // A broken channel shows up as the channel's end.
  queue(std::move(text), Out::Map);
  return {};
}

void PeerConn::onMessage(std::span<const uint8_t> data) {
  if (ended_) return;
  // While a reply is going out, only its progress counts against idleness: a peer that stops
  // reading its reply and sends a message now and then would otherwise hold what is queued for
  // it for good. A reply whose event waits for room in the upload queue is ours to finish.
  const bool replying = hasParked_ || (reply_ && !reply_->awaitingRoom);
  if (!replying) restartIdleTimer();
  if (data.size() > kPeerMessageMax) {
    end(base::Error(fmt::format("{}[MainReadLoop] Datachannel read failed, exit the readloop: {}",
                                getDebugIdentity(), "io: short buffer")));
    return;
  }
  std::string text(reinterpret_cast<const char*>(data.data()), data.size());
  if (reply_ || hasParked_ || !waiting_.empty()) {
    if (waitingBytes_ + text.size() > kWaitingBytesMax) {
      end(base::Error(
          fmt::format("{}[MainReadLoop] more than {} bytes of requests waiting, exit the readloop",
                      getDebugIdentity(), kWaitingBytesMax)));
      return;
    }
    waitingBytes_ += text.size();
    waiting_.push_back(std::move(text));
    return;
  }
  if (auto err = handleMessage(text)) end(err);
  pump();
}

// A returned error ends the connection; a problem that is only logged skips the message and keeps
// the peer. Of the malformed inputs, only an object without "c" is treated as the first kind.
base::Error PeerConn::handleMessage(std::string_view text) {
  logger::Info("{}[MainReadLoop] Message from DataChannel: {}", getDebugIdentity(), text);
  nlohmann::json msg;
  try {
    msg = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    logger::Error("{}[MainReadLoop] invalid json: {}", getDebugIdentity(), e.what());
    return {};
  }
  // JSON null becomes an empty object, which then ends the connection for lacking "c".
  if (msg.is_null()) msg = nlohmann::json::object();
  if (!msg.is_object()) {
    logger::Error("{}[MainReadLoop] invalid json: not an object: {}", getDebugIdentity(), text);
    return {};
  }
  auto c = msg.find("c");
  if (c == msg.end())
    return base::Error(fmt::format("{}[MainReadLoop] invalid json: no c", getDebugIdentity()));
  // A "c" that is not a number is treated like an unknown code.
  if (!IsCode(*c, 3)) return {};
  auto i = msg.find("i");
  if (i == msg.end() || !i->is_string()) return {};
  // A refused request is logged and gets no answer, but the peer may go on asking.
  if (auto err = HandleSegmentRequest(i->get<std::string>())) logger::Error("{}", err.text());
  return {};
}

// Serves what waited behind a reply, until the next reply is under way.
void PeerConn::drainWaiting() {
  // A message that starts no reply lets the loop take the next one; one that does start a reply
  // leaves the rest waiting.
  while (!ended_ && !reply_ && !hasParked_ && !waiting_.empty()) {
    std::string text = std::move(waiting_.front());
    waiting_.pop_front();
    waitingBytes_ -= text.size();
    if (auto err = handleMessage(text)) {
      end(err);
      return;
    }
  }
}

base::Error PeerConn::HandleSegmentRequest(const std::string& request) {
  const std::string id = getDebugIdentity();
  // Splitting at the last plus allows the URL to contain some: "a+b+7" gives URL "a+b" and id "7".
  size_t plus = request.rfind('+');
  if (plus == std::string::npos)
    return base::Error(fmt::format("{}[HandleSegmentRequest] invalid {} without +", id, request));
  std::string urlPart = request.substr(0, plus);
  if (urlPart != Url)
    return base::Error(
        fmt::format("{}[HandleSegmentRequest] url({}) is not the same with {}", id, urlPart, Url));
  std::string idPart = request.substr(plus + 1);
  int32_t signedId = 0;
  if (!ParseSegmentId(idPart, &signedId))
    return base::Error(
        fmt::format("{}[HandleSegmentRequest] segmentId({}) is not number", id, idPart));
  // Negative ids are sign-extended, so -1 is looked up as 18446744073709551615.
  uint64_t segId = static_cast<uint64_t>(static_cast<int64_t>(signedId));
  auto seg = res::ResGetSeg(urlPart, segId);
  if (!seg.ok()) return base::Error(fmt::format("{}[HandleSegmentRequest]{}", id, seg.err.text()));
  // The catalogue comes from files on disk; serve only files the node itself names.
  if (!IsSegmentFileName(seg.value.Filename))
    return base::Error(
        fmt::format("{}[HandleSegmentRequest] segment {} names file {:?}, not one of ours", id,
                    segId, seg.value.Filename));

  base::Json header = base::JsonObject();
  header["c"] = 0;
  header["i"] = request;
  header["s"] = seg.value.Size;
  std::string text = base::JsonEncode(header);
  logger::Info("{}[HandleSegmentRequest] send segment info: {}", id, text);

  // The reply must exist before queue() is called, since that may send the header and carry on
  // with the content straight away.
  reply_ = std::make_unique<Reply>();
  reply_->request = request;
  reply_->urlPart = std::move(urlPart);
  reply_->filename = seg.value.Filename;
  reply_->segId = segId;
  reply_->size = seg.value.Size;
  // A broken channel makes the content sends fail.
  queue(std::move(text), Out::Header);
  return {};
}

// There is one parking place, so nothing may be parked already. Requests are handled only when it
// is empty, which keeps this true.
void PeerConn::queue(std::string bytes, Out kind) {
  parked_ = std::move(bytes);
  parkedKind_ = kind;
  hasParked_ = true;
  pump();
}

// Sends what is parked, then the reply's content step by step, until the channel is full (the
// low-water callback comes back here) or the reply is done.
void PeerConn::pump() {
  // Serving a waiting request from inside this loop queues its header: the loop goes on with it.
  if (pumping_) return;
  // Strand-only, so a plain flag is enough.
  pumping_ = true;
  pumpSteps();
  pumping_ = false;
}

void PeerConn::pumpSteps() {
  while (!ended_ && !waitingLowWater_) {
    if (hasParked_) {
      // Content waits while the channel holds a path window's worth already; what the channel
      // refuses waits likewise.
      const size_t target = queueTarget();
      const size_t buffered = conn->BufferedAmount();
      bool full = parkedKind_ == Out::Content && buffered > 0 && buffered + parked_.size() > target;
      SendResult r = full ? SendResult{SendResult::Full, {}} : conn->Send(Bytes(parked_), false);
      if (r.kind == SendResult::Full) {
        // Refilled from half the target; low water must lie below what is buffered now, or it
        // would never be crossed. The transport drains on its own thread: when it went below
        // meanwhile, there is room already.
        const size_t low = std::min(target / 2, conn->BufferedAmount() / 2);
        conn->SetBufferedAmountLowThreshold(low);
        if (conn->BufferedAmount() > low) {
          waitingLowWater_ = true;
          return;
        }
        continue;
      }
      hasParked_ = false;
      parked_.clear();
      if (parkedKind_ == Out::Content) {
        if (r.kind == SendResult::Failed) {
          failReply(
              base::Error(fmt::format("{}[HandleSegmentRequest] send segment data failed: "
                                      "[ReadFromFile] io copy failed: {}",
                                      getDebugIdentity(), r.err.text())));
          continue;
        }
        restartIdleTimer();
      }
    }
    if (!reply_) {
      drainWaiting();
      if (!reply_) return;
      continue;
    }
    if (reply_->awaitingRoom) return;
    if (reply_->readErr) {
      failReply(reply_->readErr);
      continue;
    }
    if (reply_->contentDone) {
      finishReply();
      continue;
    }
    if (!reply_->file) {
      auto opened = rw::OpenFileInDir(res::StoreRoot() + "/" + Rid, reply_->filename,
                                      res::SegmentKey(reply_->urlPart, reply_->filename));
      if (!opened.ok()) {
        failReply(base::Error(fmt::format("{}[HandleSegmentRequest] send segment data failed: {}",
                                          getDebugIdentity(), opened.err.text())));
        continue;
      }
      reply_->file = std::move(opened.value);
    }
    parked_.resize(kSegmentChunkMax);
    rw::ReadOut out =
        reply_->file->Read({reinterpret_cast<uint8_t*>(parked_.data()), parked_.size()});
    parked_.resize(out.n);
    hasParked_ = out.n > 0;
    parkedKind_ = Out::Content;
    // What was read before an error still goes out first, as a copy would have written it.
    if (out.err)
      reply_->readErr =
          base::Error(fmt::format("{}[HandleSegmentRequest] send segment data failed: {}",
                                  getDebugIdentity(), out.err.text()));
    else if (out.eof)
      reply_->contentDone = true;
  }
}

// Drops the reply and its file without an upload event. The connection stays open, and the loop
// moves on to the next waiting request.
void PeerConn::failReply(const base::Error& err) {
  logger::Error("{}", err.text());
  reply_.reset();
}

void PeerConn::finishReply() {
  auto info = std::make_shared<EdgeUploadInfo>();
  info->PeerID = PeerID;
  info->ResName = Name;
  info->ResUrl = Url;
  info->SegmentID = reply_->segId;
  // This is the size the catalogue gives and the header announced, not a count of bytes sent.
  info->UploadBytes = reply_->size;
  info->Ts = NowSeconds();
  info->ToPeerId = ToPeerId;
  // The file is released before the wait for queue space, which may be long. The reply itself
  // stays, so that new requests keep waiting and end() leaves it alone.
  reply_->file.reset();
  reply_->awaitingRoom = true;
  putEvent(std::move(info));
}

std::weak_ptr<PeerConnOwner> PeerConnOwner::ownerRef() {
  static const auto forever = std::make_shared<int>(0);
  return std::shared_ptr<PeerConnOwner>(forever, this);
}

// The segment went out whole, so its event is queued even if the connection ends meanwhile. The
// wake-up keeps the owner alive until the event is put (into a closed queue, by then, which
// discards it); an owner already gone has no queue to put into.
void PeerConn::putEvent(UploadInfoPtr info) {
  auto self = shared_from_this();
  auto onRoom = [self, info, owner = cl->ownerRef()] {
    auto held = owner.lock();
    if (!held) return;
    boost::asio::post(self->strand_, [self, info, held] { self->putEvent(info); });
  };
  if (!cl->uploadInfo(info, std::move(onRoom))) return;
  cl->lock();
  while (!Events.empty() && Events.size() >= MaxEventCnt) Events.pop_front();
  Events.push_back(info);
  TotalUploadBytes += info->UploadBytes;
  cl->unlock();
  reply_.reset();
  pump();
}

void PeerConn::restartIdleTimer() {
  // Setting a new expiry cancels the earlier wait, whose handler then sees an error code and
  // returns.
  idle_.expires_after(idleTimeout_);
  std::weak_ptr<PeerConn> weak = weak_from_this();
  idle_.async_wait([weak](const boost::system::error_code& ec) {
    auto c = weak.lock();
    if (ec || !c) return;
    c->end(
        base::Error(fmt::format("{}[MainReadLoop] no request for {}, closing the idle connection",
                                c->getDebugIdentity(), DurationText(c->idleTimeout_))));
  });
}

void PeerConn::end(const base::Error& why) {
  if (ended_) return;
  ended_ = true;
  endReason_ = why;
  idle_.cancel();
  waiting_.clear();
  waitingBytes_ = 0;
  hasParked_ = false;
  parked_.clear();
  if (reply_ && !reply_->awaitingRoom) reply_.reset();
  releaseSlot();
  releaseQueueShare();
  if (auto onEnd = std::move(onEnd_)) {
    onEnd_ = nullptr;
    onEnd(why);
  }
}

// Only the first call closes the channel. The rest is posted so that state changes on the strand;
// if the connection had already ended, its original reason stays. Before Serve(), this leaves the
// reason for Serve() to report.
base::Error PeerConn::Close() {
  if (!closed.Set()) return base::Error(fmt::format("{} already closed", getDebugIdentity()));
  (void)conn->Close();
  boost::asio::post(strand_, [self = shared_from_this()] {
    self->end(
        base::Error(fmt::format("{}[MainReadLoop] Datachannel read failed, exit the readloop: {}",
                                self->getDebugIdentity(), "data channel closed")));
  });
  return {};
}

// Takes no lock itself: the caller must hold the owner's, because putEvent changes the events and
// the total under it.
base::Json PeerConn::GetStat() const {
  base::Json events = base::JsonArray();
  for (const auto& e : Events) events.push_back(EventJson(*e));
  base::Json j = base::JsonObject();
  j["CreatedTime"] = CreatedTime;
  j["Events"] = std::move(events);
  j["LocalAddr"] = LocalAddr;
  j["RemoteAddr"] = RemoteAddr;
  j["ToPeerId"] = ToPeerId;
  j["TotalUploadBytes"] = TotalUploadBytes;
  return j;
}

}  // namespace webtorrent

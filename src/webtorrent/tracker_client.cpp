#include "webtorrent/tracker_client.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/asio/post.hpp>
#include <future>
#include <random>
#include <utility>

#include "base/quote.h"
#include "base/timescale.h"
#include "logger/logger.h"

namespace webtorrent {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr long long kReconnectPauseSeconds = 60;
constexpr long long kPingPeriodSeconds = 60;
constexpr long long kHandshakeTimeoutSeconds = 45;
// Like the control connection: a write that moves no byte for this long ends the connection.
constexpr long long kWriteLimitSeconds = 10;
// Pings in a row that see neither a pong nor a message before the next one is due.
constexpr int kMissedPingsLimit = 2;
constexpr const char* kTypeName = "webtorrent::TrackerClient";
// A connection whose channel has not opened this long after its offer or answer went in will not
// open: it stops counting as being set up (the stack closes it by then).
constexpr long long kSetupSeconds = 30;

base::Error ClosedError() {
  return base::Error(fmt::format("{} closed", kTypeName));
}

// Counts occurrences of the text without parsing the SDP, so an oversized offer can be turned down
// before the WebRTC stack sees it.
int CountCandidates(const std::string& sdp) {
  int n = 0;
  for (size_t at = sdp.find("a=candidate:"); at != std::string::npos;
       at = sdp.find("a=candidate:", at + 1))
    n++;
  return n;
}

// An offer id is 20 bytes by the protocol, but a peer may send one of any length: a log line
// quotes the protocol's 20 and says how much was left out.
constexpr size_t kLoggedIdRunes = 20;
// Browsers write answers of 1-6 KB; a debug line shows no more of one than this.
constexpr size_t kLoggedSdpBytes = 8 * 1024;
// A tracker message may be up to the read limit (1 MiB); an honest one, an offer or answer with
// its SDP included, stays well under this. The info line quotes no more, so a hostile peer's
// relayed message cannot fill the log.
constexpr size_t kLoggedMessageBytes = 16 * 1024;

std::string LeftOut(size_t bytes) {
  return bytes ? fmt::format("… ({} more bytes)", bytes) : std::string();
}

// The id's first runes (an invalid byte counts as one), quoted as %q or %+q.
std::string QuoteId(std::string_view id, bool asciiOnly) {
  size_t end = 0;
  for (size_t runes = 0; end < id.size() && runes < kLoggedIdRunes; runes++) {
    char32_t r;
    size_t n = base::DecodeRune(id, end, &r);
    end += n ? n : 1;
  }
  std::string_view head = id.substr(0, end);
  return (asciiOnly ? base::QuoteAscii(head) : base::Quote(head)) + LeftOut(id.size() - end);
}

// One generator per thread, seeded on first use, needs no lock.
double Uniform(double lo, double hi) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

}  // namespace

// One connection to the tracker and its keep-alive state.
namespace {

std::atomic<size_t> g_connectedTrackers{0};

// Counts one open connection from its making until it ends or is destroyed, whichever is first.
struct OpenMark {
  OpenMark() { ++g_connectedTrackers; }
  ~OpenMark() { Clear(); }
  OpenMark(const OpenMark&) = delete;
  OpenMark& operator=(const OpenMark&) = delete;
  void Clear() {
    if (std::exchange(counted, false)) --g_connectedTrackers;
  }
  bool counted = true;
};

}  // namespace

size_t ConnectedTrackers() {
  return g_connectedTrackers.load();
}

struct TrackerClient::Connection {
  Connection(std::shared_ptr<wsclient::Connection> conn, asio::steady_timer timer)
      : ws(std::move(conn)), pingTimer(std::move(timer)) {}
  OpenMark open;

  std::shared_ptr<wsclient::Connection> ws;
  asio::steady_timer pingTimer;
  bool ended = false;
  bool heard = true;  // a pong or a message since the last ping
  int missed = 0;
  base::Error endReason;  // why the node cut it, when it did
  // Messages over the size limit in the current minute.
  Clock::time_point oversizedWindow{};
  int oversizedInWindow = 0;
};

base::Error TrackerClient::Start(std::function<void(base::Error)> stop) {
  auto ex = PeerExecutor();
  if (!ex.ok()) return ex.err;
  executor_ = ex.value;
  // Having a strand also marks the client as started: AnnounceAsync, CloseOffersForInfohash and
  // Close test it before they post.
  strand_.emplace(asio::make_strand(executor_->get()));
  pauseTimer_.emplace(*strand_);
  reannounceTimer_.emplace(*strand_);
  onStop_ = std::move(stop);
  asio::post(*strand_, [self = shared_from_this()] { self->dial(); });
  return {};
}

void TrackerClient::dial() {
  if (closed_) return finish();
  dials_++;
  wsclient::Options o;
  o.handshake_limit = base::ScaledSeconds(kHandshakeTimeoutSeconds);
  o.write_limit = base::ScaledSeconds(kWriteLimitSeconds);
  o.read_limit = Limits.MaxMessageBytes;
  o.skip_oversized = true;
  o.ca_file = CaFile;
  wsclient::Connection::Dial(*strand_, Url, o, [self = shared_from_this()](auto dialed) {
    self->onDialed(std::move(dialed));
  });
}

void TrackerClient::onDialed(base::Result<std::shared_ptr<wsclient::Connection>> dialed) {
  if (!dialed.ok())
    return connectionEnded(nullptr, base::Error::Wrap("dialing tracker", dialed.err));
  logger::Info("connected tracker {}", Url);
  if (closed_) {
    // A dial that was under way when the client was closed: end it at once.
    dialed.value->Close();
    return finish();
  }
  auto c = std::make_shared<Connection>(dialed.value, asio::steady_timer(*strand_));
  std::weak_ptr<Connection> weak = c;
  c->ws->SetPongHandler([weak] {
    if (auto conn = weak.lock()) conn->heard = true;
  });
  // Offers of an earlier connection will get no answer. One whose announce is still being written
  // (before the first connection: waits for this one) stays; its write's end settles it.
  std::vector<outboundOfferValue> stale;
  for (auto it = outboundOffers_.begin(); it != outboundOffers_.end();) {
    if (announcing_.count(it->first)) {
      ++it;
      continue;
    }
    stale.push_back(it->second);
    it = outboundOffers_.erase(it);
  }
  bool reannounce = isReconn_;
  wsConn_ = c;
  everConnected_ = true;
  closePeerConnections(std::move(stale), false);
  auto waiting = std::move(waitingForFirstConnection_);
  waitingForFirstConnection_.clear();
  for (auto& w : waiting) writeMessage(std::move(w.text), std::move(w.done));
  if (reannounce) reannounceAll();
  schedulePing(c);
  readNext(c);
}

// Every stored resource is announced anew, but one whose announce from an earlier reconnection is
// still queued (behind slow gathering) is not queued a second time.
void TrackerClient::reannounceAll() {
  auto hashes = GetInfoHashes(Url);
  logger::Info("reannouncing {} infohashes after restart", hashes.size());
  std::weak_ptr<TrackerClient> weak = weak_from_this();
  for (const auto& ih : hashes) {
    if (!reannouncing_.insert(ih).second) continue;
    AnnounceAsync(AnnounceEvent::Started, ih, [weak, ih](base::Error) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(*self->strand_, [self, ih] { self->reannouncing_.erase(ih); });
    });
  }
}

void TrackerClient::readNext(const std::shared_ptr<Connection>& c) {
  c->ws->Read([self = shared_from_this(), c](base::Result<wsclient::Message> m) {
    if (!m.ok())
      return self->connectionEnded(
          c, c->endReason ? c->endReason : base::Error::Wrap("read message error", m.err));
    c->heard = true;
    if (m.value.dropped)
      self->oversized(c, m.value.dropped);
    else
      self->onMessage(c, m.value.data);
    if (!c->ended) self->readNext(c);
  });
}

// A message over the limit was read past without being kept. A browser can have an honest
// tracker relay one, so it costs the connection only when they keep coming.
void TrackerClient::oversized(const std::shared_ptr<Connection>& c, uint64_t bytes) {
  auto now = Clock::now();
  if (now - c->oversizedWindow >= std::chrono::minutes(1)) {
    c->oversizedWindow = now;
    c->oversizedInWindow = 0;
  }
  logger::Warn("tracker {} sent a message of {} bytes, more than {}: dropped", Url, bytes,
               Limits.MaxMessageBytes);
  if (++c->oversizedInWindow > Limits.OversizedPerMinute)
    endConnection(c, base::Error(fmt::format("more than {} messages over {} bytes in a minute",
                                             Limits.OversizedPerMinute, Limits.MaxMessageBytes)));
}

void TrackerClient::schedulePing(const std::shared_ptr<Connection>& c) {
  c->pingTimer.expires_after(base::ScaledSeconds(kPingPeriodSeconds));
  c->pingTimer.async_wait([self = shared_from_this(), c](boost::system::error_code ec) {
    if (ec || c->ended) return;
    // For a link that is silent from the start, with periods of 60 s: the ping at 60 s counts no
    // miss, at 120 s missed becomes 1 and a second ping goes out, and at 180 s it becomes 2 and
    // the link is cut.
    if (c->heard) {
      c->missed = 0;
    } else if (++c->missed >= kMissedPingsLimit) {
      return self->endConnection(
          c, base::Error(fmt::format("no answer to {} pings", kMissedPingsLimit)));
    }
    // Cleared before the ping is sent, so that a quick pong is credited to this ping and not wiped
    // out.
    c->heard = false;
    c->ws->Ping([self, c](base::Error err) {
      if (err) self->endConnection(c, base::Error::Wrap("write ping error", err));
    });
    self->schedulePing(c);
  });
}

void TrackerClient::endConnection(const std::shared_ptr<Connection>& c, base::Error why) {
  // The first reason wins; a later failure of a ping or write on the same connection changes
  // nothing.
  if (c->ended || c->endReason) return;
  // Recorded before the socket closes, since the read that fails as a result looks for it.
  c->endReason = std::move(why);
  c->ws->Close();  // the pending read fails and reports the end
}

void TrackerClient::connectionEnded(const std::shared_ptr<Connection>& c, const base::Error& err) {
  if (c) {
    if (c->ended) return;
    c->ended = true;
    c->open.Clear();
    c->pingTimer.cancel();
    c->ws->Close();
  }
  logger::Info("tracker {} connection ended: {}", Url, err.text());
  if (closed_) return finish();
  pauseTimer_->expires_after(base::ScaledSeconds(kReconnectPauseSeconds));
  pauseTimer_->async_wait([self = shared_from_this()](boost::system::error_code) {
    if (self->closed_) return self->finish();
    if (self->everConnected_) self->isReconn_ = true;
    self->dial();
  });
}

// Several paths can lead here after a close, so the flag lets the stop callback run once. Moving
// the callback out also releases what it captured.
void TrackerClient::finish() {
  if (stopped_) return;
  stopped_ = true;
  reannounceTimer_->cancel();
  auto f = std::move(onStop_);
  if (f) f(base::Error());
}

// Before the first connection, writes wait for it; afterwards they go to the latest connection,
// and fail while it is down.
void TrackerClient::writeMessage(std::string text, std::function<void(base::Error)> done) {
  if (!wsConn_) {
    if (closed_) return done(ClosedError());
    waitingForFirstConnection_.push_back({std::move(text), std::move(done)});
    return;
  }
  logger::Info("send message to tracker: {}", text);
  // The write keeps its own connection, so a late failure ends the link it was sent on and not one
  // dialled since.
  auto c = wsConn_;
  c->ws->WriteText(std::move(text),
                   [self = shared_from_this(), c, done = std::move(done)](base::Error err) {
                     // A tracker that stopped reading is dropped and redialled like one that
                     // closed.
                     if (err) self->endConnection(c, base::Error::Wrap("write message error", err));
                     done(err);
                   });
}

// Counts a channel that opened, own offer or answered one, and hands it to the peer client. The
// callback reaches the client through a weak reference: a channel that opens after the client is
// gone is simply closed. The peer connection is known only once the offer or answer is made.
ChannelOpened TrackerClient::channelOpened(
    ChannelContext ctx, std::shared_ptr<std::weak_ptr<SignalingPeerConnection>> pcSlot,
    std::shared_ptr<std::atomic<uint64_t>> halfOpenId) {
  std::weak_ptr<TrackerClient> weak = weak_from_this();
  return [weak, ctx = std::move(ctx), pcSlot = std::move(pcSlot),
          halfOpenId = std::move(halfOpenId)](std::shared_ptr<NetConn> ch) {
    auto self = weak.lock();
    if (!self) {
      (void)ch->Close();
      return;
    }
    if (uint64_t id = halfOpenId ? halfOpenId->exchange(0) : 0)
      asio::post(*self->strand_, [self, id] { self->closeHalf(id); });
    if (ctx.LocalOffered)
      self->convertedOutbound_++;
    else
      self->convertedInbound_++;
    ChannelContext opened = ctx;
    opened.peerConnection = pcSlot->lock();
    self->OnConn(std::move(ch), std::move(opened));
  };
}

void TrackerClient::AnnounceAsync(AnnounceEvent event, const Infohash_T& infoHash,
                                  std::function<void(base::Error)> done) {
  auto report = [done = std::move(done)](base::Error err) {
    if (done) done(std::move(err));
  };
  if (!strand_) return report(base::Error(fmt::format("{} not started", kTypeName)));
  auto self = shared_from_this();
  if (event == AnnounceEvent::Stopped) {
    asio::post(*strand_, [self, event, infoHash, report] {
      self->announceOffers(event, infoHash, {}, report);
    });
    return;
  }
  std::string idBytes(20, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(idBytes.data()), 20) != 1)
    return report(base::Error("generating offer_id bytes: random source failed"));
  std::string offerId = binaryToJsonString(idBytes);
  // Gathering blocks: it runs on the executor's lane for own offers, the rest on the strand. An
  // offer still queued when the client closes is never made.
  auto halfOpenId = std::make_shared<std::atomic<uint64_t>>(0);
  executor_->RunBlocking(Lane::OwnOffer, [self, event, infoHash, offerId, report, halfOpenId] {
    if (self->closing_) return report(ClosedError());
    auto transInfo = std::make_shared<PeerTransInfo>();
    auto pcSlot = std::make_shared<std::weak_ptr<SignalingPeerConnection>>();
    auto made = self->Rtc->NewOffer(
        self->ICEServers,
        self->channelOpened(ChannelContext{offerId, true, infoHash, nullptr, transInfo}, pcSlot,
                            halfOpenId));
    if (made.ok()) *pcSlot = made.value.peerConnection;
    asio::post(*self->strand_,
               [self, event, infoHash, offerId, transInfo, made, report, halfOpenId] {
                 if (!made.ok()) return report(base::Error::Wrap("creating offer", made.err));
                 outboundOfferValue value{made.value.description, made.value.peerConnection,
                                          infoHash, transInfo, halfOpenId};
                 self->announceOffers(
                     event, infoHash, {{offerId, value}}, [self, value, report](base::Error err) {
                       if (!err) return report(err);
                       // The offer made for a failed announce is closed before the failure is
                       // reported.
                       self->executor_->RunBlocking(Lane::Close, [value, report, err] {
                         value.peerConnection->CloseDataChannel();
                         (void)value.peerConnection->Close();
                         report(err);
                       });
                     });
               });
  });
}

// Blocks until the announce is reported. It must not be called on the strand, because the
// completion has to run there and would wait behind this call.
base::Error TrackerClient::Announce(AnnounceEvent event, const Infohash_T& infoHash) {
  auto result = std::make_shared<std::promise<base::Error>>();
  auto f = result->get_future();
  AnnounceAsync(event, infoHash, [result](base::Error err) { result->set_value(std::move(err)); });
  return f.get();
}

void TrackerClient::announceOffers(AnnounceEvent event, const Infohash_T& infoHash,
                                   std::vector<std::pair<std::string, outboundOfferValue>> offers,
                                   std::function<void(base::Error)> done) {
  auto params = GetAnnounceRequest(event, infoHash);
  if (!params.ok()) return done(base::Error::Wrap("getting announce parameters", params.err));
  AnnounceRequest req;
  req.Numwant = static_cast<int64_t>(offers.size());
  req.Uploaded = params.value.Uploaded;
  req.Downloaded = params.value.Downloaded;
  req.Event = params.value.Event;
  req.Action = "announce";
  req.InfoHash = binaryToJsonString(InfohashBytes(infoHash));
  req.PeerID = PeerID;
  for (const auto& [id, o] : offers) req.Offers.push_back({id, o.originalOffer});
  req.Role = 1;
  auto text = EncodeAnnounceRequest(req);
  if (!text.ok()) return done(base::Error::Wrap("marshalling request", text.err));
  bool withOffers = !offers.empty();
  // The offers go in the table before the message is written: the tracker may relay an answer,
  // and it may be read, before this write's completion runs. Until then the completion, not a
  // close or a reconnection, decides what becomes of them.
  for (const auto& [id, o] : offers) {
    outboundOffers_[id] = o;
    announcing_.insert(id);
  }
  writeMessage(std::move(text.value), [self = shared_from_this(), infoHash, withOffers,
                                       offers = std::move(offers), done](base::Error err) {
    for (const auto& [id, o] : offers) self->announcing_.erase(id);
    if (err) {
      for (const auto& [id, o] : offers) self->outboundOffers_.erase(id);
      return done(base::Error::Wrap("write AnnounceRequest", err));
    }
    if (self->closed_) {
      std::vector<outboundOfferValue> late;
      for (const auto& [id, o] : offers) late.push_back(o);
      self->closePeerConnections(std::move(late), true);
      return done({});
    }
    if (withOffers) self->keepKnown(infoHash);
    done({});
  });
}

// The tracker's value, or else the default, but not below the minimum: 20 from the tracker with a
// minimum of 30 gives 30 s before scaling.
std::chrono::milliseconds TrackerClient::interval() const {
  long long s = trackerIntervalSeconds_.value_or(Limits.DefaultIntervalSeconds);
  return base::ScaledSeconds(std::max(s, Limits.MinIntervalSeconds));
}

// A torrent announced with an offer stays known to the tracker by a plain announce once per
// interval. Its first one falls at a random point of the interval, so that many torrents make a
// steady trickle rather than a burst.
void TrackerClient::keepKnown(const Infohash_T& infoHash) {
  // A torrent that already has a planned announce keeps it, so repeated offers do not push it
  // back.
  if (known_.count(infoHash)) return;
  // With an interval of 120 s the first plain announce falls between 6 s and 120 s from now.
  auto due =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(interval() * Uniform(0.05, 1.0));
  // known_ holds the valid time of each torrent, and reannounceAt_ orders the times for the timer.
  // An entry counts only if both agree, so dropping or moving a torrent needs no search through
  // the queue.
  known_[infoHash] = due;
  reannounceAt_.emplace(due, infoHash);
  armReannounce();
}

// Plain announces planned before the tracker named its interval (or under a longer one) move
// inside the new one. Offers often go out before the tracker's first answer, so they were planned
// on the default interval; a tracker that forgets silent peers sooner would lose those torrents
// until their first plain announce.
void TrackerClient::followInterval() {
  auto now = Clock::now();
  auto limit = now + std::chrono::duration_cast<Clock::duration>(interval());
  bool moved = false;
  for (auto& [ih, due] : known_) {
    if (due <= limit) continue;
    unplan(ih);
    due = now + std::chrono::duration_cast<Clock::duration>(interval() * Uniform(0.05, 1.0));
    reannounceAt_.emplace(due, ih);
    moved = true;
  }
  if (moved) armReannounce();
}

// Takes the planned re-announce of a known torrent out of the queue, which so holds at most one
// entry per torrent however often the tracker changes its interval.
void TrackerClient::unplan(const Infohash_T& infoHash) {
  auto it = known_.find(infoHash);
  if (it == known_.end()) return;
  auto [from, to] = reannounceAt_.equal_range(it->second);
  for (auto e = from; e != to; ++e) {
    if (e->second == infoHash) {
      reannounceAt_.erase(e);
      planned_ = static_cast<int64_t>(reannounceAt_.size());
      return;
    }
  }
}

void TrackerClient::armReannounce() {
  planned_ = static_cast<int64_t>(reannounceAt_.size());
  if (reannounceAt_.empty() || closed_) return;
  reannounceTimer_->expires_at(reannounceAt_.begin()->first);
  reannounceTimer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->reannounceDue();
  });
}

void TrackerClient::reannounceDue() {
  auto now = Clock::now();
  while (!reannounceAt_.empty() && reannounceAt_.begin()->first <= now) {
    const auto due = reannounceAt_.begin()->first;
    const Infohash_T ih = reannounceAt_.begin()->second;
    reannounceAt_.erase(reannounceAt_.begin());
    auto it = known_.find(ih);
    if (it == known_.end() || it->second != due) continue;  // dropped, or moved
    auto next = now + interval();
    it->second = next;
    reannounceAt_.emplace(next, ih);
    // While the link is down there is nobody to stay known to; the reconnection announces anew.
    if (!wsConn_ || wsConn_->ended) continue;
    announceOffers(AnnounceEvent::None, ih, {}, [self = shared_from_this(), ih](base::Error err) {
      if (!err || err.text().rfind("getting announce parameters", 0) != 0) return;
      self->unplan(ih);
      self->known_.erase(ih);
    });
  }
  armReannounce();
}

// True while fewer than `OffersPerSecond` were taken in the current second; `dropped` counts the
// others, so that each second warns once.
bool TrackerClient::take(RateWindow& w) {
  auto now = Clock::now();
  if (now - w.start >= std::chrono::seconds(1)) {
    w.start = now;
    w.taken = 0;
    w.dropped = 0;
  }
  if (w.taken < Limits.OffersPerSecond) {
    w.taken++;
    return true;
  }
  return false;
}

bool TrackerClient::takeOffer() {
  if (answering_ < Limits.AnswersInProgress && halfOpen() < Limits.HalfOpenConns &&
      take(offerWindow_))
    return true;
  if (offerWindow_.dropped++ == 0)
    logger::Warn("tracker {} sends offers faster than {} per second or {} at once: dropping them",
                 Url, Limits.OffersPerSecond, Limits.AnswersInProgress);
  return false;
}

// Answers to own offers: the tracker sees every offer id it relays and could answer them all at
// once, and each answer taken up costs an ICE agent and a DTLS object.
bool TrackerClient::takeAnswer() {
  if (halfOpen() < Limits.HalfOpenConns && take(answerWindow_)) return true;
  if (answerWindow_.dropped++ == 0)
    logger::Warn(
        "tracker {} sends answers faster than {} per second or for more than {} "
        "connections being set up: dropping them",
        Url, Limits.OffersPerSecond, Limits.HalfOpenConns);
  return false;
}

uint64_t TrackerClient::openHalf() {
  uint64_t id = ++halfOpenSeq_;
  halfOpen_[id] = Clock::now() + base::ScaledSeconds(kSetupSeconds);
  return id;
}

void TrackerClient::closeHalf(uint64_t id) {
  halfOpen_.erase(id);
}

int TrackerClient::halfOpen() {
  auto now = Clock::now();
  for (auto it = halfOpen_.begin(); it != halfOpen_.end();)
    it = it->second <= now ? halfOpen_.erase(it) : std::next(it);
  return static_cast<int>(halfOpen_.size());
}

void TrackerClient::onMessage(const std::shared_ptr<Connection>&, const std::string& msg) {
  std::string_view shown = std::string_view(msg).substr(0, kLoggedMessageBytes);
  while (!shown.empty() && shown.size() < msg.size() &&
         (static_cast<unsigned char>(msg[shown.size()]) & 0xC0) == 0x80)
    shown.remove_suffix(1);  // cut before a rune, not inside one
  logger::Info("received message from tracker: {}{}", base::Quote(shown),
               LeftOut(msg.size() - shown.size()));
  auto resp = DecodeAnnounceResponse(msg);
  if (!resp.ok()) {
    logger::Warn("error unmarshalling announce response: {}", resp.err.text());
    return;
  }
  const AnnounceResponse& r = resp.value;
  if (r.Interval && *r.Interval > 0 && trackerIntervalSeconds_ != *r.Interval) {
    trackerIntervalSeconds_ = *r.Interval;
    followInterval();
  }
  if (r.Offer) {
    auto ih = jsonStringToInfoHash(r.InfoHash);
    if (!ih.ok()) {
      logger::Warn("error decoding info_hash in offer: {}", ih.err.text());
      return;
    }
    if (takeOffer()) handleOffer({*r.Offer, r.OfferID, ih.value}, r.PeerID);
  } else if (r.Answer) {
    handleAnswer(r.OfferID, *r.Answer, r.PeerID);
  } else if (!r.Interval) {
    logger::Warn("unhandled announce response {}", base::Quote(msg));
  }
}

// The answer is gathered off the read path; reading goes on meanwhile.
void TrackerClient::handleOffer(const remoteOfferContext& offer, const std::string& offererId) {
  if (!AllowNewPeerConn(offer.InfoHash, offererId)) {
    logger::Info("ignore offer id {} from {}", QuoteId(offer.Id, true), offererId);
    return;
  }
  if (int n = CountCandidates(offer.SessDesc.sdp); n > Limits.MaxOfferCandidates) {
    logger::Error("handling offer for infohash {}: offer with {} candidates, more than {}",
                  InfohashHex(offer.InfoHash), n, Limits.MaxOfferCandidates);
    return;
  }
  answering_++;
  auto halfOpenId = std::make_shared<std::atomic<uint64_t>>(openHalf());
  auto self = shared_from_this();
  // Answers have a lane of their own: they never wait behind the node's own offers. An answer
  // still queued when the client closes is never made.
  executor_->RunBlocking(Lane::Answer, [self, offer, offererId, halfOpenId] {
    base::Result<LocalDescription> made = ClosedError();
    if (!self->closing_) {
      auto pcSlot = std::make_shared<std::weak_ptr<SignalingPeerConnection>>();
      made = self->Rtc->NewAnswer(
          self->ICEServers, offer.SessDesc,
          self->channelOpened(ChannelContext{offer.Id, false, offer.InfoHash, nullptr,
                                             std::make_shared<PeerTransInfo>(offererId)},
                              pcSlot, halfOpenId));
      if (made.ok()) *pcSlot = made.value.peerConnection;
    }
    asio::post(*self->strand_, [self, offer, offererId, made, halfOpenId] {
      self->answering_--;
      if (!made.ok())
        if (uint64_t id = halfOpenId->exchange(0)) self->closeHalf(id);
      if (self->closed_) {
        if (made.ok())
          self->closePeerConnections(
              {outboundOfferValue{{}, made.value.peerConnection, {}, nullptr, nullptr}}, false);
        return;
      }
      self->sendAnswer(offer, offererId, made);
    });
  });
}

void TrackerClient::sendAnswer(const remoteOfferContext& offer, const std::string& offererId,
                               base::Result<LocalDescription> made) {
  auto fail = [&](const std::string& what, const base::Error& err) {
    logger::Error("handling offer for infohash {}: {}", InfohashHex(offer.InfoHash),
                  base::Error::Wrap(what, err).text());
  };
  if (!made.ok()) return fail("creating answering peer connection", made.err);
  AnnounceResponse answer;
  answer.InfoHash = binaryToJsonString(InfohashBytes(offer.InfoHash));
  answer.Action = "announce";
  answer.PeerID = PeerID;
  answer.ToPeerID = offererId;
  answer.Answer = made.value.description;
  answer.OfferID = offer.Id;
  auto text = EncodeAnnounceResponse(answer);
  auto pc = made.value.peerConnection;
  if (!text.ok()) {
    closePeerConnections({outboundOfferValue{{}, pc, {}, nullptr, nullptr}}, false);
    return fail("marshalling response", text.err);
  }
  writeMessage(
      std::move(text.value), [self = shared_from_this(), pc, ih = offer.InfoHash](base::Error err) {
        if (!err) return;
        self->closePeerConnections({outboundOfferValue{{}, pc, {}, nullptr, nullptr}}, false);
        logger::Error("handling offer for infohash {}: {}", InfohashHex(ih),
                      base::Error::Wrap("writing response", err).text());
      });
}

void TrackerClient::handleAnswer(const std::string& offerId, const TrackerSdp& answer,
                                 const std::string& answererId) {
  auto it = outboundOffers_.find(offerId);
  if (it == outboundOffers_.end()) {
    logger::Warn("could not find offer for id {}", QuoteId(offerId, true));
    return;
  }
  outboundOfferValue offer = it->second;
  if (!AllowNewPeerConn(offer.infoHash, answererId)) {
    logger::Info("ignore answer for offer id {} from {}", QuoteId(offerId, true), answererId);
    return;
  }
  // Handing candidates to the ICE agent costs time on its loop thread: an answer with more than
  // an offer may carry is refused, and its offer closed, so it cannot be tried again.
  if (int n = CountCandidates(answer.sdp); n > Limits.MaxOfferCandidates) {
    logger::Error("using outbound offer answer: answer with {} candidates, more than {}", n,
                  Limits.MaxOfferCandidates);
    outboundOffers_.erase(it);
    closePeerConnections({offer}, true);
    return;
  }
  if (!takeAnswer()) return;
  offer.transInfo->SetToPeerID(answererId);
  logger::Info("offer {} got answer {{{} ({} bytes)}}", QuoteId(offerId, false), answer.type,
               answer.sdp.size());
  if (logger::Enabled(logger::Level::Debug)) {
    std::string_view sdp = std::string_view(answer.sdp).substr(0, kLoggedSdpBytes);
    logger::Debug("offer {} got answer {{{} {}{}}}", QuoteId(offerId, false), answer.type, sdp,
                  LeftOut(answer.sdp.size() - sdp.size()));
  }
  uint64_t id = openHalf();
  if (offer.halfOpenId) offer.halfOpenId->store(id);
  if (auto err = offer.peerConnection->SetRemoteDescription(answer)) {
    if (offer.halfOpenId) offer.halfOpenId->store(0);
    closeHalf(id);
    logger::Error("using outbound offer answer: {}", err.text());
    return;
  }
  outboundOffers_.erase(offerId);
}

// Closing a peer connection may wait on the WebRTC stack: never on the strand.
void TrackerClient::closePeerConnections(std::vector<outboundOfferValue> offers,
                                         bool dataChannelsToo) {
  if (offers.empty()) return;
  executor_->RunBlocking(Lane::Close, [offers = std::move(offers), dataChannelsToo] {
    for (const auto& o : offers) {
      (void)o.peerConnection->Close();
      if (dataChannelsToo) o.peerConnection->CloseDataChannel();
    }
  });
}

void TrackerClient::CloseOffersForInfohash(const Infohash_T& infoHash) {
  if (!strand_) return;
  asio::post(*strand_, [self = shared_from_this(), infoHash] {
    std::vector<outboundOfferValue> mine;
    for (auto it = self->outboundOffers_.begin(); it != self->outboundOffers_.end();) {
      if (it->second.infoHash == infoHash && !self->announcing_.count(it->first)) {
        mine.push_back(it->second);
        it = self->outboundOffers_.erase(it);
      } else {
        ++it;
      }
    }
    self->unplan(infoHash);
    self->known_.erase(infoHash);
    self->closePeerConnections(std::move(mine), false);
  });
}

base::Error TrackerClient::Close() {
  if (!strand_) return {};
  asio::post(*strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    self->closing_ = true;
    std::vector<outboundOfferValue> offers;
    for (auto& [id, offer] : self->outboundOffers_)
      if (!self->announcing_.count(id)) offers.push_back(offer);  // else closed as its write ends
    self->outboundOffers_.clear();
    self->closePeerConnections(std::move(offers), true);
    auto waiting = std::move(self->waitingForFirstConnection_);
    self->waitingForFirstConnection_.clear();
    for (auto& w : waiting) w.done(ClosedError());
    self->known_.clear();
    self->reannounceAt_.clear();
    self->planned_ = 0;
    self->reannounceTimer_->cancel();
    self->pauseTimer_->cancel();
    if (self->wsConn_ && !self->wsConn_->ended) self->wsConn_->ws->Close();
  });
  return {};
}

TrackerClientStats TrackerClient::Stats() {
  return TrackerClientStats{dials_.load(), convertedInbound_.load(), convertedOutbound_.load(),
                            planned_.load()};
}

}  // namespace webtorrent

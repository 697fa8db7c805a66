#include "webtorrent/tracker_client.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <thread>

#include "base/quote.h"
#include "base/timescale.h"
#include "logger/logger.h"

namespace webtorrent {
namespace {

constexpr long long kReconnectPauseSeconds = 60;
constexpr long long kPingPeriodSeconds = 60;
constexpr long long kHandshakeTimeoutSeconds = 45;
constexpr const char* kTypeName = "webtorrent::TrackerClient";

void NameThread(const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

std::string TaskName(const std::string& url) {
  size_t start = url.find("://");
  return "tracker:" + url.substr(start == std::string::npos ? 0 : start + 3);
}

// Ends the ping task of one connection.
struct PingStop {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  void Set() {
    std::lock_guard l(mu);
    ended = true;
    cv.notify_all();
  }
};

}  // namespace

void TrackerClient::Start(std::function<void(base::Error)> onStop) {
  auto self = shared_from_this();
  std::thread([self, onStop = std::move(onStop)] {
    NameThread(TaskName(self->Url));
    auto err = self->connectionLoop();
    if (onStop) onStop(err);
  }).detach();
}

base::Error TrackerClient::connectionLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    if (closed) return {};
    lock.unlock();
    auto err = runOneConnection();
    logger::Info("tracker {} connection ended: {}", Url, err.text());
    lock.lock();
    // The pause ends early only when the client is closed, and then no dial follows.
    cond.wait_for(lock, base::ScaledSeconds(kReconnectPauseSeconds), [&] { return closed; });
    if (wsConn) isreconn = true;
  }
}

base::Error TrackerClient::runOneConnection() {
  {
    std::lock_guard l(mu);
    stats.Dials++;
  }
  auto dialed = DialWebSocket(Url, base::ScaledSeconds(kHandshakeTimeoutSeconds), CaFile);
  if (!dialed.ok()) return base::Error::Wrap("dialing tracker", dialed.err);
  std::shared_ptr<WsConn> conn = std::move(dialed.value);
  logger::Info("connected tracker {}", Url);

  std::map<std::string, outboundOfferValue> stale;
  bool reannounce = false;
  {
    std::lock_guard l(mu);
    if (closed) {
      // A dial that was under way when the client was closed: end it at once.
      conn->CloseNetConn();
      return base::Error(fmt::format("{} closed", kTypeName));
    }
    stale.swap(outboundOffers);
    reannounce = isreconn;
    wsConn = conn;
    cond.notify_all();
  }
  for (auto& [id, offer] : stale) (void)offer.peerConnection->Close();
  if (reannounce) {
    auto hashes = GetInfoHashes(Url);
    logger::Info("reannouncing {} infohashes after restart", hashes.size());
    auto self = shared_from_this();
    for (const auto& ih : hashes)
      std::thread([self, ih] {
        NameThread("announce");
        (void)self->Announce(AnnounceEvent::Started, ih);
      }).detach();
  }

  auto stop = std::make_shared<PingStop>();
  std::thread ping([this, conn, stop] {
    NameThread("tracker-ping");
    std::unique_lock l(stop->mu);
    for (;;) {
      if (stop->cv.wait_for(l, base::ScaledSeconds(kPingPeriodSeconds), [&] { return stop->ended; })) return;
      std::lock_guard w(mu);
      if (conn->Ping()) return;
    }
  });

  auto err = readLoop(conn);
  stop->Set();
  ping.join();
  {
    std::lock_guard l(mu);
    conn->CloseNetConn();
  }
  return err;
}

base::Error TrackerClient::writeMessage(std::unique_lock<std::mutex>& lock, const std::string& text) {
  while (!wsConn) {
    if (closed) return base::Error(fmt::format("{} closed", kTypeName));
    cond.wait(lock);
  }
  logger::Info("send message to tracker: {}", text);
  return wsConn->WriteText(text);
}

// Counts a channel that opened, own offer or answered one, and hands it to the peer client. The
// callback reaches the client through a weak reference: a channel that opens after the client is
// gone is simply closed. The peer connection is known only once the offer or answer is made.
ChannelOpened TrackerClient::channelOpened(
    ChannelContext ctx, std::shared_ptr<std::weak_ptr<SignalingPeerConnection>> pcSlot) {
  std::weak_ptr<TrackerClient> weak = weak_from_this();
  return [weak, ctx = std::move(ctx), pcSlot = std::move(pcSlot)](std::shared_ptr<NetConn> ch) {
    auto self = weak.lock();
    if (!self) {
      (void)ch->Close();
      return;
    }
    OnConnFunc onConn;
    {
      std::lock_guard l(self->mu);
      if (ctx.LocalOffered)
        self->stats.ConvertedOutboundConns++;
      else
        self->stats.ConvertedInboundConns++;
      onConn = self->OnConn;
    }
    ChannelContext opened = ctx;
    opened.peerConnection = pcSlot->lock();
    onConn(std::move(ch), std::move(opened));
  };
}

base::Error TrackerClient::Announce(AnnounceEvent event, const Infohash_T& infoHash) {
  if (event == AnnounceEvent::Stopped) return announceOffers(event, infoHash, {});
  std::string idBytes(20, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(idBytes.data()), 20) != 1)
    return base::Error("generating offer_id bytes: random source failed");
  std::string offerId = binaryToJsonString(idBytes);
  auto transInfo = std::make_shared<PeerTransInfo>();

  auto pcSlot = std::make_shared<std::weak_ptr<SignalingPeerConnection>>();
  auto made = Rtc->NewOffer(
      ICEServers,
      channelOpened(ChannelContext{offerId, true, infoHash, nullptr, transInfo}, pcSlot));
  if (!made.ok()) return base::Error::Wrap("creating offer", made.err);
  *pcSlot = made.value.peerConnection;

  outboundOfferValue value{made.value.description, made.value.peerConnection, infoHash, transInfo};
  auto err = announceOffers(event, infoHash, {{offerId, value}});
  if (err) {
    value.peerConnection->CloseDataChannel();
    (void)value.peerConnection->Close();
  }
  return err;
}

base::Error TrackerClient::announceOffers(AnnounceEvent event, const Infohash_T& infoHash,
                                          const std::vector<std::pair<std::string, outboundOfferValue>>& offers) {
  auto params = GetAnnounceRequest(event, infoHash);
  if (!params.ok()) return base::Error::Wrap("getting announce parameters", params.err);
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
  if (!text.ok()) return base::Error::Wrap("marshalling request", text.err);

  std::unique_lock lock(mu);
  if (auto err = writeMessage(lock, text.value)) return base::Error::Wrap("write AnnounceRequest", err);
  for (const auto& [id, o] : offers) outboundOffers[id] = o;
  return {};
}

base::Error TrackerClient::readLoop(const std::shared_ptr<WsConn>& conn) {
  for (;;) {
    auto msg = conn->ReadMessage();
    if (!msg.ok()) return base::Error::Wrap("read message error", msg.err);
    logger::Info("received message from tracker: {}", base::Quote(msg.value));
    auto resp = DecodeAnnounceResponse(msg.value);
    if (!resp.ok()) {
      logger::Warn("error unmarshalling announce response: {}", resp.err.text());
      continue;
    }
    const AnnounceResponse& r = resp.value;
    if (r.Offer) {
      auto ih = jsonStringToInfoHash(r.InfoHash);
      if (!ih.ok()) {
        logger::Warn("error decoding info_hash in offer: {}", ih.err.text());
        continue;
      }
      if (auto err = handleOffer({*r.Offer, r.OfferID, ih.value}, r.PeerID))
        logger::Error("handling offer for infohash {}: {}", InfohashHex(ih.value), err.text());
    } else if (r.Answer) {
      handleAnswer(r.OfferID, *r.Answer, r.PeerID);
    } else if (!r.Interval) {
      logger::Warn("unhandled announce response {}", base::Quote(msg.value));
    }
  }
}

base::Error TrackerClient::handleOffer(const remoteOfferContext& offer, const std::string& offererId) {
  if (!AllowNewPeerConn(offer.InfoHash, offererId)) {
    logger::Info("ignore offer id {} from {}", base::QuoteAscii(offer.Id), offererId);
    return {};
  }
  auto pcSlot = std::make_shared<std::weak_ptr<SignalingPeerConnection>>();
  auto made =
      Rtc->NewAnswer(ICEServers, offer.SessDesc,
                     channelOpened(ChannelContext{offer.Id, false, offer.InfoHash, nullptr,
                                                  std::make_shared<PeerTransInfo>(offererId)},
                                   pcSlot));
  if (!made.ok()) return base::Error::Wrap("creating answering peer connection", made.err);
  *pcSlot = made.value.peerConnection;

  AnnounceResponse answer;
  answer.InfoHash = binaryToJsonString(InfohashBytes(offer.InfoHash));
  answer.Action = "announce";
  answer.PeerID = PeerID;
  answer.ToPeerID = offererId;
  answer.Answer = made.value.description;
  answer.OfferID = offer.Id;
  auto text = EncodeAnnounceResponse(answer);
  if (!text.ok()) {
    (void)made.value.peerConnection->Close();
    return base::Error::Wrap("marshalling response", text.err);
  }
  std::unique_lock lock(mu);
  if (auto err = writeMessage(lock, text.value)) {
    lock.unlock();
    (void)made.value.peerConnection->Close();
    return base::Error::Wrap("writing response", err);
  }
  return {};
}

void TrackerClient::handleAnswer(const std::string& offerId, const TrackerSdp& answer,
                                 const std::string& answererId) {
  outboundOfferValue offer;
  {
    std::lock_guard l(mu);
    auto it = outboundOffers.find(offerId);
    if (it == outboundOffers.end()) {
      logger::Warn("could not find offer for id {}", base::QuoteAscii(offerId));
      return;
    }
    offer = it->second;
  }
  if (!AllowNewPeerConn(offer.infoHash, answererId)) {
    logger::Info("ignore answer for offer id {} from {}", base::QuoteAscii(offerId), answererId);
    return;
  }
  std::lock_guard l(mu);
  offer.transInfo->SetToPeerID(answererId);
  logger::Info("offer {} got answer {{{} {}}}", base::Quote(offerId), answer.type, answer.sdp);
  if (auto err = offer.peerConnection->SetRemoteDescription(answer)) {
    logger::Error("using outbound offer answer: {}", err.text());
    return;
  }
  outboundOffers.erase(offerId);
}

void TrackerClient::CloseOffersForInfohash(const Infohash_T& infoHash) {
  std::lock_guard l(mu);
  for (auto it = outboundOffers.begin(); it != outboundOffers.end();) {
    if (it->second.infoHash == infoHash) {
      (void)it->second.peerConnection->Close();
      it = outboundOffers.erase(it);
    } else {
      ++it;
    }
  }
}

base::Error TrackerClient::Close() {
  {
    std::lock_guard l(mu);
    closed = true;
    if (wsConn) wsConn->CloseNetConn();
    for (auto& [id, offer] : outboundOffers) {
      (void)offer.peerConnection->Close();
      offer.peerConnection->CloseDataChannel();
    }
    outboundOffers.clear();
  }
  cond.notify_all();
  return {};
}

TrackerClientStats TrackerClient::Stats() {
  std::lock_guard l(mu);
  return stats;
}

}  // namespace webtorrent

/*
 * Builds webtorrent clients for the peer-service lifecycle and presents them as conf::PeerClient.
 * SetPeerBounds stores the configured bounds in g_bounds, and NewPeerClient copies them, with the
 * peer id and ICE servers, into a webtorrent config. The client made from it goes into a
 * PeerClientAdapter, which forwards the calls. g_bounds has no lock, so it must not be set while
 * another thread creates a client.
 */
#include "peer_client_adapter.h"

#include "webtorrent/client.h"

namespace wiring {
namespace {

// The lifecycle's view of a running webtorrent client.
class PeerClientAdapter : public conf::PeerClient {
 public:
  explicit PeerClientAdapter(std::shared_ptr<webtorrent::Client> client)
      : client_(std::move(client)) {}

  void AddTorrent(const res::InfoHash& infohash,
                  const std::vector<std::string>& trackers) override {
    client_->AddTorrent(infohash, trackers);
  }
  base::Error DropTorrent(const res::InfoHash& infohash) override {
    return client_->DropTorrent(infohash);
  }
  std::vector<base::Error> Close() override { return client_->Close(); }
  // A null record from the client becomes an End item, so the caller tells the end by the item's
  // kind.
  conf::UploadItem GetUploadInfo() override {
    webtorrent::UploadInfoPtr info = client_->GetUploadInfo();
    if (!info) return conf::UploadItem{conf::UploadItem::Kind::End, nullptr, ""};
    return conf::UploadItem{conf::UploadItem::Kind::Record, std::move(info), ""};
  }
  base::Json GetStat() override { return client_->GetStat(); }

 private:
  std::shared_ptr<webtorrent::Client> client_;
};

// Starts from the defaults, so a client made before SetPeerBounds gets those.
config::WebtorrentConfig g_bounds = config::withDefaults({});

}  // namespace

void SetPeerBounds(const config::WebtorrentConfig& bounds) {
  g_bounds = config::withDefaults(bounds);
}

base::Result<std::shared_ptr<conf::PeerClient>> NewPeerClient(const conf::ClientConfig& cfg) {
  // A new config for each client: a later SetPeerBounds does not reach clients already made.
  auto config = std::make_shared<webtorrent::ClientConfig>();
  config->PeerID = cfg.PeerID;
  config->ICEServers = cfg.ICEServers;
  config->Serving.MaxConnsPerTorrent = static_cast<size_t>(g_bounds.ConnsPerTorrent);
  config->Serving.MaxConns = static_cast<size_t>(g_bounds.MaxConns);
  config->Serving.IdleTimeout = std::chrono::seconds(g_bounds.IdleTimeout);
  config->Limits.OffersPerSecond = g_bounds.OffersPerSecond;
  config->Limits.AnswersInProgress = g_bounds.AnswersInProgress;
  config->Limits.MaxMessageBytes = static_cast<size_t>(g_bounds.MaxMessageSize);
  config->Limits.MaxOfferCandidates = g_bounds.MaxCandidates;
  auto made = webtorrent::Client::NewClient(config);
  if (!made.ok()) return made.err;
  return std::shared_ptr<conf::PeerClient>(
      std::make_shared<PeerClientAdapter>(std::move(made.value)));
}

}  // namespace wiring

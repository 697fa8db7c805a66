#include <pthread.h>

#include "base/hex.h"
#include "base/thread_start.h"
#include "logger/logger.h"
#include "ws/conf/conf.h"

namespace conf {

Node::Node(Deps deps) : deps_(std::move(deps)) {}

Node::~Node() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  add_queue_.Close();
  if (worker_.joinable()) worker_.join();
  if (watchdog_.joinable()) watchdog_.join();
  StopClient();
  std::unique_lock lock(forwarders_mu_);
  forwarders_cv_.wait(lock, [&] { return forwarders_ == 0; });
}

std::string Node::StunAddr() const {
  std::lock_guard lock(settings_mu_);
  return stun_;
}

std::string Node::TrackerAddr() const {
  std::lock_guard lock(settings_mu_);
  return tracker_;
}

void Node::SvrConfSet(const std::string& stun, const std::string& tracker) {
  // The change and the restart it causes happen under the same lifecycle lock.
  std::lock_guard life(lifecycle_mu_);
  bool changed = false;
  bool probe = false;
  {
    std::lock_guard lock(settings_mu_);
    if (!stun.empty() && stun != stun_) {
      stun_ = stun;
      probe = true;
      changed = true;
    }
    if (!tracker.empty() && tracker != tracker_) {
      tracker_ = tracker;
      changed = true;
    }
  }
  if (probe && deps_.startNatProbe) deps_.startNatProbe(stun);
  if (changed) {
    stopClientLocked();
    startClientLocked();
  }
}

void Node::SchConfSet(uint64_t minStorageBytes, uint64_t minMemBytes) {
  min_storage_.store(minStorageBytes);
  min_mem_.store(minMemBytes);
}

void Node::EnabledConfSet(bool enabled) {
  std::lock_guard life(lifecycle_mu_);
  if (enabled_.load() == enabled) return;
  enabled_.store(enabled);
  stopClientLocked();
  startClientLocked();
}

void Node::RestartClient() {
  std::lock_guard life(lifecycle_mu_);
  stopClientLocked();
  startClientLocked();
}

void Node::StopClient() {
  std::lock_guard life(lifecycle_mu_);
  stopClientLocked();
}

void Node::StartClient() {
  std::lock_guard life(lifecycle_mu_);
  startClientLocked();
}

void Node::stopClientLocked() {
  if (!client_) return;
  for (const auto& err : client_->Close()) logger::Error("[StopClient] {}", err.text());
  client_.reset();
}

void Node::startClientLocked() {
  std::string stun = StunAddr();
  std::string tracker = TrackerAddr();
  if (!enabled_.load() || stun.empty() || tracker.empty() || sleep_.load()) return;
  if (!deps_.newClient) return;
  ClientConfig cfg{deps_.peerID ? deps_.peerID() : std::string(), {stun}};
  auto made = deps_.newClient(cfg);
  if (!made.ok()) {
    logger::Error("[StartClient] {}", made.err.text());
    return;
  }
  client_ = made.value;
  if (deps_.getRess) {
    for (const auto& r : deps_.getRess(false)) client_->AddTorrent(r.InfoHash, {tracker});
  }
  {
    std::lock_guard lock(forwarders_mu_);
    ++forwarders_;
  }
  if (base::Error err =
          base::StartDetachedThread("upload-fwd", [this, c = client_] { forwardUploads(c); })) {
    // A client whose records nobody forwards would fill its queue: it is not run.
    logger::Error("[StartClient] {}", err.text());
    {
      std::lock_guard lock(forwarders_mu_);
      --forwarders_;
    }
    forwarders_cv_.notify_all();
    stopClientLocked();
  }
}

void Node::forwardUploads(std::shared_ptr<PeerClient> client) {
  pthread_setname_np(pthread_self(), "upload-fwd");
  for (;;) {
    UploadItem item = client->GetUploadInfo();
    if (item.kind == UploadItem::Kind::Record && item.record) {
      if (deps_.edgeUploadInfoUpload) deps_.edgeUploadInfoUpload(*item.record);
      continue;
    }
    if (item.kind != UploadItem::Kind::End) {
      logger::Warn("unknown uploadInfo type {}, {}", item.text, item.text);
    }
    break;
  }
  client.reset();
  std::lock_guard lock(forwarders_mu_);
  --forwarders_;
  forwarders_cv_.notify_all();
}

void Node::DropTorrent(const res::InfoHash& infohash) {
  std::lock_guard life(lifecycle_mu_);
  if (!client_) return;
  // A delete takes the resource out of the catalogue and then drops its torrent. An add of the
  // same resource may store it again in between and find its torrent still announced; dropping
  // then would leave a stored resource unannounced. The add's announce runs under this lock
  // too, so what is stored now keeps its torrent.
  if (deps_.resGetWithRid && deps_.resGetWithRid(base::HexEncode(infohash)).ok()) return;
  if (base::Error err = client_->DropTorrent(infohash))
    logger::Error("[DropTorrent] {}", err.text());
}

std::optional<base::Json> Node::GetStat() {
  std::lock_guard life(lifecycle_mu_);
  if (!client_) return std::nullopt;
  return client_->GetStat();
}

bool Node::ClientRunning() {
  std::lock_guard life(lifecycle_mu_);
  return client_ != nullptr;
}

bool Node::QueueAdd(std::vector<res::ResInfo> resources) {
  QueuedAdd order;
  std::lock_guard lock(admit_mu_);
  if (deps_.takeAddTicket) {
    for (const auto& r : resources) order.tickets.push_back(deps_.takeAddTicket(r.Url));
  }
  order.tickets.resize(resources.size());
  order.resources = std::move(resources);
  // A refused order gives its tickets back as it goes.
  return add_queue_.TryPut(std::move(order));
}

void Node::MsgInit() {
  if (worker_.joinable()) return;
  auto started = base::StartThread("add-queue", [this] { addQueueWorker(); });
  if (!started.ok()) return logger::Error("[MsgInit] {}", started.err.text());
  worker_ = std::move(started.value);
}

void Node::addQueueWorker() {
  pthread_setname_np(pthread_self(), "add-queue");
  while (auto order = add_queue_.Get()) {
    for (size_t i = 0; i < order->resources.size(); ++i) {
      const res::ResInfo& r = order->resources[i];
      res::AddResult result =
          deps_.resAdd ? deps_.resAdd(r, std::move(order->tickets[i])) : res::AddResult{};
      if (result.added && deps_.resGetWithUrl) {
        // The look-up happens under the lifecycle lock: a delete of the same resource removes
        // it from the catalogue first and drops its torrent under this lock afterwards, so
        // either the look-up misses it or the drop follows the announce. Outside the lock a
        // delete could fall between the two and leave a deleted resource announced.
        // The address too: a settings change swaps it and restarts the client under this lock,
        // so a resource is never announced on a tracker that was just replaced.
        std::lock_guard life(lifecycle_mu_);
        std::string tracker = TrackerAddr();
        auto found = deps_.resGetWithUrl(r.Url);
        if (found.ok() && result.isNew && client_ && !tracker.empty()) {
          client_->AddTorrent(found.value.InfoHash, {tracker});
        }
      }
      if (deps_.edgeDevInfoUpload) deps_.edgeDevInfoUpload();
    }
    if (deps_.edgeResInfoUpload) deps_.edgeResInfoUpload();
  }
}

void Node::ConfInit() {
  if (watchdog_.joinable()) return;
  auto started = base::StartThread("watchdog", [this] { watchdogLoop(); });
  if (!started.ok()) return logger::Error("[ConfInit] {}", started.err.text());
  watchdog_ = std::move(started.value);
}

void Node::watchdogLoop() {
  pthread_setname_np(pthread_self(), "watchdog");
  for (;;) {
    {
      std::unique_lock lock(stop_mu_);
      if (stop_cv_.wait_for(lock, base::ScaledSeconds(30), [&] { return stopping_; })) return;
    }
    WatchdogCheck();
  }
}

void Node::WatchdogCheck() {
  std::string reason;
  bool low = false;
  if (deps_.memAvailable) {
    auto mem = deps_.memAvailable();
    if (mem.ok() && mem.value < min_mem_.load()) {
      low = true;
      reason += "sys available memory " + std::to_string(mem.value) + ", ";
    }
  }
  if (deps_.storAvailable) {
    auto st = deps_.storAvailable();
    if (st.ok() && st.value < min_storage_.load()) {
      low = true;
      reason += "sys available storage " + std::to_string(st.value) + ", ";
    }
  }
  if (low == sleep_.load()) return;
  {
    std::lock_guard life(lifecycle_mu_);
    sleep_.store(low);
    stopClientLocked();
    startClientLocked();
  }
  if (deps_.edgeDevInfoUpload) deps_.edgeDevInfoUpload();
  if (low) {
    std::string text = reason + "lower than safety threshold, the process will sleep";
    if (deps_.edgeErrInfoUpload) deps_.edgeErrInfoUpload(text);
    logger::Warn("{}", text);
  } else {
    logger::Warn("the process will become active");
  }
}

namespace {
// Never destroyed: the daemon has no orderly shutdown, and a fatal exit must not wait for the
// worker to finish a download.
Node* g_node = nullptr;
}  // namespace

void Init(Deps deps) {
  g_node = new Node(std::move(deps));
}

Node& Get() {
  return *g_node;
}

}  // namespace conf

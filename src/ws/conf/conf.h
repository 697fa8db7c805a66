#pragma once
// The node settings the control server sets, the one peer client they govern, the add-queue
// worker and the resource watchdog.
//
// The peer client runs exactly while the node is enabled, awake, and has both a STUN and a
// tracker address; every change of one of these restarts it, announcing every stored resource
// afresh. Settings live in memory only.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timescale.h"
#include "res/res/res.h"
#include "webtorrent/upload_info.h"

namespace conf {

struct ClientConfig {
  std::string PeerID;
  std::vector<std::string> ICEServers;
};

// One item of a peer client's upload-info queue.
struct UploadItem {
  enum class Kind { Record, End, Unknown };
  Kind kind = Kind::Unknown;
  std::shared_ptr<const webtorrent::EdgeUploadInfo> record;
  std::string text;  // how an unknown item prints
};

// What the lifecycle needs of a peer client.
class PeerClient {
 public:
  virtual ~PeerClient() = default;
  virtual void AddTorrent(const res::InfoHash& infohash,
                          const std::vector<std::string>& trackers) = 0;
  virtual base::Error DropTorrent(const res::InfoHash& infohash) = 0;
  virtual std::vector<base::Error> Close() = 0;
  // The next upload item, waiting while there is none.
  virtual UploadItem GetUploadInfo() = 0;
  virtual base::Json GetStat() = 0;
};

// Everything the settings, the worker and the watchdog reach outside this package.
struct Deps {
  std::function<base::Result<std::shared_ptr<PeerClient>>(const ClientConfig&)> newClient;
  std::function<void(const std::string& stunAddr)> startNatProbe;
  std::function<void()> edgeDevInfoUpload;
  std::function<void()> edgeResInfoUpload;
  std::function<void(const std::string& errmsg)> edgeErrInfoUpload;
  std::function<void(const webtorrent::EdgeUploadInfo&)> edgeUploadInfoUpload;
  std::function<base::Result<uint64_t>()> memAvailable;
  std::function<base::Result<uint64_t>()> storAvailable;
  // An add carries the ticket its resource took when the order arrived (empty without
  // takeAddTicket), so that it takes effect in arrival order with the deletes of it.
  std::function<res::Ticket(const std::string& url)> takeAddTicket;
  std::function<res::AddResult(const res::ResInfo&, res::Ticket)> resAdd;
  std::function<base::Result<res::ResInfo>(const std::string& url)> resGetWithUrl;
  std::function<base::Result<res::ResInfo>(const std::string& rid)> resGetWithRid;
  std::function<std::vector<res::ResInfo>(bool forReport)> getRess;
  std::function<std::string()> peerID;
};

// Deps wired to the real store, readings and reports are made by start-up; tests build their own.
class Node {
 public:
  static constexpr size_t kAddQueueCapacity = 4;

  explicit Node(Deps deps);
  ~Node();  // stops the worker and the watchdog (tests); the daemon's node lives for ever
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Settings, each read and written atomically.
  std::string StunAddr() const;
  std::string TrackerAddr() const;
  uint64_t MinStorageBytes() const { return min_storage_.load(); }
  uint64_t MinMemBytes() const { return min_mem_.load(); }
  bool Enabled() const { return enabled_.load(); }
  bool Sleeping() const { return sleep_.load(); }

  void SvrConfSet(const std::string& stun, const std::string& tracker);
  void SchConfSet(uint64_t minStorageBytes, uint64_t minMemBytes);
  // Stores the flag and restarts the peer service when it changed.
  void EnabledConfSet(bool enabled);

  void RestartClient();
  void StopClient();
  void StartClient();
  void DropTorrent(const res::InfoHash& infohash);
  // The running client's statistics; nothing when no client runs.
  std::optional<base::Json> GetStat();
  bool ClientRunning();

  // Queues an add order without waiting; false when the queue is full. Each resource takes its
  // ticket now, in the order the orders arrive.
  bool QueueAdd(std::vector<res::ResInfo> resources);

  void MsgInit();        // starts the add-queue worker
  void ConfInit();       // starts the resource watchdog
  void WatchdogCheck();  // one check of the watchdog (tests call it directly)

 private:
  void stopClientLocked();
  void startClientLocked();
  void addQueueWorker();
  void watchdogLoop();
  void forwardUploads(std::shared_ptr<PeerClient> client);

  const Deps deps_;
  mutable std::mutex settings_mu_;  // guards the two addresses only
  std::string stun_;
  std::string tracker_;
  std::atomic<uint64_t> min_storage_{0};
  std::atomic<uint64_t> min_mem_{0};
  std::atomic<bool> enabled_{false};
  std::atomic<bool> sleep_{false};

  std::mutex lifecycle_mu_;  // serialises start/stop/restart and every use of client_
  std::shared_ptr<PeerClient> client_;
  std::mutex forwarders_mu_;
  std::condition_variable forwarders_cv_;
  int forwarders_ = 0;  // running forwarder tasks; they are detached and end with their client

  struct QueuedAdd {
    std::vector<res::ResInfo> resources;
    std::vector<res::Ticket> tickets;  // one per resource
  };
  // Held while an order takes its tickets and goes on the queue (which never waits), so the
  // queue holds orders in ticket order.
  std::mutex admit_mu_;
  base::BoundedQueue<QueuedAdd> add_queue_{kAddQueueCapacity};
  std::thread worker_;
  std::thread watchdog_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

// The process-wide node, made at start-up.
void Init(Deps deps);
Node& Get();

}  // namespace conf

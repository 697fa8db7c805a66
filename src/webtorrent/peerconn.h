#pragma once
// The node's side of one data channel that a remote peer opened for one resource: it sends the
// segments map, then serves segment requests one by one. It has no thread of its own: the
// channel's events, the low-water callback, the upload queue's wake-up and its idle timer drive
// it, all on the channel's strand.
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "chansync/set_once.h"
#include "webtorrent/upload_info.h"
#include "webtorrent/webrtc/netconn.h"

namespace rw {
class PlainFileReader;
}

namespace webtorrent {

// All a connection needs of the peer client that owns it.
class PeerConnOwner {
 public:
  virtual ~PeerConnOwner() = default;
  // Puts an upload event into the upload-info queue without waiting. False when the queue is
  // full: `onRoom` then runs once, from another thread, when there is room again.
  virtual bool uploadInfo(UploadInfoPtr info, std::function<void()> onRoom) = 0;
  // The client lock.
  virtual void lock() = 0;
  virtual void unlock() = 0;
  // What the wake-up of a paused upload event holds on to: it comes from another thread and may
  // come after the owner was dropped. The default stands for an owner that outlives its
  // connections; an owner held by a shared pointer gives a weak reference to itself.
  virtual std::weak_ptr<PeerConnOwner> ownerRef();
};

inline constexpr size_t kPeerMessageMax = 2048;
inline constexpr size_t kSegmentChunkMax = 10240;

// Bounds on what remote peers can make the node hold. A small gateway keeps the defaults; each
// open connection costs an association's buffers in the WebRTC stack.
struct ServingLimits {
  // Admitted serving connections per torrent, and in the whole process.
  size_t MaxConnsPerTorrent = 32;
  size_t MaxConns = 128;
  // A connection that gets no reply chunk out for this long while a reply is under way, or
  // receives no message while none is, is closed (divided by EDGESEED_TEST_TIME_DIVISOR).
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(120);
};

// Serving connections admitted in this process (across clients).
size_t OpenServingConns();

// What a serving connection keeps queued on its channel ahead of the transport: about one
// congestion window of the path (its bandwidth-delay product), so that a far browser's window
// never waits for the next file read, within a bound per connection and one for all serving
// connections of the process together. Each connection always gets the minimum.
struct ServingQueue {
  static constexpr size_t kMinBytes = 2 * kSegmentChunkMax;
  static constexpr size_t kMaxBytes = 256 * 1024;
  static constexpr size_t kProcessBytes = 8 * 1024 * 1024;
  // The amount for a path window of `windowBytes` when the other connections keep `others`.
  static size_t Target(size_t windowBytes, size_t others, size_t processBytes = kProcessBytes);
};
// Bytes all serving connections of the process may keep queued right now (their targets).
size_t ServingQueuedTargets();

class PeerConn : public std::enable_shared_from_this<PeerConn> {
 public:
  // Runs everything on `strand`, the strand the channel's events are delivered on.
  explicit PeerConn(Strand strand,
                    std::chrono::milliseconds idleTimeout = ServingLimits{}.IdleTimeout);
  ~PeerConn();

  PeerConnOwner* cl = nullptr;
  std::string PeerID;
  std::string ToPeerId;
  std::string Url;
  std::string Name;
  std::string Rid;
  std::shared_ptr<NetConn> conn;
  chansync::SetOnce closed;
  std::string LocalAddr;
  std::string RemoteAddr;
  uint64_t CreatedTime = 0;
  uint64_t TotalUploadBytes = 0;  // under the client lock
  uint64_t MaxEventCnt = 100;
  std::deque<UploadInfoPtr> Events;  // under the client lock

  // Takes one of the process's `max` serving slots; false when all are taken. Given back when
  // the connection ends.
  bool TakeServingSlot(size_t max);
  const Strand& executor() const { return strand_; }

  // Starts serving on the strand: the segments map, then every request until the channel ends,
  // the connection is closed or it falls idle. `onEnd` runs once, on the strand, with the reason.
  void Serve(std::function<void(const base::Error&)> onEnd);

  // On the strand. Queues the segments map as the next message.
  base::Error SendSegmentsMap();
  // On the strand. Starts serving one request; the reply goes out in steps as the channel
  // takes it. An error means the request was refused before anything was queued.
  base::Error HandleSegmentRequest(const std::string& request);
  // Any thread.
  base::Error Close();
  // Call with the client lock held.
  base::Json GetStat() const;
  std::string getDebugIdentity() const;

 private:
  enum class Out { Map, Header, Content };
  void onMessage(std::span<const uint8_t> data);
  // The read loop's handling of one message; an error ends the connection.
  base::Error handleMessage(std::string_view text);
  // Serves what waited behind a reply, until the next reply is under way.
  void drainWaiting();
  void queue(std::string bytes, Out kind);
  void pump();
  void pumpSteps();
  void failReply(const base::Error& err);
  void finishReply();
  void putEvent(UploadInfoPtr info);
  void restartIdleTimer();
  void end(const base::Error& why);
  void releaseSlot();
  // This connection's queue target, taken anew from the path's window and the process budget.
  size_t queueTarget();
  void releaseQueueShare();

  Strand strand_;
  boost::asio::steady_timer idle_;
  std::chrono::milliseconds idleTimeout_;
  std::function<void(const base::Error&)> onEnd_;
  bool ended_ = false;
  base::Error endReason_;
  std::atomic<bool> holdsSlot_{false};

  // Messages that arrived while a reply was under way, served strictly after it.
  std::deque<std::string> waiting_;
  size_t waitingBytes_ = 0;

  // The message that the channel could not take yet, and what it is.
  std::string parked_;
  Out parkedKind_ = Out::Map;
  bool hasParked_ = false;
  bool waitingLowWater_ = false;
  bool pumping_ = false;
  size_t queueShare_ = 0;  // what this connection counts in the process's serving budget

  // The reply under way.
  struct Reply {
    std::string request;
    std::string urlPart;
    std::string filename;
    uint64_t segId = 0;
    uint64_t size = 0;
    std::unique_ptr<rw::PlainFileReader> file;
    base::Error readErr;        // the file failed after what is parked
    bool contentDone = false;   // the file is exhausted; what is parked is the last step
    bool awaitingRoom = false;  // the content is out; its event waits for room in the queue
  };
  std::unique_ptr<Reply> reply_;
};

uint64_t NowSeconds();

// A name the node gives segment files: decimal digits only.
bool IsSegmentFileName(const std::string& name);

}  // namespace webtorrent

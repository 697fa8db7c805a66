#pragma once
// Internals of the control connection shared with its tests: the state of one connection and the
// hand-over to the outgoing queue.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/bounded_queue.h"
#include "ws/ws/conn.h"
#include "ws/ws/ws.h"

namespace ws {

// One connection's life: its end signal belongs to it alone, so a late signal of an ended
// connection can never end the next one.
struct Link {
  std::unique_ptr<WsConn> conn;
  std::atomic<bool> writer_stop{false};

  void RaiseEnd();
  bool Ended() const;
  void WaitEnd();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// The process-wide outgoing queue (capacity 10) and connected flag.
base::BoundedQueue<std::string>& OutgoingQueue();
std::atomic<bool>& ConnectedFlag();

// Puts `text` on the outgoing queue, waiting while it is full, but only while `alive` holds:
// a producer never waits for a writer that is gone. False when the text was dropped.
bool PutWhile(const std::string& text, const std::function<bool()>& alive);

// Takes the collaborators before any connection or lane reads them (Init does it first).
// Slow texts are handled on a lane of their own, one at a time in arrival order, so the reader
// keeps reading (other requests, pongs) meanwhile; each reply is queued when its request is
// done, on whatever connection is up then.
void UseDeps(Deps deps);

}  // namespace ws

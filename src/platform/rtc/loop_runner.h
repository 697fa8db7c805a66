#pragma once
// Runs several GLib main contexts on one thread over one epoll set.
//
// GLib's own loop looks at every source and every descriptor of its context on each wake-up. With
// every ICE agent on one context, each datagram of a busy connection paid for all outstanding
// offers (1,000 idle offers made a transferred MiB cost 13 times the CPU). Here the agents are
// spread over small contexts, and a wake-up iterates only the contexts whose descriptors are
// ready or whose time has come.
#include <glib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace rtc::detail {

class LoopRunner {
 public:
  LoopRunner();
  ~LoopRunner();
  LoopRunner(const LoopRunner&) = delete;
  LoopRunner& operator=(const LoopRunner&) = delete;

  // Drives `context` from now on, on the thread that calls RunOnce; takes a reference. The
  // context must be fresh (no source attached that has descriptors). Runner thread only, or
  // before it runs.
  void Add(GMainContext* context);
  // Stops driving `context` and drops the reference; safe inside that context's own dispatch
  // (the release waits for the end of the turn).
  void Remove(GMainContext* context);
  // One turn: waits up to `timeoutMs` (-1: until something is due) and iterates every context
  // that is ready, due or poked.
  void RunOnce(int timeoutMs);
  // Has `context` (a driven one) iterated at the end of this turn, or in the next without a
  // wait: for work the loop queues for itself, which wakes no descriptor. Runner thread only.
  void Poke(GMainContext* context);

 private:
  struct Driven;
  using Registration = std::pair<int, uint32_t>;  // descriptor, epoll events

  void Iterate(Driven& d);
  void PrepareAndQuery(Driven& d);
  void Sync(Driven& d, bool verify);
  void Register(Driven& d, int fd, uint32_t events);
  void Unregister(Driven& d, int fd);
  void SetDue(Driven& d, gint timeoutMs);
  int WaitMs(int timeoutMs) const;

  int epoll_ = -1;
  std::vector<std::unique_ptr<Driven>> driven_;
  std::vector<std::unique_ptr<Driven>> removed_;  // released at the end of the turn
  std::vector<Driven*> owner_;                    // by descriptor: whose registration it is
  std::multimap<gint64, Driven*> due_;            // monotonic µs
  std::vector<Driven*> turn_;                     // this turn's contexts, kept for its room
  std::vector<Registration> scratch_;             // Sync's working set, kept for its room
  std::vector<Driven*> poked_;                    // to be iterated at the end of the turn
  bool inTurn_ = false;
};

}  // namespace rtc::detail

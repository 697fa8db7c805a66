#pragma once
// The lane on which the control server's deletes run: one task for the process, taking jobs
// one at a time in arrival order, so a delete that waits for a download of its resource to stop
// never holds up the control reader (other requests, pongs).
//
// What waits on the lane is bounded twice: by count, and by the bytes of the request texts it
// holds (a delete order can list thousands of resources), so a flood of large deletes is refused
// instead of growing the node's memory.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "base/bounded_queue.h"
#include "base/error.h"

namespace dispatch {

inline constexpr size_t kDeleteLaneJobs = 16;
inline constexpr size_t kDeleteLaneBytes = 8u << 20;

class DeleteLane {
 public:
  using Job = std::function<void()>;

  // Books room for a job holding `bytes` of request text; the refusal text when there is none.
  // One job of any size is taken while nothing waits (the message size limit bounds it).
  base::Error Reserve(size_t bytes);
  // Hands a job over after a successful Reserve; it gives its booking back when it has run.
  // An error (the lane's task could not be started) gives the booking back at once.
  base::Error Push(size_t bytes, Job job);

  size_t QueuedBytes();
  bool Started();

 private:
  void Release(size_t bytes);
  base::Error Start();
  void Run();

  std::mutex mu_;
  size_t jobs_ = 0;   // booked, waiting or running
  size_t bytes_ = 0;  // their request texts
  bool started_ = false;
  base::BoundedQueue<std::pair<size_t, Job>> queue_{kDeleteLaneJobs};
};

// The process's lane (never destroyed: its task waits on it until the process ends).
DeleteLane& Lane();

}  // namespace dispatch

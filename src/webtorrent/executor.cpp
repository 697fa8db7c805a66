/*
 * Network handlers and blocking jobs share the threads of one io_context. RunBlocking queues a job
 * in its lane and posts a drain if the lane has a free place; a drain keeps taking jobs until the
 * queue is empty. The mutex guards queues and counts but is not held while a job runs.
 */
#include "webtorrent/executor.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <system_error>

#include "base/thread_start.h"
#include "webtorrent/webrtc/webrtc.h"

namespace webtorrent {

base::Result<std::unique_ptr<Executor>> Executor::Start(int threads,
                                                        std::array<int, kLanes> laneJobs,
                                                        const std::string& name) {
  std::unique_ptr<Executor> ex(new Executor());
  for (int i = 0; i < kLanes; ++i) ex->lanes_[i].max = laneJobs[i];
  // Without this guard run() would return as soon as no work was pending, ending the thread.
  ex->work_ =
      std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          ex->ioc_.get_executor());
  for (int i = 0; i < threads; ++i) {
    std::string threadName = (name + "-" + std::to_string(i)).substr(0, 15);
    auto t = base::StartThread(threadName, [ioc = &ex->ioc_] { ioc->run(); });
    // Returning destroys ex, which stops and joins the threads already started.
    if (!t.ok()) return t.err;
    ex->threads_.push_back(std::move(t.value));
  }
  return ex;
}

Executor::~Executor() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

void Executor::RunBlocking(Lane lane, std::function<void()> job) {
  LaneState& l = lanes_[static_cast<int>(lane)];
  {
    std::lock_guard g(mu_);
    l.jobs.push_back(std::move(job));
    // With max 2 and two drains running, a third job waits here for either one. A drain sees the
    // queue empty and lowers running under one lock, so no job is stranded.
    if (l.running >= l.max) return;
    l.running++;
  }
  boost::asio::post(ioc_, [this, &l] { drain(l); });
}

void Executor::drain(LaneState& lane) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard g(mu_);
      if (lane.jobs.empty()) {
        lane.running--;
        return;
      }
      job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
    }
    job();
  }
}

base::Result<Executor*> PeerExecutor() {
  static base::Result<Executor*> shared = []() -> base::Result<Executor*> {
    auto ex = Executor::Start(7, {2, 2, 1}, "peer-exec");
    if (!ex.ok()) return ex.err;
    // Serving connections run on strands of the same executor as the trackers.
    SetPeerServiceExecutor(ex.value->get());
    // Giving up ownership means the destructor never runs. A failed start is kept too, and later
    // calls return the same error.
    return ex.value.release();
  }();
  return shared;
}

}  // namespace webtorrent

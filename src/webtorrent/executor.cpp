#include "webtorrent/executor.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <system_error>

#include "base/thread_start.h"
#include "webtorrent/webrtc/webrtc.h"

namespace webtorrent {

base::Result<std::unique_ptr<Executor>> Executor::Start(int threads, int blockingJobs,
                                                        const std::string& name) {
  std::unique_ptr<Executor> ex(new Executor(blockingJobs));
  ex->work_ =
      std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          ex->ioc_.get_executor());
  for (int i = 0; i < threads; ++i) {
    std::string threadName = (name + "-" + std::to_string(i)).substr(0, 15);
    auto t = base::StartThread(threadName, [ioc = &ex->ioc_] { ioc->run(); });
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

void Executor::RunBlocking(std::function<void()> job) {
  {
    std::lock_guard l(mu_);
    blocking_.push_back(std::move(job));
    if (runningBlocking_ >= maxBlocking_) return;
    runningBlocking_++;
  }
  boost::asio::post(ioc_, [this] { drainBlocking(); });
}

void Executor::drainBlocking() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard l(mu_);
      if (blocking_.empty()) {
        runningBlocking_--;
        return;
      }
      job = std::move(blocking_.front());
      blocking_.pop_front();
    }
    job();
  }
}

base::Result<Executor*> PeerExecutor() {
  static base::Result<Executor*> shared = []() -> base::Result<Executor*> {
    auto ex = Executor::Start(4, 2, "peer-exec");
    if (!ex.ok()) return ex.err;
    // Serving connections run on strands of the same executor as the trackers.
    SetPeerServiceExecutor(ex.value->get());
    return ex.value.release();
  }();
  return shared;
}

}  // namespace webtorrent

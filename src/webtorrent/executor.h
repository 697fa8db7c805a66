#pragma once
// The peer service's executor: one io_context run by a small fixed set of named threads. Tracker
// connections, their pings, pauses, announces and re-announces run on it, each tracker client on
// a strand of its own. Work that must block (gathering the candidates of an offer or an answer)
// goes through a lane that lets only a few such jobs run at once, so the network work always
// keeps threads to run on.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace webtorrent {

class Executor {
 public:
  // Starts `threads` threads named "<name>-<n>"; a thread that cannot start is an error.
  static base::Result<std::unique_ptr<Executor>> Start(int threads, int blockingJobs,
                                                       const std::string& name);
  ~Executor();

  boost::asio::any_io_executor get() { return ioc_.get_executor(); }
  // Runs `job` on an executor thread, at most `blockingJobs` of them at a time, in order.
  void RunBlocking(std::function<void()> job);

 private:
  explicit Executor(int blockingJobs) : maxBlocking_(blockingJobs) {}
  void drainBlocking();

  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::deque<std::function<void()>> blocking_;
  int runningBlocking_ = 0;
  int maxBlocking_;
};

// The one executor of the process, started on first use (4 threads, 2 blocking jobs at a time).
// It is never stopped: tracker clients may outlive the peer client that made them.
base::Result<Executor*> PeerExecutor();

}  // namespace webtorrent

#pragma once
// The peer service's executor: one io_context run by a small fixed set of named threads. Tracker
// connections, their pings, pauses, announces and re-announces run on it, each tracker client on
// a strand of its own. Work that must block goes through one of three lanes, each letting only a
// few jobs run at once, so the network work always keeps threads to run on: gathering for the
// node's own offers, gathering for answers to remote offers, and closes of peer connections. A
// lane of their own keeps answers from waiting behind hundreds of own offers (announcing every
// stored resource after a reconnection), and closes from waiting behind any gathering.
#include <array>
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

enum class Lane { OwnOffer = 0, Answer = 1, Close = 2 };
inline constexpr int kLanes = 3;

class Executor {
 public:
  // Starts `threads` threads named "<name>-<n>"; a thread that cannot start is an error.
  // `laneJobs` gives how many jobs of each lane may run at once.
  static base::Result<std::unique_ptr<Executor>> Start(int threads,
                                                       std::array<int, kLanes> laneJobs,
                                                       const std::string& name);
  ~Executor();

  boost::asio::any_io_executor get() { return ioc_.get_executor(); }
  // Runs `job` on an executor thread, at most the lane's number of them at a time, in order.
  void RunBlocking(Lane lane, std::function<void()> job);

 private:
  struct LaneState {
    std::deque<std::function<void()>> jobs;
    int running = 0;
    int max = 1;
  };
  Executor() = default;
  void drain(LaneState& lane);

  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::array<LaneState, kLanes> lanes_;
};

// The one executor of the process, started on first use: 7 threads, of which at most 2 gather
// own offers, 2 gather answers and 1 closes at a time, so 2 always run the network work. It is
// never stopped: tracker clients may outlive the peer client that made them.
base::Result<Executor*> PeerExecutor();

}  // namespace webtorrent

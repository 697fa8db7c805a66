// The shared timer thread behind OneShotTimer.
#include "webtorrent/webrtc/deadline.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace webtorrent {

struct OneShotTimer::State {
  std::function<void()> fire;
  bool done = false;  // fired or stopped; guarded by the timer thread's lock
};

namespace {

using Clock = std::chrono::steady_clock;

struct TimerThread {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::shared_ptr<OneShotTimer::State>> due;

  TimerThread() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    pthread_setname_np(pthread_self(), "webrtc-timer");
    std::unique_lock lock(mu);
    for (;;) {
      if (due.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = due.begin();
      if (Clock::now() < first->first) {
        cv.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second;
      due.erase(first);
      if (state->done) continue;
      state->done = true;
      auto fire = std::move(state->fire);
      lock.unlock();
      fire();
      lock.lock();
    }
  }
};

TimerThread& Timers() {
  static auto* t = new TimerThread;
  return *t;
}

}  // namespace

std::shared_ptr<OneShotTimer> OneShotTimer::Start(std::chrono::milliseconds delay, std::function<void()> fire) {
  auto timer = std::make_shared<OneShotTimer>();
  timer->state_ = std::make_shared<State>();
  timer->state_->fire = std::move(fire);
  auto& t = Timers();
  std::lock_guard lock(t.mu);
  t.due.emplace(Clock::now() + delay, timer->state_);
  t.cv.notify_one();
  return timer;
}

bool OneShotTimer::Stop() {
  auto& t = Timers();
  std::lock_guard lock(t.mu);
  if (state_->done) return false;
  state_->done = true;
  state_->fire = nullptr;
  return true;
}

}  // namespace webtorrent

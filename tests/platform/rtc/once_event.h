#pragma once
// A one-time event a handler on the stack's threads reports and a test waits for. The handler
// shares the state with the test, so a late or repeated call after the test has moved on (or
// ended) touches nothing freed: the test's stack frames are never written from another thread.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace rtc_test {

class OnceEvent {
 public:
  void Fire() const {
    if (!state_->fired.exchange(true)) state_->promise.set_value();
  }
  bool WaitFor(std::chrono::milliseconds timeout) const {
    return state_->done.wait_for(timeout) == std::future_status::ready;
  }

 private:
  struct State {
    std::atomic<bool> fired{false};
    std::promise<void> promise;
    std::shared_future<void> done = promise.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace rtc_test

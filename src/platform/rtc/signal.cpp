// The set-once signal.
#include <condition_variable>
#include <mutex>

#include "platform/rtc/rtc.h"

namespace rtc {

// State is held through state_, and Set only ever turns set to true, so the signal cannot be
// re-armed.
struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
};

std::shared_ptr<Signal::State> Signal::MakeState() { return std::make_shared<State>(); }

void Signal::Wait() {
  std::unique_lock lock(state_->mu);
  // The predicate is checked before sleeping, so a Set that came first is not missed and a
  // spurious wake-up sleeps again.
  state_->cv.wait(lock, [&] { return state_->set; });
}

bool Signal::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->set; });
}

bool Signal::IsSet() {
  std::lock_guard lock(state_->mu);
  return state_->set;
}

void Signal::Set() {
  std::lock_guard lock(state_->mu);
  state_->set = true;
  state_->cv.notify_all();
}

}  // namespace rtc

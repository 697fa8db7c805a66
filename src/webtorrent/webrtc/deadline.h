#pragma once
// One-shot timers on one shared timer thread: cheap enough for one per answered connection.
#include <chrono>
#include <functional>
#include <memory>

namespace webtorrent {

class OneShotTimer {
 public:
  // Runs `fire` on the timer thread after `delay` unless stopped first.
  static std::shared_ptr<OneShotTimer> Start(std::chrono::milliseconds delay, std::function<void()> fire);
  // True when this call stopped it before it fired.
  bool Stop();

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace webtorrent

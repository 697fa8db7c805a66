#pragma once
// One-shot timers on the peer service's executor: cheap enough for one per answered connection,
// and no thread of their own.
#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace webtorrent {

class OneShotTimer {
 public:
  // Runs `fire` on the peer service's executor after `delay` unless stopped first. Fails when
  // that executor has no thread to run on.
  static base::Result<std::shared_ptr<OneShotTimer>> Start(std::chrono::milliseconds delay,
                                                           std::function<void()> fire);
  // True when this call stopped it before it fired. Safe from any thread; `fire` (and what it
  // holds) is let go soon after.
  bool Stop();

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace webtorrent

#include "svc/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace svc {
namespace {

using Clock = std::chrono::steady_clock;

const Clock::time_point g_started = Clock::now();

LoopProgress g_progress[kLoopCount];

// The watchdog's test: EDGESEED_TEST_HANG=<loop name>@<seconds> makes every turn of that loop
// that begins that many seconds after the process started hang for ever. Only honoured together
// with the test setting EDGESEED_TEST_TIME_DIVISOR, so that no production environment arms it.
struct HangHook {
  bool armed = false;
  Loop loop = Loop::kControlWriter;
  Clock::time_point from;
};

HangHook ReadHangHook() {
  HangHook h;
  const char* setting = std::getenv("EDGESEED_TEST_HANG");
  if (!setting || !std::getenv("EDGESEED_TEST_TIME_DIVISOR")) return h;
  const std::string text = setting;
  const auto at = text.find('@');
  if (at == std::string::npos) return h;
  const std::string name = text.substr(0, at);
  for (int i = 0; i < kLoopCount; ++i)
    if (name == NameOf(static_cast<Loop>(i))) {
      h.loop = static_cast<Loop>(i);
      h.armed = true;
    }
  h.from = g_started + std::chrono::seconds(std::atoi(text.c_str() + at + 1));
  return h;
}

const HangHook g_hang = ReadHangHook();

void HangIfAsked(Loop loop) {
  if (!g_hang.armed || g_hang.loop != loop || Clock::now() < g_hang.from) return;
  for (;;) ::pause();
}

}  // namespace

LoopProgress& ProgressOf(Loop loop) {
  return g_progress[static_cast<int>(loop)];
}

const char* NameOf(Loop loop) {
  return loop == Loop::kControlWriter ? "ws-writer" : "rtc-loop";
}

Turn::Turn(Loop loop) : progress_(ProgressOf(loop)) {
  progress_.inside.fetch_add(1, std::memory_order_relaxed);
  HangIfAsked(loop);
}

Turn::~Turn() {
  progress_.done.fetch_add(1, std::memory_order_relaxed);
  progress_.inside.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace svc

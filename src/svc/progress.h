#pragma once
// How far the loops that the service watchdog vouches for have come. A loop marks each of its
// turns with a Turn; the watchdog (svc/watchdog.h) reads the counts. Waiting between turns is
// not a stall, so a loop that waits without a bound (the WebRTC loop with nothing to do) begins
// its turn after the wait, and one whose waits are short (the control channel's writer) may
// count them inside the turn.
#include <atomic>
#include <cstdint>

namespace svc {

enum class Loop { kControlWriter, kWebRtc };
inline constexpr int kLoopCount = 2;

struct LoopProgress {
  std::atomic<uint32_t> inside{0};  // turns under way
  std::atomic<uint64_t> done{0};    // turns finished
};

LoopProgress& ProgressOf(Loop loop);
// The loop's thread name: "ws-writer", "rtc-loop".
const char* NameOf(Loop loop);

// One turn of a loop, from construction to destruction.
class Turn {
 public:
  explicit Turn(Loop loop);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  LoopProgress& progress_;
};

}  // namespace svc

#include "gc/gc.h"

#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <thread>

#include "base/thread_start.h"
#include "logger/logger.h"

namespace gc {

int RunGC(int times) {
  if (times < 1) times = 1;
  if (times > kMaxRunsPerCall) times = kMaxRunsPerCall;
  for (int i = 0; i < times; ++i) malloc_trim(0);
  return times;
}

void TuneAllocator() {
  // A fixed threshold also stops glibc from raising it after the first large free, which would
  // send those blocks back to the heap.
  mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
}

void Init(const config::GcConfig& settings) {
  if (settings.Interval < 1) return;
  const int interval = settings.Interval;
  const int runs = settings.RunCnt;
  base::Error err = base::StartDetachedThread("gc", [interval, runs] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(interval));
      RunGC(runs);
    }
  });
  if (err) logger::Error("[gc] {}", err.text());
}

}  // namespace gc

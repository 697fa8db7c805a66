#pragma once
// Periodic memory collection: hands the allocator's free heap back to the system so that the
// node's resident size on a small gateway tracks what it really uses.
#include "config/config.h"

namespace gc {

// Blocks of this size and larger get pages of their own from the system, returned at their
// free. Each ICE agent allocates two 64 KiB buffers of which it touches only the first pages;
// from the heap they land on pages other allocations touched before and count whole.
inline constexpr int kOwnPagesFrom = 64 * 1024;

// Sets the allocator up for a long-running node; call once, before any thread starts.
void TuneAllocator();

// Starts the collection task when settings.Interval is at least 1; otherwise does nothing.
void Init(const config::GcConfig& settings);

// A collection hands back all that is free at once, so repeating it more than a few times gains
// nothing; a larger count (from a request or gc.runcnt) is cut to this many.
inline constexpr int kMaxRunsPerCall = 100;

// Runs `times` full collections (once below 1, at most kMaxRunsPerCall); returns how many ran.
int RunGC(int times);

}  // namespace gc

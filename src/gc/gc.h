#pragma once
// Periodic memory collection: hands the allocator's free heap back to the system so that the
// node's resident size on a small gateway tracks what it really uses.
#include "config/config.h"

namespace gc {

// Starts the collection task when settings.Interval is at least 1; otherwise does nothing.
void Init(const config::GcConfig& settings);

// Runs `times` full collections in a row (one when `times` is less than 1).
void RunGC(int times);

}  // namespace gc

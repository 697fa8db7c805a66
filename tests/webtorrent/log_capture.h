#pragma once
// The peer tests' names for the shared log capture.
#include "harness/log_capture.h"

namespace testing_peer {
using harness::LogCapture;
using harness::WaitFor;
}  // namespace testing_peer

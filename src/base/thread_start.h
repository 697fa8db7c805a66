#pragma once
// Every OS thread of the node is started here. The system may refuse a thread (no address space
// left for its stack, a process limit); std::thread reports that by throwing, which would end
// the process from wherever the start happened. Here it is an error value: the caller fails the
// one task that needed the thread and the node goes on.
#include <functional>
#include <string>
#include <thread>

#include "base/error.h"

namespace base {

// Starts `fn` on a new thread named `name` (the kernel keeps 15 characters). On failure `fn`
// never runs and the error reads "start <name> thread: <reason>".
Result<std::thread> StartThread(std::string name, std::function<void()> fn);

// The same for a thread that is never joined.
Error StartDetachedThread(std::string name, std::function<void()> fn);

// Tests: the next `n` starts fail as a start refused by the system would.
void FailNextThreadStarts(int n);

}  // namespace base

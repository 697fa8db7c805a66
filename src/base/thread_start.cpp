#include "base/thread_start.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace base {
namespace {

std::atomic<int> g_failures{0};

bool TakeInjectedFailure() {
  int n = g_failures.load();
  while (n > 0) {
    if (g_failures.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

Error Refused(const std::string& name, const std::string& why) {
  return Error("start " + name + " thread: " + why);
}

}  // namespace

Result<std::thread> StartThread(std::string name, std::function<void()> fn) {
  if (TakeInjectedFailure()) return Refused(name, std::strerror(EAGAIN));
  try {
    return std::thread([name = name.substr(0, 15), fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), name.c_str());
      fn();
    });
  } catch (const std::system_error& e) {
    return Refused(name, e.code().message());
  }
}

Error StartDetachedThread(std::string name, std::function<void()> fn) {
  auto t = StartThread(std::move(name), std::move(fn));
  if (!t.ok()) return t.err;
  t.value.detach();
  return {};
}

void FailNextThreadStarts(int n) {
  g_failures.store(n);
}

}  // namespace base

#include "base/thread_start.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "harness/proc_status.h"

namespace {

TEST(StartThread, RunsNamedAndJoinable) {
  std::string name;
  auto t = base::StartThread("es-test-name", [&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  ASSERT_TRUE(t.ok()) << t.err.text();
  t.value.join();
  EXPECT_EQ(name, "es-test-name");
}

TEST(StartThread, InjectedRefusalIsAnErrorAndTheTaskNeverRuns) {
  std::atomic<int> ran{0};
  base::FailNextThreadStarts(2);
  auto a = base::StartThread("es-a", [&] { ++ran; });
  base::Error b = base::StartDetachedThread("es-b", [&] { ++ran; });
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.err.text(), "start es-a thread: Resource temporarily unavailable");
  ASSERT_TRUE(b);
  EXPECT_EQ(b.text(), "start es-b thread: Resource temporarily unavailable");
  auto c = base::StartThread("es-c", [&] { ++ran; });
  ASSERT_TRUE(c.ok());
  c.value.join();
  EXPECT_EQ(ran.load(), 1);
}

using harness::kSanitized;

long VmSizeBytes() {
  return harness::ProcStatusBytes("VmSize:");
}

// What a 32-bit gateway meets: the address space is used up and the system refuses the next
// thread's stack. The start must come back as an error, not end the process.
TEST(StartThread, AddressSpaceExhaustedIsAnError) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space of their own";
  // qemu user emulation (EDGESEED_TEST_SLOWDOWN is set for its runs) takes RLIMIT_AS from the
  // guest but does not apply it, as it would limit the emulator itself: no start is refused.
  if (std::getenv("EDGESEED_TEST_SLOWDOWN"))
    GTEST_SKIP() << "an address-space limit under qemu is not applied";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the child's own small allocations, not for an 8 MiB thread stack.
    const rlim_t cap = static_cast<rlim_t>(VmSizeBytes()) + 2 * 1024 * 1024;
    rlimit lim{cap, cap};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    int refused = 0;
    std::vector<std::thread> started;
    for (int i = 0; i < 4; ++i) {
      auto t = base::StartThread("es-as", [] {});
      if (t.ok())
        started.push_back(std::move(t.value));
      else if (t.err.text().rfind("start es-as thread: ", 0) == 0)
        ++refused;
    }
    for (auto& t : started) t.join();
    _exit(refused > 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

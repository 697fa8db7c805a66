// Many STUN server settings in a burst: one probe task at a time, only the last address probed to
// the end, and a task the system refuses to start costs that probe only.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "base/thread_start.h"
#include "harness/proc_status.h"
#include "probe_fixture.h"
#include "ws/conf/conf.h"
#include "ws/natprobe/natprobe.h"

namespace natprobe_test {
namespace {

constexpr int kSettings = 300;
constexpr int kCallers = 10;

// Addresses nothing answers on: a probe of one only ends by time-out or by being stopped.
std::string SilentAddr(int i) {
  return "stun:127.0.1." + std::to_string(1 + i % 250) + ":" + std::to_string(40000 + i);
}

conf::Deps ProbingDeps() {
  conf::Deps d;
  d.startNatProbe = natprobe::StartNatProbe;
  return d;
}

// The most threads the process had while `run` ran.
template <class F>
int PeakThreadsDuring(F run) {
  std::atomic<bool> done{false};
  std::atomic<int> peak{ThreadCount()};
  std::thread sampler([&] {
    while (!done.load()) {
      peak.store(std::max(peak.load(), ThreadCount()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  run();
  done.store(true);
  sampler.join();
  return peak.load();
}

// 300 "svrConfSet" with new STUN servers from `callers` request tasks at once (none: from this
// one), then one with a server that answers.
void SetManyThenOne(conf::Node& node, const std::string& last, int callers) {
  std::atomic<int> next{0};
  auto set = [&] {
    for (int i; (i = next.fetch_add(1)) < kSettings;) node.SvrConfSet(SilentAddr(i), "");
  };
  std::vector<std::thread> tasks;
  for (int c = 0; c < callers; ++c) tasks.emplace_back(set);
  set();
  for (auto& t : tasks) t.join();
  node.SvrConfSet(last, "");
}

TEST(NatProbeBurst, OneProbeAtATimeAndOnlyTheLastAddressConcludes) {
  ScriptedResponder server("127.0.0.21", "127.0.0.22", FaithfulServer());
  conf::Node node(ProbingDeps());
  ProcessResources before;
  LogCapture log;
  const std::string last = "stun:" + server.Primary();
  const int peak = PeakThreadsDuring([&] {
    SetManyThenOne(node, last, kCallers - 1);
    EXPECT_TRUE(harness::WaitFor([&] { return log.Verdicts().size() >= 2; }, 20)) << log.Dump();
  });
  // The callers, the sampler, the probe task with its listener, and one probe task that has
  // finished but not yet left.
  EXPECT_LE(peak - before.threads, kCallers + 1 + 3) << "threads grew with the settings";
  EXPECT_EQ(log.Verdicts(), (std::vector<std::string>{kMapEI, kFilterEI})) << log.Dump();
  EXPECT_EQ(log.CountMsg("[natprobe] Connecting to STUN server: " + server.Primary()), 2);
  EXPECT_TRUE(harness::WaitFor([&] { return ThreadCount() <= before.threads; }));
  before.Check();
}

TEST(NatProbeBurst, ARefusedTaskLosesOnlyItsProbe) {
  ScriptedResponder server("127.0.0.23", "127.0.0.24", FaithfulServer());
  ProcessResources before;
  {
    LogCapture log;
    base::FailNextThreadStarts(1);
    natprobe::StartNatProbe("stun:" + server.Primary());
    EXPECT_TRUE(
        log.Has("error", "[natprobe] start natprobe thread: Resource temporarily unavailable"))
        << log.Dump();
    EXPECT_TRUE(server.Requests().empty());

    natprobe::StartNatProbe("stun:" + server.Primary());
    EXPECT_TRUE(harness::WaitFor([&] { return log.Verdicts().size() >= 2; })) << log.Dump();
    EXPECT_EQ(log.Verdicts(), (std::vector<std::string>{kMapEI, kFilterEI}));
  }
  {
    // The mapping series' listener is refused: that series has no conclusion, the next runs.
    LogCapture log;
    base::FailNextThreadStarts(1);
    natprobe::natProbe(server.Primary());
    EXPECT_TRUE(log.Has("warning",
                        "[natprobe] Error creating STUN connection: start natprobe-rx thread: "
                        "Resource temporarily unavailable"))
        << log.Dump();
    EXPECT_EQ(log.Verdicts(), (std::vector<std::string>{kMapInconclusive, kFilterEI}));
  }
  EXPECT_TRUE(harness::WaitFor([&] { return ThreadCount() <= before.threads; }));
  before.Check();
}

using harness::kSanitized;

long VmSizeBytes() {
  return harness::ProcStatusBytes("VmSize:");
}

// A 32-bit gateway has 3 GB of address space: a burst that needed a thread stack per setting
// ran out of it and ended the node. Here the child has 256 MiB beyond what it uses, room for a
// few stacks of 8 MiB (and the reserves of their malloc arenas) and not for hundreds; it sends
// the burst from its one thread, must come through it and still probe.
TEST(NatProbeBurst, BurstUnderAnAddressSpaceLimitLeavesTheNodeProbing) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space of their own";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ScriptedResponder server("127.0.0.25", "127.0.0.26", FaithfulServer());
    conf::Node node(ProbingDeps());
    LogCapture log;
    const rlim_t cap = static_cast<rlim_t>(VmSizeBytes()) + 256 * 1024 * 1024;
    rlimit lim{cap, cap};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    SetManyThenOne(node, "stun:" + server.Primary(), 0);
    const bool concluded = harness::WaitFor([&] { return log.Verdicts().size() >= 2; }, 20);
    _exit(concluded && log.Verdicts() == std::vector<std::string>{kMapEI, kFilterEI} ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the node was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace natprobe_test

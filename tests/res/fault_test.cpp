// Kills a process in the middle of adding resources, many times, and checks after each kill
// that a fresh start loads every completed add and that every index file is readable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "harness/content/content_server.h"
#include "logger/logger.h"
#include "res/res/res.h"
#include "res/rw/rw.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Emulated runs (qemu-arm) start and run the child many times slower; the kill moments and the
// test's duration stretch with them so that adds still complete between kills.
int Slowdown() {
  const char* v = std::getenv("EDGESEED_TEST_SLOWDOWN");
  const int n = v ? std::atoi(v) : 1;
  return n > 1 ? n : 1;
}

// Starts the adder, lets it run for `ms` once it has loaded the store (start-up time varies a
// lot, e.g. under sanitizers), kills it with SIGKILL and returns what it printed.
std::string RunAndKill(const std::string& store, const std::string& base, int ms) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(FAULT_CHILD, FAULT_CHILD, store.c_str(), base.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (out.find('\n') == std::string::npos && (n = ::read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(StoreCrashTest, KilledAddsNeverLoseCompletedResources) {
  restest::TempDir top("fault");
  const std::string content = top.path() + "/content";
  const std::string store = top.path() + "/store";
  fs::create_directories(content + "/a/b/seg");
  fs::create_directories(store);
  for (int i = 0; i < 12; ++i) {
    restest::WriteFile(content + "/a/b/seg/" + std::to_string(i) + ".ts",
                       restest::Pattern(2000 + 7919 * i, i));
  }
  testharness::ContentServer server({content, "", "", 100});
  ASSERT_TRUE(server.ok());

  std::string loadErrors;
  logger::SetWriter([&](std::string_view line) {
    if (line.find("level=error") != std::string_view::npos) loadErrors += line;
    return base::Error();
  });
  res::SetStoreRoot(store);
  std::map<std::string, size_t> completed;  // url -> segments it had when its add returned
  std::mt19937 rng(12345);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25 * Slowdown());
  int rounds = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    std::istringstream out(
        RunAndKill(store, server.BaseUrl(), (20 + static_cast<int>(rng() % 400)) * Slowdown()));
    std::string word, url;
    size_t segs = 0;
    while (out >> word >> url >> segs) {
      if (word == "DONE" && segs > 0) completed[url] = std::max(completed[url], segs);
    }

    // A fresh start.
    for (const auto& r : res::GetRess(false)) res::Catalogue().Del(r.Rid);
    res::Load();
    ASSERT_EQ(loadErrors, "") << "round " << rounds;
    auto index = res::LoadIndex();
    ASSERT_TRUE(index.ok()) << index.err.text();
    for (const auto& [u, n] : completed) {
      auto rec = res::ResGetWithUrl(u);
      ASSERT_TRUE(rec.ok()) << "round " << rounds << ": " << rec.err.text();
      EXPECT_GE(rec.value.Segments.size(), n);
    }
    // Every description file on disk is readable, and every recorded segment is complete.
    for (const auto& e : fs::directory_iterator(store)) {
      if (!e.is_directory() || !fs::exists(e.path() / ".sindex")) continue;
      auto rec = res::LoadSindex(e.path().filename().string());
      ASSERT_TRUE(rec.ok()) << rec.err.text();
      for (const auto& seg : rec.value.Segments) {
        const std::string path = (e.path() / seg.Filename).string();
        size_t got = 0;
        auto n = rw::ReadFromFile(path, res::SegmentKey(rec.value.Url, seg.Filename),
                                  [&](std::span<const uint8_t> d) {
                                    got += d.size();
                                    return base::Error();
                                  });
        ASSERT_TRUE(n.ok()) << n.err.text();
        EXPECT_EQ(got, seg.Size);
        EXPECT_EQ(seg.Sha1cry, restest::Sha1Hex(restest::ReadFile(path)));
      }
    }
  }
  logger::SetWriter([](std::string_view) { return base::Error(); });
  EXPECT_GT(rounds, 10);
  EXPECT_GT(completed.size(), 5u);
  std::printf("%d kills, %zu resources completed\n", rounds, completed.size());
}

}  // namespace

// The control connection against a server that sends a message far over the size limit: the
// node refuses it from its frame header, before holding it, and goes on serving; a task start
// the system refuses costs one dial, not the node. Runs as a process of its own, so that its
// peak memory is the control connection's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/thread_start.h"
#include "devinfo/devinfo.h"
#include "harness/log_capture.h"
#include "harness/proc_status.h"
#include "raw_ws_server.h"
#include "ws/ws/ws.h"

namespace {

using harness::kSanitized;

constexpr uint64_t kHuge = 15 * 1024 * 1024;
constexpr size_t kFits = 3 * 1024 * 1024;
constexpr size_t kSlice = 64 * 1024;

long VmHwmBytes() {
  return harness::ProcStatusBytes("VmHWM:");
}

// Streams the payload of an announced message a slice at a time while the client may be refusing.
void StreamPayload(ws_test::RawWsServer& server, uint64_t size, std::atomic<bool>& stop) {
  const std::string slice(kSlice, 'a');
  for (uint64_t sent = 0; sent < size && !stop.load(); sent += kSlice) {
    if (!server.SendAll(slice.substr(0, std::min<uint64_t>(kSlice, size - sent)))) return;
  }
}

TEST(ControlLimits, HugeMessageRefusedUnbufferedThenTheNodeGoesOn) {
  devinfo::Set({.MAC = "aa:bb:cc:dd:ee:ff",
                .Vendor = "v",
                .Model = "m",
                .DevType = "gateway",
                .RamSize = 1});
  ws_test::RawWsServer server;
  std::mutex mu;
  std::vector<size_t> handled;
  harness::LogCapture log;
  config::WssConnConfig cfg;
  cfg.Addr = server.Url();  // max_message_size absent: 4 MiB

  const long hwm_before = VmHwmBytes();
  ws::Init(cfg, {.msgHandle = [&](const std::string& text) -> base::Result<std::string> {
             std::lock_guard lock(mu);
             handled.push_back(text.size());
             return std::string();
           }});

  ASSERT_TRUE(server.Accept(10000));
  ASSERT_TRUE(server.SendTextHeader(kHuge));
  std::atomic<bool> stop{false};
  std::thread streamer([&] { StreamPayload(server, kHuge, stop); });
  // The node answers the header with a close frame: 1009, message too big.
  std::optional<int> close_code;
  while (auto f = server.ReadFrame(10000)) {
    if (f->opcode != 8) continue;
    if (f->payload.size() >= 2)
      close_code = (static_cast<uint8_t>(f->payload[0]) << 8) | static_cast<uint8_t>(f->payload[1]);
    break;
  }
  stop.store(true);
  server.Shutdown();
  streamer.join();
  server.CloseClient();
  EXPECT_EQ(close_code, 1009);
  EXPECT_TRUE(harness::WaitFor([&] {
    return log.Contains(
        "[ws-readMsgLoop] ReadMessage failed: message refused: over wssconn.max_message_size "
        "(4194304 bytes)");
  })) << log.Dump();
  const long grown = VmHwmBytes() - hwm_before;
  std::printf("VmHWM before %ld, after the refusal %ld: grew by %ld bytes\n", hwm_before,
              hwm_before + grown, grown);
  // Sanitizers' shadow and quarantine make the figure theirs; the plain build measures. Under
  // qemu user emulation (EDGESEED_TEST_SLOWDOWN is set for its runs) the peak also counts the
  // emulator's code translated for the paths just run.
  if (!kSanitized && !std::getenv("EDGESEED_TEST_SLOWDOWN")) {
    EXPECT_LT(grown, 8L * 1024 * 1024) << "peak memory grew by " << grown << " bytes";
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(handled.empty()) << "the refused message reached the dispatcher";
  }

  // The next dial finds no thread for its connection: it fails, is logged, and is retried.
  base::FailNextThreadStarts(1);
  EXPECT_TRUE(harness::WaitFor(
      [&] { return log.Contains("failed: start ws-io thread: Resource temporarily unavailable"); },
      20))
      << log.Dump();

  // The dial after that is served, and a message within the limit is handled.
  ASSERT_TRUE(server.Accept(20000));
  ASSERT_TRUE(server.SendTextHeader(kFits));
  stop.store(false);
  StreamPayload(server, kFits, stop);
  EXPECT_TRUE(harness::WaitFor([&] {
    std::lock_guard lock(mu);
    return handled.size() == 1;
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0], kFits);
}

}  // namespace

int main(int argc, char** argv) {
  // The reconnect pauses (10-60 s) shortened to 0.5-3 s, before anything reads the divisor.
  setenv("EDGESEED_TEST_TIME_DIVISOR", "20", 1);
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // The control connection's tasks live as long as the process, as in the daemon: it ends here
  // without tearing down the state they still use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Data-channel throughput of our stack against Chromium's own, resident memory per open peer
// connection, and what an outstanding own offer holds. Run inside the browser harness's
// namespace:
//   tests/harness/browser/netns-run build/bench/rtc/bench_rtc [rounds] [connections] [offers]
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gc/gc.h"
#include "harness/browser/browser_driver.h"
#include "harness/cpu_time.h"
#include "platform/rtc/rtc.h"

namespace {

using harness::CpuSeconds;
using harness::ThreadCpuSeconds;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMessage = 65536;
constexpr size_t kCount = 1024;  // 64 MiB
constexpr double kMiB = kMessage * kCount / double(1 << 20);

harness::BrowserDriver* driver = nullptr;

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "bench_rtc: %s\n", what.c_str());
  exit(1);
}

int OpenDescriptors() {
  int n = 0;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  for (int fd = 0; fd < static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20)); ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// UDP datagrams the kernel dropped for a full receive buffer, in this namespace.
long UdpReceiveBufferDrops() {
  std::ifstream in("/proc/net/snmp");
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream h(header), v(values);
    std::string name, value;
    while (h >> name && v >> value)
      if (name == "RcvbufErrors") return std::stol(value);
  }
  return -1;
}

struct NodePeer {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannelStream> stream;
};

NodePeer Connect(const std::string& name) {
  auto created = rtc::PeerConnection::Create({});
  if (!created.ok()) Die(created.err.text());
  NodePeer p{created.value, nullptr};
  auto ch = p.pc->CreateDataChannel("bench").value;
  std::promise<void> opened;
  ch->OnOpen([&] { opened.set_value(); });
  auto done = p.pc->GatheringComplete();
  if (auto err = p.pc->SetLocalDescription(p.pc->CreateOffer().value)) Die(err.text());
  done.Wait();
  std::string err;
  auto answer =
      driver->Must("acceptOffer", {{"pc", name}, {"sdp", p.pc->LocalDescription()->sdp}}, &err);
  if (answer.is_null()) Die(err);
  if (auto e =
          p.pc->SetRemoteDescription({rtc::SdpType::kAnswer, answer["sdp"].get<std::string>()}))
    Die(e.text());
  if (opened.get_future().wait_for(30s) != std::future_status::ready) Die("channel did not open");
  p.stream = rtc::Detach(ch).value;
  if (driver->Must("waitOpen", {{"pc", name}}, &err).is_null()) Die(err);
  return p;
}

double lastCpu = 0;      // CPU seconds of the last node->Chromium transfer
double lastLoopCpu = 0;  // of which the stack's loop thread

// Node to Chromium, bytes per second.
double NodeToChromium(int round) {
  std::string name = "tx" + std::to_string(round);
  auto p = Connect(name);
  std::string payload = harness::PatternPayload("binary", kMessage);
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto t0 = Clock::now();
  double cpu0 = CpuSeconds(), loop0 = ThreadCpuSeconds("rtc-loop");
  for (size_t i = 0; i < kCount; ++i) {
    auto w = p.stream->Write(data, false);
    if (!w.ok()) Die(w.err.text());
  }
  std::string err;
  auto got = driver->Must("messages", {{"pc", name}, {"count", kCount}, {"timeoutMs", 300000}},
                          &err, 310s);
  auto t1 = Clock::now();
  lastCpu = CpuSeconds() - cpu0;
  lastLoopCpu = ThreadCpuSeconds("rtc-loop") - loop0;
  if (got.is_null()) Die(err);
  std::string want = harness::Sha1Hex(payload);
  for (const auto& m : got["messages"])
    if (m["sha1"] != want) Die("corrupted message");
  p.pc->Close();
  driver->Must("closePeer", {{"pc", name}}, &err);
  return kMessage * kCount / std::chrono::duration<double>(t1 - t0).count();
}

// Chromium to Chromium in the same page, bytes per second.
double ChromiumToChromium() {
  std::string err;
  auto r = driver->Must(
      "loopback",
      {{"kind", "binary"}, {"size", kMessage}, {"count", kCount}, {"timeoutMs", 300000}}, &err,
      310s);
  if (r.is_null()) Die(err);
  if (!r["intact"].get<bool>()) Die("Chromium loopback corrupted a message");
  return r["bytes"].get<double>() / (r["ms"].get<double>() / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  gc::TuneAllocator();  // as the node does at its start, so that memory figures are the node's
  int rounds = argc > 1 ? atoi(argv[1]) : 3;
  int connections = argc > 2 ? atoi(argv[2]) : 50;
  std::string err;
  driver = harness::BrowserDriver::Start(&err).release();
  if (!driver) Die(err);

  std::vector<double> ratios, cpuPerMiB;
  for (int i = 0; i < rounds; ++i) {
    long d0 = UdpReceiveBufferDrops();
    double node = NodeToChromium(i);
    long d1 = UdpReceiveBufferDrops();
    double chrome = ChromiumToChromium();
    long d2 = UdpReceiveBufferDrops();
    ratios.push_back(node / chrome);
    cpuPerMiB.push_back(lastCpu * 1000 / kMiB);
    printf(
        "round %d: node->chromium %.1f MB/s (%ld drops, %.2f s CPU of ours, %.1f ms per MiB, "
        "loop thread %.1f), chromium->chromium %.1f MB/s (%ld drops), ratio %.2f\n",
        i + 1, node / 1e6, d1 - d0, lastCpu, lastCpu * 1000 / kMiB, lastLoopCpu * 1000 / kMiB,
        chrome / 1e6, d2 - d1, node / chrome);
    fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(cpuPerMiB.begin(), cpuPerMiB.end());
  if (!ratios.empty())
    printf(
        "throughput ratio (median of %d): %.2f (goal >= 1.0); CPU per MiB sent (median): %.1f ms "
        "(goal <= 10)\n",
        rounds, ratios[ratios.size() / 2], cpuPerMiB[cpuPerMiB.size() / 2]);

  // Memory: one connection first, so that once-per-process costs (threads, certificate, SCTP
  // stack) are not counted against the connections.
  {
    auto warm = Connect("warm");
    warm.pc->Close();
    driver->Must("closePeer", {{"pc", "warm"}}, &err);
  }
  std::this_thread::sleep_for(1s);
  long before = RssKiB();
  // The node's memory collection hands free heap back to the system now and then; what a
  // connection holds after that is the second figure.
  malloc_trim(0);
  long beforeTrimmed = RssKiB();
  std::vector<NodePeer> peers;
  for (int i = 0; i < connections; ++i) peers.push_back(Connect("m" + std::to_string(i)));
  // Every connection carries one small message each way, as a served peer would.
  for (int i = 0; i < connections; ++i) {
    std::string hello = "hello";
    peers[i].stream->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, true);
    driver->Must("send", {{"pc", "m" + std::to_string(i)}, {"kind", "text"}, {"text", "hi"}}, &err);
    std::vector<uint8_t> buf(64);
    peers[i].stream->Read(buf);
  }
  std::this_thread::sleep_for(1s);
  long after = RssKiB();
  printf(
      "rss: %ld KiB before, %ld KiB with %d open peer connections: %.1f KiB each (goal <= 150)\n",
      before, after, connections, double(after - before) / connections);
  malloc_trim(0);
  long afterTrimmed = RssKiB();
  printf(
      "rss after handing free heap back (as the node's memory collection does): %ld / %ld KiB: "
      "%.1f KiB each\n",
      beforeTrimmed, afterTrimmed, double(afterTrimmed - beforeTrimmed) / connections);
  for (auto& p : peers) p.pc->Close();
  peers.clear();

  // Outstanding own offers, as the node announces one per stored resource: a channel, an
  // offer with its candidates gathered, no answer.
  int offers = argc > 3 ? atoi(argv[3]) : 0;
  if (offers > 0) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;  // as the node raises its own
    setrlimit(RLIMIT_NOFILE, &files);
    std::this_thread::sleep_for(2s);
    long rss0 = RssKiB();
    int fds0 = OpenDescriptors();
    std::vector<std::pair<std::shared_ptr<rtc::PeerConnection>, std::shared_ptr<rtc::DataChannel>>>
        outstanding;
    for (int i = 0; i < offers; ++i) {
      auto pc = rtc::PeerConnection::Create({}).value;
      auto ch = pc->CreateDataChannel("offer").value;
      auto done = pc->GatheringComplete();
      if (auto e = pc->SetLocalDescription(pc->CreateOffer().value)) Die(e.text());
      done.Wait();
      if (pc->LocalDescription()->sdp.empty()) Die("empty offer");
      outstanding.emplace_back(pc, ch);
    }
    std::this_thread::sleep_for(1s);
    long rss1 = RssKiB();
    int fds1 = OpenDescriptors();
    printf("outstanding offers: %d; %.1f KiB RSS and %.2f descriptors each (goal <= 32 / <= 2)\n",
           offers, double(rss1 - rss0) / offers, double(fds1 - fds0) / offers);
    for (auto& [pc, ch] : outstanding) pc->Close();
  }
  delete driver;
  return 0;
}

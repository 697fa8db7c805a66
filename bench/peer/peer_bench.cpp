// Segment serving to many browser peers at once: one node (peer client over our WebRTC stack)
// holding one resource, N browser peers in one Chromium page fetching every segment of it at the
// same time through the npm bittorrent-tracker. Prints aggregate MB/s, node CPU seconds per GiB
// served, the node's peak RSS, and the same volume moved between peers of the page itself as a
// reference. Run inside the browser harness's namespace:
//   tests/harness/browser/netns-run build/bench/peer/bench_peer [peers=10] [MiB=32]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "harness/cpu_time.h"
#include "logger/logger.h"
#include "webtorrent/client.h"
#include "webtorrent/node_script.h"
#include "webtorrent/temp_store.h"
#include "webtorrent/tracker_process.h"

namespace {

using harness::CpuSeconds;

constexpr size_t kSegment = 1 << 20;
constexpr char kNodeId[] = "bench-node-peer-0001";
const std::string kUrl = "http://cdn.example/bench/index.m3u8";

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "bench_peer: %s\n", what.c_str());
  exit(1);
}

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

// bench.mjs: "JOINED", then after "GO" the fetch's "RESULT" and the "REFERENCE".
// A "RESULT" in place of the line awaited carries the browser side's error.
std::string Expect(testing_peer::NodeScript& browser, const std::string& prefix) {
  while (auto line = browser.Line("")) {
    if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    if (line->rfind("RESULT ", 0) == 0) Die("browser side: " + *line);
  }
  Die("the browser side ended before " + prefix);
}

}  // namespace

int main(int argc, char** argv) {
  const int peers = argc > 1 ? std::atoi(argv[1]) : 10;
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;
  signal(SIGPIPE, SIG_IGN);
  setenv("EDGESEED_SOURCE_DIR", EDGESEED_SOURCE_DIR_DEFAULT, 0);  // the tracker and browser scripts

  // Only the node's own progress matters here; its log lines (with whole SDPs) would drown the
  // figures.
  std::atomic<int> announces{0};
  std::atomic<bool> measured{false};  // after the fetch, the browsers' leaving is no news
  logger::SetWriter([&](std::string_view line) {
    if (line.find("send message to tracker") != std::string_view::npos) announces++;
    if (!measured && line.find("level=error") != std::string_view::npos)
      (void)!write(STDERR_FILENO, line.data(), line.size());
    return base::Error();
  });

  testing_peer::TrackerProcess tracker;
  if (tracker.port() <= 0) Die("bittorrent-tracker did not start (npm packages installed?)");
  testing_peer::TempStore store;
  std::vector<uint64_t> ids;
  std::vector<size_t> sizes;
  nlohmann::json segments = nlohmann::json::array();
  for (size_t i = 0; i < mib; ++i) {
    ids.push_back(i);
    sizes.push_back(kSegment);
    segments.push_back({{"id", i},
                        {"size", kSegment},
                        {"sha1", testing_peer::Sha1Hex(testing_peer::SegmentBytes(i, kSegment))}});
  }
  store.Add(kUrl, "bench", ids, sizes);
  const auto infoHash = res::GetInfoHash(kUrl).first;

  auto cfg = std::make_shared<webtorrent::ClientConfig>();
  cfg->PeerID = kNodeId;
  auto cl = webtorrent::Client::NewClient(cfg).value;
  std::atomic<uint64_t> served{0};
  std::thread drain([&] {
    while (auto ev = cl->GetUploadInfo()) served += ev->UploadBytes;
  });
  cl->AddTorrent(infoHash, {tracker.url()});
  for (int i = 0; i < 600 && announces == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (announces == 0) Die("the node did not announce");

  testing_peer::NodeScript browser("bench/peer/bench.mjs",
                                   {{"trackerUrl", tracker.url()},
                                    {"infoHash", webtorrent::InfohashHex(infoHash)},
                                    {"url", kUrl},
                                    {"peers", peers},
                                    {"segments", segments}});
  Expect(browser, "JOINED ");
  const double cpu0 = CpuSeconds();
  if (!browser.Write("GO")) Die("the browser side is gone");
  auto result =
      nlohmann::json::parse(browser.Line("RESULT ").value_or("{\"error\":\"no result\"}"));
  const double cpu = CpuSeconds() - cpu0;
  measured = true;
  if (result.contains("error")) Die(result["error"].get<std::string>());
  auto reference = nlohmann::json::parse(Expect(browser, "REFERENCE "));

  uint64_t bytes = 0;
  size_t intact = 0;
  for (const auto& p : result["peers"]) {
    bytes += p["bytes"].get<uint64_t>();
    intact += p["intact"].get<size_t>();
  }
  const double secs = result["ms"].get<double>() / 1000;
  const double mbps = static_cast<double>(bytes) / 1e6 / secs;
  const double refSecs = reference["ms"].get<double>() / 1000;
  const double refMbps = reference["bytes"].get<double>() / 1e6 / refSecs;
  printf("peers %d, resource %zu MiB in %zu segments of 1 MiB\n", peers, mib, ids.size());
  printf("node -> browsers: %.1f MB in %.2f s = %.2f MB/s aggregate; segments intact %zu/%zu\n",
         static_cast<double>(bytes) / 1e6, secs, mbps, intact,
         ids.size() * static_cast<size_t>(peers));
  printf("node CPU: %.2f s = %.2f s per GiB served; peak RSS (VmHWM) %.1f MiB\n", cpu,
         cpu / (static_cast<double>(bytes) / (1u << 30)),
         static_cast<double>(StatusKiB("VmHWM:")) / 1024);
  printf("reference, page to page (same volume, %d pairs): %.2f s = %.2f MB/s\n", peers, refSecs,
         refMbps);
  printf("ratio node / reference: %.2f\n", mbps / refMbps);
  fflush(stdout);

  (void)cl->Close();
  drain.join();
  if (served != bytes)
    fprintf(stderr, "bench_peer: upload events sum %llu bytes, browsers got %llu\n",
            static_cast<unsigned long long>(served.load()), static_cast<unsigned long long>(bytes));
  return intact == ids.size() * static_cast<size_t>(peers) ? 0 : 1;
}

// Segment serving to many browser peers at once: one node (peer client over our WebRTC stack)
// holding one resource, N browser peers in one Chromium page fetching every segment of it at the
// same time through the npm bittorrent-tracker. Prints aggregate MB/s, node CPU seconds per GiB
// served, the node's peak RSS, and the same volume moved between peers of the page itself as a
// reference. Run inside the browser harness's namespace:
//   tests/harness/browser/netns-run build/bench/peer/bench_peer [peers=10] [MiB=32]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

#include "logger/logger.h"
#include "webtorrent/temp_store.h"
#include "webtorrent/tracker_process.h"
#include "webtorrent/client.h"

namespace {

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

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// node bench.mjs: JSON args in, result lines out, "GO" in.
class BrowserSide {
 public:
  explicit BrowserSide(const nlohmann::json& args) {
    const char* src = std::getenv("EDGESEED_SOURCE_DIR");
    std::string script = std::string(src) + "/bench/peer/bench.mjs";
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) Die("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      close(out[0]), close(out[1]), close(in[0]), close(in[1]);
      std::string a = args.dump();
      execlp("node", "node", script.c_str(), a.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    in_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~BrowserSide() {
    if (in_ >= 0) close(in_);
    if (out_) fclose(out_);
    for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(50000);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The rest of the next line that starts with `prefix`; a "RESULT" with an error ends the run.
  std::string Line(const std::string& prefix) {
    std::string line;
    char buf[1 << 16];
    while (fgets(buf, sizeof buf, out_)) {
      line += buf;
      if (line.back() != '\n') continue;
      line.pop_back();
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      if (line.rfind("RESULT ", 0) == 0) Die("browser side: " + line);
      line.clear();
    }
    Die("browser side ended before " + prefix);
  }
  void Go() {
    if (write(in_, "GO\n", 3) != 3) Die("write GO");
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int peers = argc > 1 ? std::atoi(argv[1]) : 10;
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;
  signal(SIGPIPE, SIG_IGN);
  setenv("EDGESEED_SOURCE_DIR", EDGESEED_SOURCE_DIR_DEFAULT, 0);  // the tracker and browser scripts

  // Only the node's own progress matters here; its log lines (with whole SDPs) would drown the
  // figures.
  std::atomic<int> announces{0};
  logger::SetWriter([&](std::string_view line) {
    if (line.find("send message to tracker") != std::string_view::npos) announces++;
    if (line.find("level=error") != std::string_view::npos) (void)!write(STDERR_FILENO, line.data(), line.size());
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
    segments.push_back({{"id", i}, {"size", kSegment}, {"sha1", testing_peer::Sha1Hex(testing_peer::SegmentBytes(i, kSegment))}});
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
  for (int i = 0; i < 600 && announces == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (announces == 0) Die("the node did not announce");

  BrowserSide browser({{"trackerUrl", tracker.url()},
                       {"infoHash", webtorrent::InfohashHex(infoHash)},
                       {"url", kUrl},
                       {"peers", peers},
                       {"segments", segments}});
  browser.Line("JOINED ");
  const double cpu0 = CpuSeconds();
  browser.Go();
  auto result = nlohmann::json::parse(browser.Line("RESULT "));
  const double cpu = CpuSeconds() - cpu0;
  if (result.contains("error")) Die(result["error"].get<std::string>());
  auto reference = nlohmann::json::parse(browser.Line("REFERENCE "));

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
         static_cast<double>(bytes) / 1e6, secs, mbps, intact, ids.size() * static_cast<size_t>(peers));
  printf("node CPU: %.2f s = %.2f s per GiB served; peak RSS (VmHWM) %.1f MiB\n", cpu,
         cpu / (static_cast<double>(bytes) / (1u << 30)), static_cast<double>(StatusKiB("VmHWM:")) / 1024);
  printf("reference, page to page (same volume, %d pairs): %.2f s = %.2f MB/s\n", peers, refSecs, refMbps);
  printf("ratio node / reference: %.2f\n", mbps / refMbps);
  fflush(stdout);

  (void)cl->Close();
  drain.join();
  if (served != bytes) fprintf(stderr, "bench_peer: upload events sum %llu bytes, browsers got %llu\n",
                               static_cast<unsigned long long>(served.load()), static_cast<unsigned long long>(bytes));
  return intact == ids.size() * static_cast<size_t>(peers) ? 0 : 1;
}

// Segment serving across a shaped link: the node (the peer client over our WebRTC stack, as in
// bench_peer) serves, through the npm bittorrent-tracker, browser peers on the far side of a
// link with delay, jitter, loss or a rate limit (tests/harness/link/shaped-link). Each far peer
// fetches 1 MiB segments one after another for a while; the reference is a Chromium page on the
// node's side serving the same far peers over the same link the same way. Prints the node's and
// the reference's rates, their ratio, the segments intact, the node's CPU per MiB served and the
// share of it on the stack's loop thread, what each side put on the link (the node side's
// interface counters: frames with their headers, what a rate limit counts) against the link's
// rate, the node's SCTP retransmissions per MiB, then one "RESULT {json}" line.
//   build/bench/wan/bench_wan [--shape a|b|c|d] [--peers N] [--setup browser-offers|node-offers]
//                             [--browser chromium|firefox] [--seconds S] [--segments M]
//                             [--no-reference]
// Outside a link it runs itself under shaped-link with the shape (Firefox: with a default route
// on the far side, which it needs to gather).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/browser/browser_driver.h"
#include "harness/cpu_time.h"
#include "harness/spawn.h"
#include "logger/logger.h"
#include "webtorrent/client.h"
#include "webtorrent/temp_store.h"

namespace {

using harness::CpuSeconds;
using harness::ThreadCpuSeconds;

constexpr size_t kSegment = 1 << 20;
constexpr char kNodeId[] = "bench-node-wan-00001";
const std::string kUrl = "http://cdn.example/wan/index.m3u8";

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "bench_wan: %s\n", what.c_str());
  fflush(stderr);
  _exit(1);
}

struct Options {
  std::string shape = "a";
  int peers = 1;
  std::string setup = "browser-offers";
  std::string browser = "chromium";
  double seconds = 15;
  size_t segments = 16;
  bool reference = true;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--shape") {
      o.shape = value();
    } else if (a == "--peers") {
      o.peers = std::atoi(value().c_str());
    } else if (a == "--setup") {
      o.setup = value();
    } else if (a == "--browser") {
      o.browser = value();
    } else if (a == "--seconds") {
      o.seconds = std::atof(value().c_str());
    } else if (a == "--segments") {
      o.segments = std::strtoul(value().c_str(), nullptr, 10);
    } else if (a == "--no-reference") {
      o.reference = false;
    } else {
      Die("unknown argument " + a +
          " (--shape, --peers, --setup, --browser, --seconds, --segments, --no-reference)");
    }
  }
  if (o.peers < 1 || o.segments < 1 || o.seconds <= 0) Die("peers, segments and seconds above 0");
  if (o.setup != "browser-offers" && o.setup != "node-offers")
    Die("--setup is browser-offers or node-offers");
  if (o.browser != "chromium" && o.browser != "firefox") Die("--browser is chromium or firefox");
  return o;
}

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs this program again under shaped-link with the chosen shape.
[[noreturn]] void RunOnLink(const Options& o, int argc, char** argv) {
  std::string link = harness::SourceDir() + "/tests/harness/link/shaped-link";
  std::vector<std::string> args = {link, "--shape", o.shape};
  if (o.browser == "firefox") args.push_back("--far-default-route");
  args.push_back("--");
  args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> c;
  for (auto& a : args) c.push_back(a.data());
  c.push_back(nullptr);
  fflush(stdout);
  execv(link.c_str(), c.data());
  Die("cannot run " + link);
}

// Bytes that left the node's side of the link (its interface g0, this namespace's): every frame
// with its Ethernet, IP and UDP headers, DTLS and SCTP overhead, and the little else that
// crosses meanwhile (STUN consent checks, the tracker's WebSocket).
struct Wire {
  uint64_t bytes = 0, frames = 0;
};

Wire ReadWire() {
  std::ifstream in("/proc/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "g0") continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t v[10] = {};
    for (auto& x : v) fields >> x;
    return {v[8], v[9]};  // transmit bytes, packets
  }
  return {};
}

// The SCTP counters of the whole process (every association): the node is the only SCTP user.
struct SctpCounts {
  uint64_t data = 0, retransmitted = 0, fastRetransmitted = 0, timeouts = 0;
};

SctpCounts ReadSctp() {
  sctpstat s{};
  usrsctp_get_stat(&s);
  return {s.sctps_senddata, s.sctps_sendretransdata, s.sctps_sendfastretrans, s.sctps_timodata};
}

// One value of EDGESEED_LINK_SHAPE ("delay=20 jitter=0 ... bandwidth=2500000 ...").
double ShapeValue(const std::string& shape, const std::string& key) {
  std::istringstream words(shape);
  std::string w;
  while (words >> w)
    if (w.rfind(key + "=", 0) == 0) return std::atof(w.c_str() + key.size() + 1);
  return 0;
}

struct Fetch {
  double mbps = 0;
  uint64_t bytes = 0;
  size_t segments = 0, intact = 0, stalled = 0;
  std::string lost;  // why and when each stalled peer stopped
};

Fetch Summarize(const nlohmann::json& r) {
  Fetch f;
  for (const auto& p : r["peers"]) {
    f.bytes += p["bytes"].get<uint64_t>();
    f.segments += p["segments"].get<size_t>();
    f.intact += p["intact"].get<size_t>();
    if (p.value("stalled", false)) {
      f.stalled++;
      char at[64];
      snprintf(at, sizeof at, " after %.1f s", p.value("atMs", 0.0) / 1000);
      f.lost += (f.lost.empty() ? "" : "; ") + p.value("why", std::string("?")) + at;
    }
  }
  f.mbps = static_cast<double>(f.bytes) / 1e6 / (r["ms"].get<double>() / 1000);
  return f;
}

nlohmann::json MustCall(harness::BrowserDriver& side, const char* who, const std::string& cmd,
                        const nlohmann::json& args, std::chrono::seconds timeout) {
  std::string err;
  auto r = side.Must(cmd, args, &err, timeout);
  if (!err.empty()) Die(std::string(who) + " " + cmd + ": " + err);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  setenv("EDGESEED_SOURCE_DIR", EDGESEED_SOURCE_DIR_DEFAULT, 0);
  const std::string farRun = Env("EDGESEED_LINK_FAR_RUN");
  if (farRun.empty()) RunOnLink(o, argc, argv);
  const std::string nodeAddr = Env("EDGESEED_LINK_NODE_ADDR");
  const std::string nodeHost =
      nodeAddr.find(':') != std::string::npos ? "[" + nodeAddr + "]" : nodeAddr;

  std::atomic<int> announces{0};
  std::atomic<bool> measured{false};
  // EDGESEED_BENCH_LOG=1: every log line of the node, to see why a meeting failed.
  const bool verbose = !Env("EDGESEED_BENCH_LOG").empty();
  logger::SetWriter([&](std::string_view line) {
    if (line.find("send message to tracker") != std::string_view::npos) announces++;
    if (verbose || (!measured && line.find("level=error") != std::string_view::npos))
      (void)!write(STDERR_FILENO, line.data(), line.size());
    return base::Error();
  });

  harness::PortScript tracker("tests/harness/link/tracker.mjs", {"0"});
  if (tracker.port() <= 0) Die("bittorrent-tracker did not start (npm packages installed?)");
  const std::string port = std::to_string(tracker.port());
  const std::string nodeTracker = "ws://127.0.0.1:" + port + "/announce";
  const std::string farTracker = "ws://" + nodeHost + ":" + port + "/announce";

  testing_peer::TempStore store;
  std::vector<uint64_t> ids;
  std::vector<size_t> sizes;
  nlohmann::json segments = nlohmann::json::array();
  for (size_t i = 0; i < o.segments; ++i) {
    ids.push_back(i);
    sizes.push_back(kSegment);
    segments.push_back({{"id", i},
                        {"size", kSegment},
                        {"sha1", testing_peer::Sha1Hex(testing_peer::SegmentBytes(i, kSegment))}});
  }
  store.Add(kUrl, "wan", ids, sizes);
  const auto infoHash = res::GetInfoHash(kUrl).first;
  const std::string infoHashHex = webtorrent::InfohashHex(infoHash);

  auto cfg = std::make_shared<webtorrent::ClientConfig>();
  cfg->PeerID = kNodeId;
  auto cl = webtorrent::Client::NewClient(cfg).value;
  std::atomic<uint64_t> served{0};
  std::thread drain([&] {
    while (auto ev = cl->GetUploadInfo()) served += ev->UploadBytes;
  });
  cl->AddTorrent(infoHash, {nodeTracker});
  for (int i = 0; i < 600 && announces == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (announces == 0) Die("the node did not announce");

  // Started from this thread: a driver gets SIGKILL when the thread that started it ends.
  const std::string side = harness::SourceDir() + "/bench/wan/side.mjs";
  std::string err;
  auto far = harness::BrowserDriver::StartCommand({farRun, "node", side, o.browser}, &err,
                                                  std::chrono::seconds(120));
  if (!far) Die("far browser: " + err);
  std::unique_ptr<harness::BrowserDriver> near;
  if (o.reference) {
    near = harness::BrowserDriver::StartCommand({"node", side, "chromium"}, &err,
                                                std::chrono::seconds(120));
    if (!near) Die("reference browser: " + err);
  }
  const auto meet = std::chrono::seconds(150);

  // The far peers meet the node, one after another.
  std::pair<std::shared_ptr<webtorrent::TrackerClient>, std::function<void()>> tracked;
  for (int k = 0; k < o.peers; ++k) {
    char peerId[32];
    snprintf(peerId, sizeof peerId, "wan-peer-%011d", k);
    nlohmann::json a = {{"trackerUrl", farTracker}, {"infoHash", infoHashHex}, {"peerId", peerId}};
    if (o.setup == "browser-offers") {
      MustCall(*far, "far", "join", a, meet);
    } else {
      MustCall(*far, "far", "announce", a, meet);
      // What a re-announce does, now rather than at the tracker's interval. The tracker client
      // is the torrent's own (shared per URL); giving it back would close the torrent's offers,
      // so it is kept to the end.
      if (!tracked.first) tracked = cl->trackers().Get(nodeTracker, infoHash);
      if (auto err = tracked.first->Announce(webtorrent::AnnounceEvent::None, infoHash))
        Die("node announce: " + err.text());
      MustCall(*far, "far", "joined", nlohmann::json::object(), meet);
    }
  }
  // And the reference's connections, signalled directly.
  if (near) {
    for (int k = 0; k < o.peers; ++k) {
      auto& offerer = o.setup == "browser-offers" ? *far : *near;
      auto& answerer = o.setup == "browser-offers" ? *near : *far;
      auto offer = MustCall(offerer, "reference", "offer", {{"k", k}}, meet);
      auto answer =
          MustCall(answerer, "reference", "answer", {{"k", k}, {"sdp", offer["sdp"]}}, meet);
      MustCall(offerer, "reference", "apply", {{"k", k}, {"sdp", answer["sdp"]}}, meet);
      auto served = std::async(std::launch::async, [&] {
        return MustCall(*near, "reference", "connected", {{"k", k}, {"role", "server"}}, meet);
      });
      MustCall(*far, "reference", "connected", {{"k", k}, {"role", "client"}}, meet);
      served.get();
    }
  }

  const nlohmann::json fetchArgs = {{"url", kUrl}, {"segments", segments}, {"seconds", o.seconds}};
  const auto fetchTimeout = std::chrono::seconds(static_cast<long>(o.seconds) + 400);
  auto nodeArgs = fetchArgs;
  nodeArgs["target"] = "node";
  const double cpu0 = CpuSeconds(), loop0 = ThreadCpuSeconds("rtc-loop");
  const Wire nodeWire0 = ReadWire();
  const SctpCounts sctp0 = ReadSctp();
  auto nodeResult = MustCall(*far, "far", "fetch", nodeArgs, fetchTimeout);
  const double cpu = CpuSeconds() - cpu0, loop = ThreadCpuSeconds("rtc-loop") - loop0;
  const Wire nodeWire1 = ReadWire();
  const SctpCounts sctp1 = ReadSctp();
  measured = true;
  const Fetch node = Summarize(nodeResult);
  Fetch ref;
  Wire refWire0, refWire1;
  double refMs = 0;
  if (near) {
    auto refArgs = fetchArgs;
    refArgs["target"] = "ref";
    refWire0 = ReadWire();
    auto refResult = MustCall(*far, "far", "fetch", refArgs, fetchTimeout);
    refWire1 = ReadWire();
    refMs = refResult["ms"].get<double>();
    ref = Summarize(refResult);
  }

  const double mib = static_cast<double>(node.bytes) / (1 << 20);
  const double cpuMsPerMiB = mib > 0 ? cpu * 1000 / mib : 0;
  const double loopShare = cpu > 0 ? loop / cpu : 0;
  const double ratio = ref.mbps > 0 ? node.mbps / ref.mbps : 0;
  // On the wire, over the same window as the payload rate.
  const std::string shape = Env("EDGESEED_LINK_SHAPE");
  const double linkBps = ShapeValue(shape, "bandwidth");
  const double nodeMs = nodeResult["ms"].get<double>();
  const double nodeWireMBps = static_cast<double>(nodeWire1.bytes - nodeWire0.bytes) / 1e3 / nodeMs;
  const double refWireMBps =
      refMs > 0 ? static_cast<double>(refWire1.bytes - refWire0.bytes) / 1e3 / refMs : 0;
  // What fetching one segment after another allows a single peer on a rate-limited link: each
  // segment's bytes at the link's rate, then a round trip with the link idle until the next
  // request arrives. With more peers, the others fill that gap.
  double patternBound = 0;
  if (linkBps > 0 && o.peers == 1 && node.bytes > 0) {
    const double segmentWire = static_cast<double>(nodeWire1.bytes - nodeWire0.bytes) /
                               static_cast<double>(node.bytes) * kSegment;
    const double busy = segmentWire / linkBps, idle = 2 * ShapeValue(shape, "delay") / 1000;
    patternBound = busy / (busy + idle);
  }
  auto perMiB = [&](uint64_t n) { return mib > 0 ? static_cast<double>(n) / mib : 0; };
  const double fastPerMiB = perMiB(sctp1.fastRetransmitted - sctp0.fastRetransmitted);
  const double retransPerMiB = perMiB(sctp1.retransmitted - sctp0.retransmitted);
  const double timeoutsPerMiB = perMiB(sctp1.timeouts - sctp0.timeouts);
  const double dataPerMiB = perMiB(sctp1.data - sctp0.data);
  printf("shape %s (%s), %d %s peer(s), %s\n", o.shape.c_str(), Env("EDGESEED_LINK_SHAPE").c_str(),
         o.peers, o.browser.c_str(), o.setup.c_str());
  printf("node -> far: %.2f MB/s (%.1f MB); segments intact %zu/%zu; stalled peers %zu%s%s\n",
         node.mbps, static_cast<double>(node.bytes) / 1e6, node.intact, node.segments, node.stalled,
         node.lost.empty() ? "" : ": ", node.lost.c_str());
  if (near)
    printf(
        "reference (Chromium next to the node) -> far: %.2f MB/s; segments intact %zu/%zu; stalled "
        "peers %zu\n",
        ref.mbps, ref.intact, ref.segments, ref.stalled);
  printf("ratio node / reference: %.2f\n", ratio);
  printf("node CPU: %.1f ms per MiB served, %.0f %% of it on the loop thread; peak RSS %.1f MiB\n",
         cpuMsPerMiB, loopShare * 100, static_cast<double>(StatusKiB("VmHWM:")) / 1024);
  printf(
      "node SCTP per MiB served: %.0f DATA chunks sent, %.1f retransmitted (%.1f fast), %.2f "
      "retransmission timeouts\n",
      dataPerMiB, retransPerMiB, fastPerMiB, timeoutsPerMiB);
  printf("on the wire (frames with all headers, node side's interface): node %.2f MB/s",
         nodeWireMBps);
  if (near) printf(", reference %.2f MB/s", refWireMBps);
  if (linkBps > 0) {
    printf("; link %.2f MB/s: node fills %.0f %%", linkBps / 1e6,
           nodeWireMBps * 1e6 / linkBps * 100);
    if (near) printf(", reference %.0f %%", refWireMBps * 1e6 / linkBps * 100);
    if (patternBound > 0)
      printf("; one peer's request round trip per segment allows at most %.0f %%",
             patternBound * 100);
  }
  printf("\n");
  nlohmann::json result = {{"shape", o.shape},
                           {"link", Env("EDGESEED_LINK_SHAPE")},
                           {"peers", o.peers},
                           {"setup", o.setup},
                           {"browser", o.browser},
                           {"far_user_agent", far->user_agent()},
                           {"node_MBps", node.mbps},
                           {"node_segments", node.segments},
                           {"node_intact", node.intact},
                           {"node_stalled", node.stalled},
                           {"node_lost", node.lost},
                           {"ref_MBps", ref.mbps},
                           {"ref_segments", ref.segments},
                           {"ref_intact", ref.intact},
                           {"ref_stalled", ref.stalled},
                           {"ratio", ratio},
                           {"cpu_ms_per_MiB", cpuMsPerMiB},
                           {"loop_share", loopShare},
                           {"vmhwm_kib", StatusKiB("VmHWM:")},
                           {"node_wire_MBps", nodeWireMBps},
                           {"ref_wire_MBps", refWireMBps},
                           {"link_Bps", linkBps},
                           {"node_fill", linkBps > 0 ? nodeWireMBps * 1e6 / linkBps : 0},
                           {"ref_fill", linkBps > 0 ? refWireMBps * 1e6 / linkBps : 0},
                           {"pattern_bound", patternBound},
                           {"sctp_data_per_MiB", dataPerMiB},
                           {"sctp_retrans_per_MiB", retransPerMiB},
                           {"sctp_fast_retrans_per_MiB", fastPerMiB},
                           {"sctp_timeouts_per_MiB", timeoutsPerMiB}};
  printf("RESULT %s\n", result.dump().c_str());
  fflush(stdout);

  far->Call("close", nlohmann::json::object(), std::chrono::seconds(10));
  if (near) near->Call("close", nlohmann::json::object(), std::chrono::seconds(10));
  far.reset();
  near.reset();
  (void)cl->Close();
  drain.join();
  if (served != node.bytes)
    fprintf(stderr, "bench_wan: upload events sum %llu bytes, the far peers got %llu\n",
            static_cast<unsigned long long>(served.load()),
            static_cast<unsigned long long>(node.bytes));
  const bool intact = node.intact == node.segments && ref.intact == ref.segments;
  return intact ? 0 : 1;
}

// The metrics page: the node's figures in the Prometheus text exposition format (version 0.0.4),
// for the scrapers operators watch their fleets with. Figures are read when the page is
// fetched; none is kept here.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/given.h"
#include "rest/rest.h"

namespace rest {
namespace {

struct ProcessFigures {
  std::optional<uint64_t> rssBytes;
  std::optional<uint64_t> threads;
};

ProcessFigures ReadProcessFigures() {
  ProcessFigures out;
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return out;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long v = 0;
    if (std::sscanf(line, "VmRSS: %llu kB", &v) == 1) out.rssBytes = v * 1024;
    if (std::sscanf(line, "Threads: %llu", &v) == 1) out.threads = v;
  }
  std::fclose(f);
  return out;
}

class Page {
 public:
  // One metric family of a single sample; nothing when the figure is unknown.
  void Add(const char* name, const char* type, const char* help, std::optional<uint64_t> v) {
    if (!v) return;
    Head(name, type, help);
    Sample(name, "", *v);
  }
  void Add(const char* name, const char* help, std::optional<bool> v) {
    if (!v) return;
    Add(name, "gauge", help, std::optional<uint64_t>(*v ? 1 : 0));
  }
  void Head(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n";
    text_ += std::string("# TYPE ") + name + " " + type + "\n";
  }
  void Sample(const char* name, const std::string& labels, uint64_t v) {
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += " " + std::to_string(v) + "\n";
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string MetricsText() {
  const Deps& d = base::Given<Deps>();
  Figures f = d.figures ? d.figures() : Figures{};
  Page p;
  p.Add("edgeseed_served_bytes_total", "counter",
        "Segment bytes sent whole to peers since the node started.", f.servedBytes);
  p.Add("edgeseed_served_segments_total", "counter",
        "Segments sent whole to peers since the node started.", f.servedSegments);
  if (f.openConnections || f.halfOpenConnections) {
    p.Head("edgeseed_peer_connections", "gauge",
           "Peer connections: open (serving) and half_open (offered or being answered, no data "
           "channel yet).");
    if (f.openConnections)
      p.Sample("edgeseed_peer_connections", "state=\"open\"", *f.openConnections);
    if (f.halfOpenConnections)
      p.Sample("edgeseed_peer_connections", "state=\"half_open\"", *f.halfOpenConnections);
  }
  p.Add("edgeseed_announced_resources", "gauge", "Resources the peer service announces.",
        f.announcedResources);
  p.Add("edgeseed_trackers_connected", "gauge", "Trackers with an open connection.",
        f.trackersConnected);
  p.Add("edgeseed_control_connected", "Whether the control link is up (1) or not (0).",
        f.controlConnected);
  p.Add("edgeseed_control_reconnects_total", "counter",
        "Connections to the control server after the first.", f.controlReconnects);
  p.Add("edgeseed_downloads", "gauge", "Resources being downloaded now.", f.downloads);
  p.Add("edgeseed_store_bytes", "gauge", "Bytes of the segments in the store.", f.storeBytes);
  p.Add("edgeseed_sleeping",
        "Whether the node stopped serving because memory or storage ran short (1) or not (0).",
        f.sleeping);
  ProcessFigures proc = ReadProcessFigures();
  p.Add("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", proc.rssBytes);
  p.Add("process_threads", "gauge", "Threads of the process.", proc.threads);
  return p.Take();
}

}  // namespace rest

// A store of many resources in the node's own on-disk format, and the time the catalogue takes
// to load it, for the footprint and scale benchmarks.
//
//   footprint_store make <store dir> <resources> [segments per resource] [segment bytes] [url
//   prefix] footprint_store load <store dir> [rounds]
//
// `make` writes what adding the resources would have written (encrypted segment files, the
// encrypted description of each resource, the index) through the store's own code, without
// downloading anything. Resource i has the URL <url prefix><i>/index.m3u8 and segments
// 1..k named seg<id>.ts whose plain content is the byte pattern of segmentContent(); a test can
// recompute every byte. `load` times the catalogue's load of such a store, as the daemon does
// it at start-up, and prints one JSON line.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "res/res/res.h"
#include "res/rw/rw.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "footprint_store: %s\n", what.c_str());
  std::exit(1);
}

std::vector<uint8_t> segmentContent(uint64_t resource, uint64_t id, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<uint8_t>((resource * 131 + id * 31 + i) & 0xff);
  return out;
}

int make(const std::string& root, uint64_t count, uint64_t segments, size_t size,
         const std::string& prefix) {
  ::mkdir(root.c_str(), 0755);
  res::SetStoreRoot(root);
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t r = 0; r < count; ++r) {
    res::ResInfo record;
    record.Url = fmt::format("{}{}/index.m3u8", prefix, r);
    record.Name = fmt::format("bench-{}", r);
    std::tie(record.InfoHash, record.Rid) = res::GetInfoHash(record.Url);
    const std::string dir = root + "/" + record.Rid;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + dir);
    for (uint64_t id = 1; id <= segments; ++id) {
      res::SegmentInfo seg;
      seg.ID = id;
      seg.Location = fmt::format("seg{}.ts", id);
      seg.Filename = res::SegmentFileName(id);
      const auto plain = segmentContent(r, id, size);
      auto w = rw::WriteToFile(rw::MemoryReader(plain), res::SegmentKey(record.Url, seg.Filename),
                               dir + "/" + seg.Filename);
      if (!w.ok()) die(w.err.text());
      seg.Size = w.value.size;
      seg.Sha1 = w.value.sha1;
      seg.Sha1cry = w.value.sha1cry;
      seg.Ts = 1765000000 + r;
      record.Segments.push_back(std::move(seg));
    }
    if (auto e = res::SaveSindex(record)) die(e.text());
    const std::string rid = record.Rid;
    res::Catalogue().Set(rid, std::move(record));
  }
  if (auto e = res::SaveIndex()) die(e.text());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"resources\":%llu,\"segments\":%llu,\"segment_bytes\":%zu,\"seconds\":%.1f}\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(segments),
              size, s);
  return 0;
}

long rssKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) v = std::atol(line + n);
  std::fclose(f);
  return v;
}

int load(const std::string& root, int rounds) {
  res::SetStoreRoot(root);
  std::vector<double> ms;
  size_t loaded = 0;
  const long rss0 = rssKiB("VmRSS:");
  for (int i = 0; i < rounds; ++i) {
    // Each round starts from an empty catalogue, as a starting daemon does.
    std::vector<std::string> rids;
    res::Catalogue().Range([&](const res::ResInfo& r) { rids.push_back(r.Rid); });
    for (const auto& rid : rids) res::Catalogue().Del(rid);
    const auto t0 = std::chrono::steady_clock::now();
    res::Load();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    loaded = res::GetInfoHashes().size();
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "{\"resources\":%zu,\"rounds\":%d,\"load_ms_median\":%.1f,\"load_ms_min\":%.1f,"
      "\"load_ms_max\":%.1f,\"rss_kib_before\":%ld,\"rss_kib_after\":%ld}\n",
      loaded, rounds, ms[ms.size() / 2], ms.front(), ms.back(), rss0, rssKiB("VmRSS:"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "make") {
    return make(argv[2], std::strtoull(argv[3], nullptr, 10),
                argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 5,
                argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 2048,
                argc > 6 ? argv[6] : "http://content.bench/res/");
  }
  if (argc >= 3 && std::string(argv[1]) == "load") {
    return load(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
  }
  std::fprintf(stderr,
               "usage: footprint_store make <dir> <resources> [segments] [bytes] [url prefix]\n"
               "       footprint_store load <dir> [rounds]\n");
  return 2;
}

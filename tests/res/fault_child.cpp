// Adds resources to a store for ever, printing "DONE <url> <segments>" after each add that
// returned (after "READY" once loaded); the fault test kills it at random moments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "logger/logger.h"
#include "res/res/res.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  logger::SetWriter([](std::string_view) { return base::Error(); });
  res::SetStoreRoot(argv[1]);
  res::Load();
  std::printf("READY - 0\n");
  std::fflush(stdout);
  const std::string base = argv[2];
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (;;) {
    const int n = static_cast<int>(rng() % 40);
    const int segs = 1 + static_cast<int>(rng() % 4);
    res::ResInfo order;
    order.Url = base + "/a/b/r" + std::to_string(n) + "/index.m3u8";
    order.Name = "r" + std::to_string(n);
    for (int i = 0; i < segs; ++i) {
      res::SegmentInfo s;
      s.ID = static_cast<uint64_t>(i);
      s.Location = "../seg/" + std::to_string((n + i) % 12) + ".ts";
      order.Segments.push_back(s);
    }
    res::ResAdd(order);
    auto rec = res::ResGetWithUrl(order.Url);
    std::printf("DONE %s %zu\n", order.Url.c_str(), rec.ok() ? rec.value.Segments.size() : 0);
    std::fflush(stdout);
  }
}

#include "gc/gc.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

size_t countNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& t : threadNames()) n += t == name;
  return n;
}

TEST(MemoryCollection, ReleasesFreedHeap) {
  // Many small blocks freed out of order leave free memory inside the heap that only a trim
  // hands back; the collection must run without harm for any count.
  std::vector<void*> blocks;
  for (int i = 0; i < 20000; ++i) blocks.push_back(std::malloc(200));
  for (size_t i = 0; i < blocks.size(); i += 2) std::free(blocks[i]);
  gc::RunGC(0);
  gc::RunGC(3);
  for (size_t i = 1; i < blocks.size(); i += 2) std::free(blocks[i]);
  gc::RunGC(1);
}

TEST(MemoryCollection, TaskOnlyWithAPositiveInterval) {
  ASSERT_EQ(countNamed("gc"), 0u);
  gc::Init(config::GcConfig{0, 5});
  gc::Init(config::GcConfig{-1, 5});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(countNamed("gc"), 0u);
  gc::Init(config::GcConfig{3600, 0});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(countNamed("gc"), 1u);
}

}  // namespace

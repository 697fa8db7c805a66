/*
 * Covers how the storage partition is chosen, how initialisation waits for one, and which
 * directory results. InitWith takes the partition search as a callable, so tests script its
 * answers and count the calls instead of depending on real mounts. The chosen partition and
 * directory are module-wide state that a later InitWith overwrites, so they are read right after
 * the call they belong to. Waits are shortened through an environment variable, and elapsed time
 * is checked as a lower bound.
 */
#include "stor/stor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/timescale.h"

namespace {

namespace fs = std::filesystem;

// The variable is set during static initialisation, before main starts the tests. The comma
// expression yields true whatever setenv returns. A divisor of 1000 turns a configured second into
// a millisecond.
const bool kFastClock = (::setenv("EDGESEED_TEST_TIME_DIVISOR", "1000", 1), true);

osys::PartitionInfo part(std::string mount, std::string type, uint64_t total) {
  osys::PartitionInfo p;
  p.Mountpoint = std::move(mount);
  p.Fstype = std::move(type);
  p.Usage.Total = total;
  return p;
}

constexpr uint64_t kGB = 1ull << 30;

// Size decides only among partitions of a listed type, so a 64 GB tmpfs loses to a 1 GB vfat. On a
// tie the earlier partition wins, not the earlier type: /a is vfat and beats /b although ext4 is
// listed first. Types are compared case-sensitively, and no match gives nullopt.
TEST(ChoosePartition, LargestOfTheListedTypes) {
  const std::vector<std::string> types = {"ext4", "vfat"};
  struct Case {
    std::vector<osys::PartitionInfo> parts;
    std::vector<std::string> fstypes;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{part("/vfat", "vfat", 4 * kGB), part("/ext4", "ext4", 8 * kGB)}, types, "/ext4"},
      {{part("/ext4", "ext4", 8 * kGB), part("/vfat", "vfat", 4 * kGB)}, types, "/ext4"},
      {{part("/a", "vfat", 4 * kGB), part("/b", "ext4", 4 * kGB)}, types, "/a"},
      {{part("/big", "tmpfs", 64 * kGB), part("/usb", "vfat", kGB)}, types, "/usb"},
      {{part("/usb", "VFAT", 4 * kGB)}, types, std::nullopt},
      {{part("/usb", "vfat", 4 * kGB)}, {}, std::nullopt},
      {{}, types, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(stor::ChoosePartition(cases[i].parts, cases[i].fstypes), cases[i].want) << i;
  }
}

class StorInit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kFastClock);
    char tmpl[] = "/tmp/es-stor-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StorInit, FixedPartitionIsTakenUnchangedAndCreated) {
  config::StorConfig cfg;
  cfg.Partition = dir_ + "/not/yet/there";
  cfg.Fstypes = {"ext4"};
  int searches = 0;
  // With a fixed partition the search must not run at all, even though Fstypes is set as well; the
  // counter staying at 0 proves it.
  base::Error err = stor::InitWith(cfg, [&] {
    ++searches;
    return base::Result<std::vector<osys::PartitionInfo>>(base::Error("unused"));
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(searches, 0);
  EXPECT_EQ(stor::StoragePartition(), dir_ + "/not/yet/there");
  // Dirname was left unset, so the default directory name is used.
  EXPECT_EQ(stor::StorageDir(), dir_ + "/not/yet/there/.vorlat");
  EXPECT_TRUE(fs::is_directory(stor::StorageDir()));

  auto usage = stor::GetStorUsage();
  ASSERT_TRUE(usage.ok()) << usage.err.text();
  EXPECT_GT(usage.value.Total, 0u);
  EXPECT_LE(usage.value.Available, usage.value.Total);

  // The configured path is joined as plain text, so its trailing slash survives and gives a double
  // slash, which the file system treats as one. A null search is acceptable here because the fixed
  // partition makes it unnecessary.
  cfg.Partition = dir_ + "/";
  cfg.Dirname = "store";
  ASSERT_FALSE(stor::InitWith(cfg, nullptr));
  EXPECT_EQ(stor::StorageDir(), dir_ + "//store");
}

TEST_F(StorInit, NothingConfigured) {
  // With neither a partition nor file system types there is nothing to wait for, so the call must
  // return an error at once instead of looping.
  base::Error err = stor::InitWith(config::StorConfig{}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "Not set stor config");
}

TEST_F(StorInit, WaitsUntilAPartitionQualifies) {
  config::StorConfig cfg;
  cfg.Fstypes = {"ext4"};
  cfg.Dirname = "d";
  int searches = 0;
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  // The script goes through a failed search, a partition of an unlisted type and finally a match.
  // The first two are handled alike: each prints the waiting line and leads to another try, so a
  // read error does not end initialisation.
  base::Error err = stor::InitWith(cfg, [&]() -> base::Result<std::vector<osys::PartitionInfo>> {
    ++searches;
    if (searches == 1) return base::Error("open /proc/self/mounts: gone");
    if (searches == 2) return std::vector<osys::PartitionInfo>{part(dir_ + "/x", "vfat", kGB)};
    return std::vector<osys::PartitionInfo>{part(dir_ + "/x", "vfat", kGB),
                                            part(dir_ + "/disk", "ext4", kGB)};
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  // The capture ends before the assertions, so an early return from one of them does not leave
  // standard output redirected.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(searches, 3);
  // No check_interval: one second (1 ms under the test divisor) between searches, not a spin.
  EXPECT_GE(waited, std::chrono::milliseconds(2));
  // The whole output must be exactly two such lines. They show the configured one second, not the
  // shortened pause.
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(
          R"((\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] Not find partition, and wait 1s\n){2})")))
      << out;
  EXPECT_EQ(stor::StorageDir(), dir_ + "/disk/d");
  EXPECT_TRUE(fs::is_directory(dir_ + "/disk/d"));
}

// Values below 1 are raised to 1 and values above the maximum are lowered to it, while both limits
// themselves pass unchanged. For example -5 gives 1 and 30 stays 30.
TEST(CheckInterval, AtLeastOneSecondAndNeverOverflowing) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 1},
      {-5, 1},
      {INT64_MIN, 1},
      {1, 1},
      {30, 30},
      {base::kMaxWaitSeconds, base::kMaxWaitSeconds},
      {INT64_MAX, base::kMaxWaitSeconds},
  };
  for (auto [configured, want] : cases) {
    EXPECT_EQ(stor::EffectiveCheckInterval(configured), want) << configured;
  }
}

TEST_F(StorInit, PauseBetweenSearchesFollowsCheckInterval) {
  config::StorConfig cfg;
  cfg.Fstypes = {"ext4"};
  cfg.CheckInterval = 20;  // 20 ms under the test divisor
  int searches = 0;
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(stor::InitWith(cfg, [&]() -> base::Result<std::vector<osys::PartitionInfo>> {
    // The first two searches succeed with an empty list, which also counts as nothing found. Two
    // pauses of 20 ms give the 40 ms lower bound checked below.
    if (++searches < 3) return std::vector<osys::PartitionInfo>{};
    return std::vector<osys::PartitionInfo>{part(dir_, "ext4", kGB)};
  }));
  const auto waited = std::chrono::steady_clock::now() - start;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(waited, std::chrono::milliseconds(40));
  EXPECT_NE(out.find("] Not find partition, and wait 20s\n"), std::string::npos) << out;
}

TEST_F(StorInit, DirectoryThatCannotBeMade) {
  // A regular file in the partition's place makes creating a directory beneath it fail even for
  // root, which a permission-based setup would not.
  std::ofstream(dir_ + "/file") << "x";
  config::StorConfig cfg;
  cfg.Partition = dir_ + "/file";
  base::Error err = stor::InitWith(cfg, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(dir_ + "/file/.vorlat"), std::string::npos) << err.text();
  // Set before the directory is made, so they hold their values even now.
  EXPECT_EQ(stor::StoragePartition(), dir_ + "/file");
  EXPECT_EQ(stor::StorageDir(), dir_ + "/file/.vorlat");

  cfg.Partition = dir_ + "/missing-partition";
  fs::create_directories(cfg.Partition);
  ASSERT_FALSE(stor::InitWith(cfg, nullptr));
  // Initialisation succeeded, but the partition disappears afterwards. The usage query must then
  // report an error and leave both numbers at zero.
  fs::remove_all(cfg.Partition);
  auto usage = stor::GetStorUsage();
  ASSERT_FALSE(usage.ok());
  EXPECT_EQ(usage.value.Total, 0u);
  EXPECT_EQ(usage.value.Available, 0u);
}

}  // namespace

/*
 * Checks the readers for mounted partitions, file system usage and memory figures. Tests with
 * made-up input write a table into a fresh temporary directory and pass its path to the functions
 * ending in From, so exact values can be expected. Tests on the running system check mostly
 * relations between figures, as the numbers differ from machine to machine. Failing input is
 * covered too, and has to come back as an error result.
 */
#include "osys/osys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/es-osys-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(TempDir, MountTableInOrderWithEscapesAndUnreadableLeftOut) {
  fs::create_directories(dir_ + "/usb disk");
  fs::create_directories(dir_ + "/sd");
  // Mount tables write a space as the octal escape \040, since plain spaces separate the fields.
  // The directory "gone" is never created, so its line is dropped, and so is the blank one: of
  // four entries, three remain in table order.
  std::string table = file("mounts", "/dev/sda1 " + dir_ +
                                         "/usb\\040disk vfat rw,noatime,uid=0 0 0\n"
                                         "/dev/sdb1 " +
                                         dir_ +
                                         "/gone ext4 rw 0 0\n"
                                         "\n"
                                         "proc /proc proc rw,nosuid 0 0\n"
                                         "/dev/mmc " +
                                         dir_ + "/sd ext4 ro 0 0\n");
  auto parts = osys::GetPartitionsFrom(table);
  ASSERT_TRUE(parts.ok()) << parts.err.text();
  ASSERT_EQ(parts.value.size(), 3u);
  EXPECT_EQ(parts.value[0].Device, "/dev/sda1");
  EXPECT_EQ(parts.value[0].Mountpoint, dir_ + "/usb disk");
  EXPECT_EQ(parts.value[0].Fstype, "vfat");
  EXPECT_EQ(parts.value[0].Opts, (std::vector<std::string>{"rw", "noatime", "uid=0"}));
  // Nothing is really mounted there; the figures are those of the file system that holds the
  // temporary directory.
  EXPECT_GT(parts.value[0].Usage.Total, 0u);
  EXPECT_EQ(parts.value[1].Fstype, "proc");
  EXPECT_EQ(parts.value[2].Mountpoint, dir_ + "/sd");

  EXPECT_FALSE(osys::GetPartitionsFrom(dir_ + "/no-such-table").ok());
}

TEST(Partitions, RealMountTableHasPseudoFileSystems) {
  auto parts = osys::GetPartitions();
  ASSERT_TRUE(parts.ok()) << parts.err.text();
  bool proc = false;
  for (const auto& p : parts.value) proc = proc || p.Fstype == "proc";
  EXPECT_TRUE(proc);
}

TEST(PartitionUsage, FiguresAgreeAndErrorsComeBack) {
  auto u = osys::GetPartitionUsage("/");
  ASSERT_TRUE(u.ok()) << u.err.text();
  EXPECT_GT(u.value.Total, 0u);
  // The sum need not equal Total, as a file system can reserve blocks for root. Up to a tenth
  // above Total is accepted.
  EXPECT_LE(u.value.Used + u.value.Available, u.value.Total + u.value.Total / 10);
  // The base is Used plus Available, not Total. With Total 100, Used 60 and Available 35 the
  // result is 60 / 95, about 63.2, and not 60.
  const double want = static_cast<double>(u.value.Used) /
                      static_cast<double>(u.value.Used + u.value.Available) * 100;
  EXPECT_DOUBLE_EQ(u.value.UsedPercent, want);

  // proc has no blocks at all: the percentage is 0, not a division by zero.
  auto proc = osys::GetPartitionUsage("/proc");
  ASSERT_TRUE(proc.ok());
  EXPECT_EQ(proc.value.UsedPercent, 0);

  auto missing = osys::GetPartitionUsage("/no/such/path");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err.text(), "statvfs /no/such/path: No such file or directory");
}

TEST_F(TempDir, MemInfoFormulas) {
  auto m = osys::GetMemInfoFrom(file("meminfo",
                                     "MemTotal:       1000 kB\n"
                                     "MemFree:         100 kB\n"
                                     "MemAvailable:    600 kB\n"
                                     "Buffers:          50 kB\n"
                                     "Cached:          200 kB\n"
                                     "SReclaimable:     50 kB\n"
                                     "HugePages_Total:   0\n"));
  ASSERT_TRUE(m.ok()) << m.err.text();
  EXPECT_EQ(m.value.Total, 1000u * 1024);
  EXPECT_EQ(m.value.Free, 100u * 1024);
  EXPECT_EQ(m.value.Available, 600u * 1024);
  // Page cache and reclaimable slab count together as 200 + 50 = 250, which leaves 600 kB in use.
  EXPECT_EQ(m.value.Used, (1000u - 100 - 50 - 250) * 1024);
  // This is Used over Total, 600 / 1000. Worked out from MemAvailable it would be 40.
  EXPECT_DOUBLE_EQ(m.value.UsedPercent, 60.0);

  // Without MemAvailable the estimate is free plus buffers plus reclaimable cache.
  auto old =
      osys::GetMemInfoFrom(file("old", "MemTotal: 1000 kB\nMemFree: 100 kB\nCached: 300 kB\n"));
  ASSERT_TRUE(old.ok());
  // 100 free plus 300 cached; the Buffers and SReclaimable lines are absent and count as 0.
  EXPECT_EQ(old.value.Available, 400u * 1024);

  // A value that is no number, a table without MemTotal and a missing file each have to fail
  // instead of giving zeros.
  EXPECT_FALSE(osys::GetMemInfoFrom(file("bad", "MemTotal: lots\n")).ok());
  EXPECT_FALSE(osys::GetMemInfoFrom(file("short", "Buffers: 1 kB\n")).ok());
  EXPECT_FALSE(osys::GetMemInfoFrom(dir_ + "/missing").ok());

  auto real = osys::GetMemInfo();
  ASSERT_TRUE(real.ok()) << real.err.text();
  EXPECT_GT(real.value.Total, real.value.Used);
}

}  // namespace

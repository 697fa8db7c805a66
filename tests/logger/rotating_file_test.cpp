/*
 * Exercises the rotating log file on a real temporary directory: rotation by size, backup names,
 * pruning by count and age, file modes and recovery after an error. The fixture makes a new
 * directory per test and supplies a clock that can be injected, which makes stamps distinct
 * without waiting. Tests write through RotatingFile and then inspect the directory with slurp,
 * modeOf and filesIn.
 */
#include "logger/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps only the permission bits. If stat fails, the zeroed struct gives mode 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // The umask is fixed because the tests compare exact modes: a directory made with 0777 comes out
  // as 0755.
  void SetUp() override {
    ::umask(022);
    char tmpl[] = "/tmp/es-rotate-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A clock that moves one second per reading, so every rotation gets its own stamp.
  logger::RotatingFile::Clock ticking() {
    // The closure changes tick_ through this, so the clock must not be read after the fixture is
    // gone.
    return [this] {
      tick_ += std::chrono::seconds(1);
      return tick_;
    };
  }

  std::vector<std::string> filesIn(const std::string& d) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets tests address names by index.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  Clock::time_point tick_ = Clock::now();
};

TEST_F(RotatingFileTest, KeepsNewestBackupsAndNeverSplitsALine) {
  const std::string logdir = dir_ + "/logs/deeper";
  // The limits are 100 bytes per file, 2 backups and 30 days.
  logger::RotatingFile f({logdir + "/node.log", 100, 2, 30, ticking()});
  std::string all;
  for (int i = 0; i < 40; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(i % 7 * 3, 'x') + "\n";
    ASSERT_FALSE(f.Write(line)) << i;
    all += line;
  }
  std::vector<std::string> names = filesIn(logdir);
  // Two backups plus the live file.
  ASSERT_EQ(names.size(), 3u);
  const std::regex backup(R"(node-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)");
  EXPECT_TRUE(std::regex_match(names[0], backup)) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], backup)) << names[1];
  // The live file sorts last because '-' comes before '.' in ASCII.
  EXPECT_EQ(names[2], "node.log");

  // Backups sort by their stamps; together with the live file they are the tail of the log,
  // each file whole lines and within the limit.
  std::string kept;
  for (const auto& n : names) {
    std::string body = slurp(logdir + "/" + n);
    EXPECT_LE(body.size(), 100u) << n;
    EXPECT_EQ(body.back(), '\n') << n;
    kept += body;
  }
  ASSERT_LE(kept.size(), all.size());
  // Joined in name order, the files must equal the end of what was written, so a lost, repeated or
  // reordered line would fail here.
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
  EXPECT_EQ(kept.rfind("line ", 0), 0u) << "the oldest kept file starts with a whole line";

  EXPECT_EQ(modeOf(logdir + "/node.log"), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/logs"), 0755u);
  EXPECT_EQ(modeOf(logdir), 0755u);
}

TEST_F(RotatingFileTest, BackupNames) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 3;
  tm.tm_min = 19;
  tm.tm_sec = 57;
  // A negative value lets mktime work out whether daylight saving applies, so the local hour stays
  // 3.
  tm.tm_isdst = -1;
  // time_t has whole seconds; the 7 ms added here must appear padded as .007.
  auto when = Clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(7);
  using logger::RotatingFile;
  // The stamp goes before the last dot. A name that is only ".log" therefore starts with the
  // hyphen, "a.b.txt" keeps "a.b" together, and a name without a dot gets the stamp at its end.
  EXPECT_EQ(RotatingFile::BackupName("/d/.log", when), "/d/-2026-12-15T03-19-57.007.log");
  EXPECT_EQ(RotatingFile::BackupName("/d/node.log", when), "/d/node-2026-12-15T03-19-57.007.log");
  EXPECT_EQ(RotatingFile::BackupName("/d/a.b.txt", when), "/d/a.b-2026-12-15T03-19-57.007.txt");
  EXPECT_EQ(RotatingFile::BackupName("/d/plain", when), "/d/plain-2026-12-15T03-19-57.007");
}

TEST_F(RotatingFileTest, DefaultNameRotatesToHyphenStamp) {
  logger::RotatingFile f({dir_ + "/.log", 10, 5, 30, ticking()});
  ASSERT_FALSE(f.Write("aaaaaaaa\n"));
  // Both lines are 9 bytes, and 9 + 9 exceeds the limit of 10, so this write rotates first.
  ASSERT_FALSE(f.Write("bbbbbbbb\n"));
  std::vector<std::string> names = filesIn(dir_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(names[0], std::regex(R"(-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)")))
      << names[0];
  EXPECT_EQ(slurp(dir_ + "/" + names[0]), "aaaaaaaa\n");
  EXPECT_EQ(slurp(dir_ + "/.log"), "bbbbbbbb\n");
}

TEST_F(RotatingFileTest, OverlongLineIsRefused) {
  logger::RotatingFile f({dir_ + "/x.log", 10, 1, 30, ticking()});
  base::Error err = f.Write(std::string(11, 'z'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "write length 11 exceeds maximum file size 10");
  // The refusal comes before a file is created. The write below has exactly the limit, 10 bytes,
  // and is accepted.
  EXPECT_FALSE(fs::exists(dir_ + "/x.log"));
  EXPECT_FALSE(f.Write(std::string(10, 'z')));
}

TEST_F(RotatingFileTest, ExistingFileIsAppendedOrRotatedKeepingItsMode) {
  const std::string path = dir_ + "/x.log";
  std::ofstream(path) << "old\n";
  ::chmod(path.c_str(), 0640);
  {
    logger::RotatingFile f({path, 10, 1, 30, ticking()});
    // 4 + 4 = 8 bytes fit into 10, so the existing file is extended.
    ASSERT_FALSE(f.Write("new\n"));
  }
  EXPECT_EQ(slurp(path), "old\nnew\n");
  {
    logger::RotatingFile f({path, 10, 1, 30, ticking()});
    ASSERT_FALSE(f.Write("third\n"));  // 8 + 6 > 10: set aside at first open
  }
  EXPECT_EQ(slurp(path), "third\n");
  // The file created by the rotation takes over the 0640 of the one set aside.
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(filesIn(dir_).size(), 2u);
}

TEST_F(RotatingFileTest, OldBackupsArePrunedByAgeAndStrangersKept) {
  // One fixed time serves both the stamps and the file's clock, so the ages are exact: 40 and 31
  // days are past the limit of 30, and 29 is not.
  const auto now = Clock::now();
  auto stamp = [&](std::chrono::hours ago) {
    return fs::path(logger::RotatingFile::BackupName(dir_ + "/n.log", now - ago))
        .filename()
        .string();
  };
  const std::string old1 = stamp(std::chrono::hours(24 * 40));
  const std::string old2 = stamp(std::chrono::hours(24 * 31));
  const std::string recent = stamp(std::chrono::hours(24 * 29));
  // "n-garbage.log" has the prefix and extension of a backup but no valid stamp, so it must
  // survive.
  for (const auto& n :
       {old1, old2, recent, std::string("n-garbage.log"), std::string("other.txt")}) {
    std::ofstream(dir_ + "/" + n) << "x\n";
  }
  logger::RotatingFile f({dir_ + "/n.log", 1000, 10, 30, [now] { return now; }});
  // Pruning must be finished when this first write returns, since the directory is listed straight
  // away.
  ASSERT_FALSE(f.Write("hello\n"));
  std::vector<std::string> names = filesIn(dir_);
  std::vector<std::string> want = {"n-garbage.log", recent, "n.log", "other.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST_F(RotatingFileTest, UnwritableDirectoryIsReportedAndRetried) {
  std::ofstream(dir_ + "/blocker") << "a file where the directory should be";
  logger::RotatingFile f({dir_ + "/blocker/sub/n.log", 100, 1, 30, ticking()});
  base::Error err = f.Write("one\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "error getting log file info: stat " + dir_ + "/blocker/sub/n.log: Not a directory");
  // The same object is used again: once the blocker is gone, the next write creates the missing
  // directories and opens the file.
  fs::remove(dir_ + "/blocker");
  EXPECT_FALSE(f.Write("two\n"));
  EXPECT_EQ(slurp(dir_ + "/blocker/sub/n.log"), "two\n");
}

}  // namespace

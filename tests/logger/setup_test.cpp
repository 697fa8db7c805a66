/*
 * Checks that Init connects the logger to a file, an optional copy on standard output and a level,
 * given a config and a storage directory. Tests call Init, log a few lines, then compare the file
 * with the captured streams. Init changes global logger state, so the fixture resets the level
 * around each test and detaches the writer at the end.
 */
#include "logger/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "logger/logger.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoggerSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetLevel(logger::Level::Info);
    char tmpl[] = "/tmp/es-logsetup-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // The writer is replaced before the directory is removed, so later log calls do not go to a
    // deleted path.
    logger::SetWriter([](std::string_view) { return base::Error(); });
    logger::SetLevel(logger::Level::Info);
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(LoggerSetup, DefaultsPutTheLogInTheStorageDirectory) {
  logger::Init(config::LoggerConfig{}, dir_);
  logger::Warn("Start...");
  logger::Info("the process will become active");
  logger::Debug("not at info");
  const std::string log = slurp(dir_ + "/.log");
  // The pattern must match the whole file, so a debug line or any other extra output would fail
  // the test.
  EXPECT_TRUE(std::regex_match(
      log,
      std::regex(R"(time="\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}" level=warning msg=Start\.\.\.
time="[^"]+" level=info msg="the process will become active"
)"))) << log;
}

TEST_F(LoggerSetup, LevelWordsAndStdoutCopy) {
  config::LoggerConfig cfg;
  cfg.Dir = dir_ + "/logs";
  cfg.Name = "node.log";
  cfg.Level = "warning";  // not one of the accepted words: stays at info
  cfg.StdoutEnabled = true;
  testing::internal::CaptureStdout();
  // With Dir set in the config, the storage directory is not used, so a dummy path will do.
  logger::Init(cfg, "/unused");
  logger::Info("kept {}", 1);
  std::string out = testing::internal::GetCapturedStdout();
  // The copy must be identical to the file, timestamp included.
  EXPECT_EQ(slurp(dir_ + "/logs/node.log"), out);
  EXPECT_NE(out.find("level=info msg=\"kept 1\"\n"), std::string::npos) << out;

  cfg.Level = "error";
  cfg.StdoutEnabled = false;
  testing::internal::CaptureStdout();
  // A second Init in the same process replaces both the level and the stdout setting.
  logger::Init(cfg, "/unused");
  logger::Warn("dropped");
  logger::Error("written");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string log = slurp(dir_ + "/logs/node.log");
  EXPECT_EQ(log.find("dropped"), std::string::npos);
  EXPECT_NE(log.find("level=error msg=written\n"), std::string::npos);
}

TEST_F(LoggerSetup, FailedWriteGoesToStderrAndSkipsTheCopy) {
  // A regular file stands where a directory is needed, so opening the log fails.
  std::ofstream(dir_ + "/blocker") << "x";
  config::LoggerConfig cfg;
  cfg.Dir = dir_ + "/blocker/sub";
  cfg.StdoutEnabled = true;
  logger::Init(cfg, dir_);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logger::Warn("lost");
  std::string err = testing::internal::GetCapturedStderr();
  // A line that could not be stored is not copied to standard output, although the copy is
  // enabled.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(err.find("Failed to write to log, error getting log file info: stat "),
            std::string::npos)
      << err;
}

}  // namespace

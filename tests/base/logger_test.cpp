/*
 * Checks the text of a log line, the level filter in front of the writer, and logging that goes on
 * during process exit. The level and the writer are shared by the whole process, so tests that
 * change them affect later ones; the exit test therefore installs its writer in a forked child.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>

namespace {

TEST(LoggerLine, LayoutAndQuoting) {
  struct Case {
    logger::Level level;
    std::string msg;
    std::string tail;
  };
  // An empty message drops the msg field altogether. Non-ASCII text is quoted but kept readable,
  // while control and invalid bytes become \x escapes.
  const Case cases[] = {
      {logger::Level::Warning, "Start...", " level=warning msg=Start...\n"},
      {logger::Level::Info, "the process will become active",
       " level=info msg=\"the process will become active\"\n"},
      {logger::Level::Error, "", " level=error\n"},
      {logger::Level::Debug, "a\"b\\c\nd\te", " level=debug msg=\"a\\\"b\\\\c\\nd\\te\"\n"},
      {logger::Level::Info, std::string("x\x01y\xff", 4), " level=info msg=\"x\\x01y\\xff\"\n"},
      {logger::Level::Info, "网关", " level=info msg=\"网关\"\n"},
      {logger::Level::Trace, "a-b.c/d@e^f_g+h", " level=trace msg=a-b.c/d@e^f_g+h\n"},
  };
  for (const auto& c : cases) {
    // The timestamp is in milliseconds, so its last three digits give the .123 matched below; the
    // date is checked by shape alone.
    std::string line = logger::FormatLine(1765768797123, c.level, c.msg);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        line, m, std::regex(R"(^time="\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.123")")))
        << line;
    EXPECT_EQ(line.substr(m.length()), c.tail);
  }
}

TEST(LoggerLevel, OnlyTheSevenWordsChangeIt) {
  logger::SetLevel(logger::Level::Info);
  // The word printed in log lines is not accepted as a setting; the setting is "warn".
  logger::SetLoggerLevel("warning");
  EXPECT_EQ(logger::GetLevel(), logger::Level::Info);
  logger::SetLoggerLevel("warn");
  EXPECT_EQ(logger::GetLevel(), logger::Level::Warning);
  std::string got;
  logger::SetWriter([&](std::string_view l) {
    got += l;
    return base::Error();
  });
  logger::Info("hidden");
  logger::Warn("shown {}", 1);
  EXPECT_EQ(got.find("hidden"), std::string::npos);
  EXPECT_NE(got.find("msg=\"shown 1\""), std::string::npos);
  logger::SetLevel(logger::Level::Info);
}

// Detached tasks keep logging while the process exits and runs its static destructors: the
// logger must still be there for them.
TEST(LoggerExit, DetachedTasksLoggingDuringExitDoNotCrashIt) {
  for (int round = 0; round < 20; ++round) {
    // A crash during exit would kill the test program itself, so each round runs in its own child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto lines = std::make_shared<std::atomic<long>>(0);
      logger::SetWriter([lines](std::string_view) {
        ++*lines;
        return base::Error();
      });
      for (int i = 0; i < 4; ++i)
        std::thread([] {
          for (;;) logger::Warn("{}", "still here");
        }).detach();
      while (lines->load() < 1000) std::this_thread::yield();
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails WIFEXITED.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": status " << status;
  }
}

}  // namespace

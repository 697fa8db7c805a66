/*
 * Checks the logger's line format, its level filter and its behaviour while a process ends. The
 * format cases call FormatLine directly, and the level test collects output through a writer of
 * its own. The exit tests fork, because the calls under test end the process; the parent then
 * judges the child by its wait status and, for fatal and panic lines, by what arrived on two
 * pipes. Level and writer are global to the logger, so a test sets what it depends on first.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <regex>
#include <thread>

namespace {

// A table of messages with the exact text expected after the timestamp. Plain words stay bare, an
// empty message drops the msg field, and spaces, quotes, control bytes or non-ASCII text bring
// quotes.
TEST(LoggerLine, LayoutAndQuoting) {
  struct Case {
    logger::Level level;
    std::string msg;
    std::string tail;
  };
  const Case cases[] = {
      {logger::Level::Warning, "Start...", " level=warning msg=Start...\n"},
      {logger::Level::Info, "the process will become active",
       " level=info msg=\"the process will become active\"\n"},
      {logger::Level::Error, "", " level=error\n"},
      {logger::Level::Debug, "a\"b\\c\nd\te", " level=debug msg=\"a\\\"b\\\\c\\nd\\te\"\n"},
      {logger::Level::Info, std::string("x\x01y\xff", 4), " level=info msg=\"x\\x01y\\xff\"\n"},
      {logger::Level::Info, "网关", " level=info msg=\"网关\"\n"},
      {logger::Level::Trace, "a-b.c/d@e^f_g+h", " level=trace msg=a-b.c/d@e^f_g+h\n"},
      // Non-printable characters beyond ASCII are escaped as well: C1 controls (NEL ends a line
      // for some readers), the Unicode line and paragraph separators, direction overrides.
      {logger::Level::Info, "a\u0085b", " level=info msg=\"a\\u0085b\"\n"},
      {logger::Level::Info, "x\u2028y\u2029z", " level=info msg=\"x\\u2028y\\u2029z\"\n"},
      {logger::Level::Info, "\u202eabc", " level=info msg=\"\\u202eabc\"\n"},
      {logger::Level::Info, "\ufeff\U000e0041", " level=info msg=\"\\ufeff\\U000e0041\"\n"},
      {logger::Level::Info, "é😀", " level=info msg=\"é😀\"\n"},
  };
  for (const auto& c : cases) {
    // The time is in milliseconds and ends in 123, which is why the pattern below fixes the
    // fraction as .123. It leaves the date and the clock time open.
    std::string line = logger::FormatLine(1765768797123, c.level, c.msg);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        line, m, std::regex(R"(^time="\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.123")")))
        << line;
    // What follows the matched timestamp is compared byte for byte, newline included.
    EXPECT_EQ(line.substr(m.length()), c.tail);
  }
}

TEST(LoggerLevel, OnlyTheSevenWordsChangeIt) {
  logger::SetLevel(logger::Level::Info);
  // "warning" is the word printed in log lines, yet it is not accepted as a setting: the level
  // stays at info. The accepted word is "warn".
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
  // Restores the shared level for tests that run later in the same process.
  logger::SetLevel(logger::Level::Info);
}

// Detached tasks keep logging while the process exits and runs its static destructors: the
// logger must still be there for them.
TEST(LoggerExit, DetachedTasksLoggingDuringExitDoNotCrashIt) {
  // The crash looked for depends on thread timing, so one round would prove little; twenty give it
  // more chances to show.
  for (int round = 0; round < 20; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The writer's copy of the pointer keeps the counter alive for threads that are still
      // logging during exit.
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
      // std::exit runs static destructors, which is the phase under test; _exit would skip them.
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A crash in a thread would show as a signal instead of a normal exit with status 0.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": status " << status;
  }
}

// A fatal line ends the process with status 1 at every level, also while other threads run
// and use static objects; a panic line aborts. A line the level leaves out of the log goes to
// standard error, so the ending is never silent.
TEST(LoggerExit, FatalEndsWithStatusOneAtEveryLevel) {
  // For a normal exit, code is the exit status; otherwise it is the signal number. in_log tells
  // which of the two pipes must carry the line.
  struct Case {
    const char* level;
    logger::Level call;
    bool exited;
    int code;
    bool in_log;
  };
  // In the third case the level is panic and the call is Fatal: the line is below the threshold,
  // so it is expected on standard error, but the status is still 1.
  const Case cases[] = {
      {"info", logger::Level::Fatal, true, 1, true},
      {"fatal", logger::Level::Fatal, true, 1, true},
      {"panic", logger::Level::Fatal, true, 1, false},
      {"panic", logger::Level::Panic, false, SIGABRT, true},
      {"info", logger::Level::Panic, false, SIGABRT, true},
  };
  for (const auto& c : cases) {
    // Separate pipes for standard error and for the log show where the line went.
    int err_pipe[2];
    int log_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    ASSERT_EQ(pipe(log_pipe), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(err_pipe[1], STDERR_FILENO);
      int log_fd = log_pipe[1];
      logger::SetWriter([log_fd](std::string_view l) {
        (void)!::write(log_fd, l.data(), l.size());
        return base::Error();
      });
      logger::SetLoggerLevel(c.level);
      // Threads that keep using a static object while the process ends.
      static std::string shared = "busy";
      for (int i = 0; i < 2; ++i)
        std::thread([] {
          for (;;) {
            std::string copy = shared;
            std::this_thread::yield();
          }
        }).detach();
      if (c.call == logger::Level::Fatal)
        logger::Fatal("ListenAndServe: {}", "bind: address already in use");
      else
        logger::Panic("broken {}", 1);
      // If Fatal or Panic returned, status 0 would match none of the cases and the test would
      // fail.
      _exit(0);  // never reached
    }
    // The parent must close its own write ends, or the reads in drain would never see end of file.
    close(err_pipe[1]);
    close(log_pipe[1]);
    int status = 0;
    // Waiting before draining works because the child writes little enough to fit in the pipe
    // buffers; larger output would block it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    auto drain = [](int fd) {
      std::string out;
      char buf[512];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      close(fd);
      return out;
    };
    const std::string err = drain(err_pipe[0]);
    const std::string log = drain(log_pipe[0]);
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(status)) << c.level << " status " << status;
      EXPECT_EQ(WEXITSTATUS(status), c.code) << c.level;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.level << " status " << status;
      EXPECT_EQ(WTERMSIG(status), c.code) << c.level;
    }
    const std::string& where = c.in_log ? log : err;
    const std::string& other = c.in_log ? err : log;
    EXPECT_NE(where.find(c.call == logger::Level::Fatal ? "level=fatal" : "level=panic"),
              std::string::npos)
        << c.level << ": log [" << log << "] stderr [" << err << "]";
    // The line must appear in one place only, so the other pipe may not hold a level field.
    EXPECT_EQ(other.find("level="), std::string::npos) << c.level;
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <regex>

#include "logger/logger.h"

namespace {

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
  };
  for (const auto& c : cases) {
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

}  // namespace

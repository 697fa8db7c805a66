#include <gtest/gtest.h>

#include "base/quote.h"

namespace {

TEST(Quote, GoStyle) {
  EXPECT_EQ(base::Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(base::Quote(std::string("\x01\xff", 2)), R"("\x01\xff")");
  EXPECT_EQ(base::Quote("é"), "\"é\"");
  EXPECT_EQ(base::QuoteAscii("é"), R"("\u00e9")");
  EXPECT_EQ(base::QuoteAscii("\xf0\x9f\x98\x80"), R"("\U0001f600")");
}

}  // namespace

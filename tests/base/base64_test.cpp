#include "base/base64.h"

#include <gtest/gtest.h>

namespace {

// RFC 4648, section 10, and bytes that use the two last letters of the alphabet.
TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::Base64Encode(in), want) << want;
}

}  // namespace

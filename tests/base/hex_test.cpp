/*
 * Pins down hex encoding and strict decoding with small inputs, including empty ones.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace {

TEST(Hex, EncodesEveryByteWithTheChosenCaseAndSeparator) {
  const std::vector<uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(base::HexEncode(bytes), "000fa0ff");
  EXPECT_EQ(base::HexEncode(bytes, base::HexCase::Upper, ':'), "00:0F:A0:FF");
  EXPECT_EQ(base::HexEncode(std::span<const uint8_t>{}), "");
  // The length is given explicitly, and 0x80 checks that a char with its top bit set is not
  // sign-extended.
  EXPECT_EQ(base::HexEncode(std::string_view("\x01\x80", 2)), "0180");
}

// Empty text decodes to an empty vector, which differs from the nullopt given for an odd length or
// a non-digit.
TEST(Hex, DecodesOnlyEvenRunsOfDigits) {
  struct Case {
    const char* text;
    std::optional<std::vector<uint8_t>> want;
  } cases[] = {
      {"", std::vector<uint8_t>{}}, {"00fFa0", std::vector<uint8_t>{0x00, 0xff, 0xa0}},
      {"abc", std::nullopt},        {"zz", std::nullopt},
      {"0g", std::nullopt},         {" 00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::HexDecode(c.text), c.want) << c.text;
}

}  // namespace

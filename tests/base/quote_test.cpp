/*
 * Checks Go-style quoting of strings and the conversion of seconds to milliseconds, which clamps
 * at both ends.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <climits>

#include "base/timescale.h"

namespace {

TEST(Quote, GoStyle) {
  EXPECT_EQ(base::Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(base::Quote(std::string("\x01\xff", 2)), R"("\x01\xff")");
  EXPECT_EQ(base::Quote("é"), "\"é\"");
  EXPECT_EQ(base::QuoteAscii("é"), R"("\u00e9")");
  EXPECT_EQ(base::QuoteAscii("\xf0\x9f\x98\x80"), R"("\U0001f600")");
}

TEST(Quote, NonPrintableRunesAreEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"\u0085", R"("\u0085")"}, {"\u00a0", R"("\u00a0")"}, {"\u2028", R"("\u2028")"},
      {"\u200b", R"("\u200b")"}, {"\ue000", R"("\ue000")"}, {"\U000e0041", R"("\U000e0041")"},
      {"\ufdd0", R"("\ufdd0")"}, {"网", "\"网\""},          {"😀", "\"😀\""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(base::Quote(in), want) << want;
}

TEST(SecondsToMillis, SaturatesInsteadOfOverflowing) {
  using std::chrono::milliseconds;
  // Negative input gives 0. LLONG_MAX / 1000 + 1 is the first count whose product with 1000 no
  // longer fits a long long, so it shows that the clamp comes before the multiplication.
  const std::pair<long long, milliseconds> cases[] = {
      {-1, milliseconds(0)},
      {0, milliseconds(0)},
      {1, milliseconds(1000)},
      {base::kMaxWaitSeconds, milliseconds(base::kMaxWaitSeconds * 1000)},
      {base::kMaxWaitSeconds + 1, milliseconds(base::kMaxWaitSeconds * 1000)},
      {LLONG_MAX / 1000 + 1, milliseconds(base::kMaxWaitSeconds * 1000)},
      {LLONG_MAX, milliseconds(base::kMaxWaitSeconds * 1000)},
  };
  for (auto [s, want] : cases) EXPECT_EQ(base::SecondsToMillis(s), want) << s;
  // A deadline that far away still fits the steady clock.
  auto deadline = std::chrono::steady_clock::now() + base::SecondsToMillis(LLONG_MAX);
  // A sum that wrapped would land in the past.
  EXPECT_GT(deadline, std::chrono::steady_clock::now());
}

}  // namespace

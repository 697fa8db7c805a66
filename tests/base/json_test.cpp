/*
 * Encodes values with base::JsonEncode and compares the exact text, covering string escaping,
 * number formats, empty containers and key order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(JsonEncode, TableOfCases) {
  struct Case {
    base::Json in;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\ nl\n tab\t", R"("quote\" back\\ nl\n tab\t")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {std::string("bad\xff"), R"("bad\ufffd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"家庭网关", "\"家庭网关\""},
      {UINT64_MAX, "18446744073709551615"},
      {-5, "-5"},
      {base::JsonArray(), "[]"},
      {base::JsonObject(), "{}"},
      {nullptr, "null"},
      {true, "true"},
      {1.5, "1.5"},
      {100.0, "100"},
      {0.0000001, "1e-7"},
      {1e21, "1e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::JsonEncode(c.in), c.want) << c.want;
}

TEST(JsonEncode, KeepsFieldOrderAndSortsMaps) {
  base::Json rec;
  rec["z"] = 1;
  rec["a"] = 2;
  std::map<std::string, int> m{{"b", 1}, {"a", 2}};
  rec["m"] = m;
  // An empty vector must still encode as [], not null.
  rec["list"] = base::JsonList(std::vector<int>{});
  EXPECT_EQ(base::JsonEncode(rec), R"({"z":1,"a":2,"m":{"a":2,"b":1},"list":[]})");
}

}  // namespace

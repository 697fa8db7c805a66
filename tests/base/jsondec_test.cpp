#include "base/jsondec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The zero defaults matter: a key missing from the text leaves them in place, and tests read them
// back.
struct Seg {
  uint64_t Id = 0;
  int64_t Delta = 0;
  std::string Name;
  bool On = false;
};
struct Holder {
  std::string Url;
  std::vector<Seg> Segs;
  std::vector<uint64_t> Ids;
  base::Json Any;
};

}  // namespace

// A specialization of a base template cannot be declared inside the unnamed namespace, so that
// namespace is closed here and reopened afterwards. Seg comes before Holder because Holder's table
// refers to a vector of Seg, and a specialization has to be declared before anything instantiates
// it.
template <>
struct base::JsonRecord<Seg> {
  static const JsonFields<Seg>& Fields() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // With omit_empty, name is left out of the output when it is empty, while a false on is still
    // written.
    static const JsonFields<Seg> f = {JsonField("id", &Seg::Id), JsonField("delta", &Seg::Delta),
                                      JsonField("name", &Seg::Name, {.omit_empty = true}),
                                      JsonField("on", &Seg::On)};
    return f;
  }
};
template <>
struct base::JsonRecord<Holder> {
  static const JsonFields<Holder>& Fields() {
    static const JsonFields<Holder> f = {
        JsonField("url", &Holder::Url), JsonField("segs", &Holder::Segs),
        JsonField("ids", &Holder::Ids), JsonField("any", &Holder::Any, {.omit_empty = true})};
    return f;
  }
};

namespace {

// A parse failure is recorded but does not stop the test, because EXPECT_TRUE is non-fatal; the
// caller then goes on with whatever value the result holds.
base::Json Parse(const std::string& text) {
  auto r = base::JsonParse(text);
  EXPECT_TRUE(r.ok()) << r.err.text();
  return r.value;
}

TEST(JsonStrictUint64, OpIsReadExactlyFromTheText) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t want;
  };
  // Only plain unsigned digits pass: 2.0, 2e0 and -0 are refused although their values are whole.
  // The key matches in any letter case, UINT64_MAX fits and one more does not. A missing key is no
  // error and leaves op at its starting 0.
  const Case cases[] = {
      {R"({"op":2})", true, 2},
      {R"({"OP":4})", true, 4},
      {R"({"Op":18446744073709551615})", true, UINT64_MAX},
      {R"({"op":2.0})", false, 0},
      {R"({"op":2e0})", false, 0},
      {R"({"op":-1})", false, 0},
      {R"({"op":-0})", false, 0},
      {R"({"op":"2"})", false, 0},
      {R"({"op":18446744073709551616})", false, 0},
      {R"({"op":true})", false, 0},
      {R"({"d":{}})", true, 0},
  };
  for (const auto& c : cases) {
    uint64_t op = 0;
    auto err = base::JsonStrictUint64(Parse(c.text), "op", "MsgStruct.op", op);
    EXPECT_EQ(!err, c.ok) << c.text << " " << err.text();
    if (c.ok) {
      EXPECT_EQ(op, c.want) << c.text;
    }
  }
  // The wording is pinned too: a bad number is quoted in the message, while a string is named by
  // its kind alone.
  uint64_t op = 0;
  EXPECT_EQ(base::JsonStrictUint64(Parse(R"({"op":-1})"), "op", "MsgStruct.op", op).text(),
            "json: cannot unmarshal number -1 into Go struct field MsgStruct.op of type uint64");
  EXPECT_EQ(base::JsonStrictUint64(Parse(R"({"op":"2"})"), "op", "MsgStruct.op", op).text(),
            "json: cannot unmarshal string into Go struct field MsgStruct.op of type uint64");
}

TEST(JsonParse, RejectsBrokenAndTooDeepTexts) {
  EXPECT_FALSE(base::JsonParse("{").ok());
  EXPECT_FALSE(base::JsonParse("nope").ok());
  // The depth limit lies somewhere between 100 and 5000 nested arrays; the deep text is well
  // formed, so nesting is the sole reason to refuse it.
  EXPECT_EQ(base::JsonParse(std::string(5000, '[') + std::string(5000, ']')).err.text(),
            "exceeded max depth");
  EXPECT_TRUE(base::JsonParse(std::string(100, '[') + std::string(100, ']')).ok());
}

// A caller's own depth bound: brackets inside strings do not count, and a text of a million `[`
// is refused by the scan, before the parser builds anything.
TEST(JsonParse, CallersDepthBound) {
  EXPECT_TRUE(base::JsonParse(R"({"a":{"b":[1]}})", 3).ok());
  EXPECT_EQ(base::JsonParse(R"({"a":{"b":[[1]]}})", 3).err.text(), "exceeded max depth");
  EXPECT_TRUE(base::JsonParse(R"({"a":"[[[[[[\"[[[["})", 1).ok());
  EXPECT_EQ(base::JsonParse(std::string(1000 * 1000, '['), 8).err.text(), "exceeded max depth");
}

// A surrogate escape without its other half stands for U+FFFD; the rest of the text, and the
// order it carries, survive. Escapes outside strings and escaped backslashes are left alone.
TEST(JsonParse, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":"x\ud800y"})", "x\xEF\xBF\xBDy"},
      {R"({"a":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"a":"\ud800\ud800"})", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"a":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"a":"\udc00\ud83d\ude00\ud83d"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {R"({"a":"\\ud800"})", "\\ud800"},
      {R"({"a":"\"\ud800"})", "\"\xEF\xBF\xBD"},
      {R"({"\ud800":"k"})", ""},
  };
  for (const auto& [text, want] : cases) {
    auto j = base::JsonParse(text);
    ASSERT_TRUE(j.ok()) << text << ": " << j.err.text();
    // An empty want marks the case where the lone surrogate sits in the key, so the key is checked
    // instead of the value.
    if (want.empty()) {
      EXPECT_EQ(j.value.begin().key(), "\xEF\xBF\xBD") << text;
    } else {
      EXPECT_EQ(j.value["a"].get<std::string>(), want) << text;
    }
  }
  // Three hex digits do not form an escape at all, so this stays a syntax error and is not
  // replaced.
  EXPECT_FALSE(base::JsonParse(R"({"a":"\ud80"})").ok());
}

TEST(JsonDecode, FillsRecordsByKey) {
  Holder h;
  auto err = base::JsonDecode(Parse(R"({"URL":"a","url":"exact","segs":[
      {"ID":9007199254740993,"delta":-3.9,"name":"x","On":true,"extra":1},
      {"id":7.8}],"ids":[3,1],"any":{"k":[1]},"unknown":"ignored"})"),
                              h);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(h.Url, "exact");  // an exact key wins over a case-insensitive one
  ASSERT_EQ(h.Segs.size(), 2u);
  EXPECT_EQ(h.Segs[0].Id, 9007199254740992ull);  // 2^53+1 passes through a double
  // Truncation goes toward zero: -3.9 gives -3, where rounding down would give -4.
  EXPECT_EQ(h.Segs[0].Delta, -3);
  EXPECT_EQ(h.Segs[0].Name, "x");
  EXPECT_TRUE(h.Segs[0].On);
  EXPECT_EQ(h.Segs[1].Id, 7u);  // the fraction is dropped
  EXPECT_EQ(h.Ids, (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(h.Any.dump(), R"({"k":[1]})");
}

TEST(JsonDecode, MissingAndNullKeysLeaveFieldsEmpty) {
  Holder h;
  ASSERT_FALSE(base::JsonDecode(Parse(R"({"url":null,"segs":null})"), h));
  // A null document is accepted like a null field. The same record is used for both calls, so the
  // checks below cover both.
  ASSERT_FALSE(base::JsonDecode(Parse("null"), h));
  EXPECT_EQ(h.Url, "");
  EXPECT_TRUE(h.Segs.empty());
}

TEST(JsonDecode, KindMismatchesAreReportedPerField) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Range errors follow the target type: 1e19 fits uint64, whose maximum is about 1.84e19, but
  // 1.9e19 does not, and 9.3e18 is above the int64 maximum of about 9.22e18. In the two-error case
  // segs[0].on is listed before url, although url comes first in both the text and the field
  // table.
  const Case cases[] = {
      {R"({"segs":[{"id":-1}]})",
       "1 error(s) decoding:\n\n* cannot parse 'segs[0].id', -1.000000 overflows uint"},
      {R"({"segs":[{"id":"5"}]})",
       "1 error(s) decoding:\n\n* 'segs[0].id' expected type 'uint64', got unconvertible type "
       "'string', value: '5'"},
      {R"({"url":5,"segs":[{"on":"yes"}]})",
       "2 error(s) decoding:\n\n* 'segs[0].on' expected type 'bool', got unconvertible type "
       "'string', value: 'yes'\n* 'url' expected type 'string', got unconvertible type "
       "'float64', value: '5'"},
      {R"({"segs":{"a":1}})",
       "1 error(s) decoding:\n\n* 'segs': source data must be an array or slice, got map"},
      {R"({"segs":[3]})", "1 error(s) decoding:\n\n* 'segs[0]' expected a map, got 'float64'"},
      {R"({"url":1e21})",
       "1 error(s) decoding:\n\n* 'url' expected type 'string', got unconvertible type "
       "'float64', value: '1e+21'"},
      {R"({"segs":[{"id":1e19}]})", ""},
      {R"({"segs":[{"id":1.9e19}]})",
       "1 error(s) decoding:\n\n* cannot parse 'segs[0].id', 19000000000000000000.000000 "
       "overflows uint"},
      {R"({"segs":[{"delta":9.3e18}]})",
       "1 error(s) decoding:\n\n* cannot parse 'segs[0].delta', 9300000000000000000.000000 "
       "overflows int"},
  };
  for (const auto& c : cases) {
    Holder h;
    EXPECT_EQ(base::JsonDecode(Parse(c.text), h).text(), c.want) << c.text;
  }
}

TEST(JsonGoValue, PrintsValuesAsThePeersDo) {
  struct Case {
    std::string text;
    std::string value;
    std::string type;
  };
  // Numbers switch to exponent form by size: 123456 stays plain but 1234567 becomes 1.234567e+06,
  // and 0.0001 stays plain but 0.00001 becomes 1e-05. Map keys are printed sorted, so a precedes b
  // here whatever the input order.
  const Case cases[] = {
      {"null", "<nil>", "<nil>"},
      {"true", "true", "bool"},
      {"5", "5", "float64"},
      {"1.5", "1.5", "float64"},
      {"123456", "123456", "float64"},
      {"1234567", "1.234567e+06", "float64"},
      {"0.0001", "0.0001", "float64"},
      {"0.00001", "1e-05", "float64"},
      {R"("a b")", "a b", "string"},
      {R"([1,"x",null])", "[1 x <nil>]", "[]interface {}"},
      {R"({"b":1,"a":{"c":[]}})", "map[a:map[c:[]] b:1]", "map[string]interface {}"},
  };
  for (const auto& c : cases) {
    base::Json v = Parse(c.text);
    EXPECT_EQ(base::JsonGoValue(v), c.value) << c.text;
    EXPECT_EQ(base::JsonGoType(v), c.type) << c.text;
  }
}

TEST(JsonEncodeRecord, WritesFieldsInTableOrder) {
  Holder h;
  h.Url = "<a&b>";
  // The first segment has an empty name, so that key disappears from its output while the second
  // keeps it. Ids has no omit_empty and prints as [], and the untouched Any is dropped.
  h.Segs = {{UINT64_MAX, -2, "", false}, {1, 0, "n", true}};
  EXPECT_EQ(
      base::JsonEncode(base::JsonEncodeRecord(h)),
      R"({"url":"\u003ca\u0026b\u003e","segs":[{"id":18446744073709551615,"delta":-2,"on":false},)"
      R"({"id":1,"delta":0,"name":"n","on":true}],"ids":[]})");
  h.Any = base::JsonObject();  // an empty object is a value, unlike null
  EXPECT_NE(base::JsonEncode(base::JsonEncodeRecord(h)).find(R"("any":{})"), std::string::npos);
}

}  // namespace

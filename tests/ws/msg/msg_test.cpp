/*
 * Checks the JSON that the report builders and reply records produce, and how incoming envelopes
 * are decoded. The builders draw on state outside their arguments: the device record, the flags
 * callback given to msg::Init and the resource catalogue. The fixture sets the first two and
 * clears the catalogue before and after a test, so the expected texts can be exact. The tests
 * without the fixture cover id generation, reply records and decoding, which need none of that
 * state.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "base/jsondec.h"
#include "devinfo/devinfo.h"
#include "res/res/res.h"
#include "ws/msg/builders.h"
#include "ws/msg/records.h"

namespace {

using base::Json;

class Builders : public ::testing::Test {
 protected:
  void SetUp() override {
    devinfo::Set({.MAC = "aa:bb:cc:dd:ee:ff",
                  .Vendor = "Acme<&>",
                  .Model = "GW-1",
                  .DevType = "gateway",
                  .RamSize = 536870912});
    // The two flags come out as "enabled":true and "is_sleep":false; giving them different values
    // would expose a swap.
    msg::Init({[] { return msg::NodeFlags{true, false}; }});
    ClearCatalogue();
  }
  void TearDown() override {
    msg::Init({});
    ClearCatalogue();
  }
  // Gathers the rids first and deletes after the walk, so the catalogue is not changed while Range
  // runs over it.
  static void ClearCatalogue() {
    std::vector<std::string> rids;
    res::Catalogue().Range([&](const res::ResInfo& r) { rids.push_back(r.Rid); });
    for (const auto& rid : rids) res::Catalogue().Del(rid);
  }
  static void AddResource(const std::string& rid, const std::string& url,
                          std::vector<uint64_t> ids) {
    res::ResInfo r;
    r.Url = url;
    r.Name = "movie";
    r.Rid = rid;
    // Fields are derived from the id so that expected texts can be worked out: id 2 gives seg2.ts,
    // size 102 and file2. The ids are stored in the order given, sorted or not.
    for (uint64_t id : ids)
      r.Segments.push_back({id, "seg" + std::to_string(id) + ".ts", 100 + id,
                            "da39a3ee5e6b4b0d3255bfef95601890afd80709", 1700000000,
                            "file" + std::to_string(id), "sha1cry"});
    res::Catalogue().Set(rid, r);
  }
  // Returns the keys in document order, which the tests rely on: "op" is expected before "d", so a
  // JSON type that sorted its keys would fail.
  static std::vector<std::string> Keys(const Json& obj) {
    std::vector<std::string> k;
    for (const auto& [key, v] : obj.items()) k.push_back(key);
    return k;
  }
  // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  static Json ParseOk(const base::Result<std::string>& text) {
    EXPECT_TRUE(text.ok()) << text.err.text();
    auto v = base::JsonParse(text.value);
    EXPECT_TRUE(v.ok());
    return v.value;
  }
};

TEST_F(Builders, EdgeInitInfoPutsDeviceKeysAndResourcesSideBySide) {
  AddResource("r1", "http://cdn/a&b.m3u8", {2});
  auto text = msg::MsgGenEdgeInitInfo();
  Json m = ParseOk(text);
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"op", "d"}));
  EXPECT_EQ(Keys(m["d"]), (std::vector<std::string>{"type", "data"}));
  const Json& data = m["d"]["data"];
  EXPECT_EQ(Keys(data),
            (std::vector<std::string>{"peer_id", "dev_type", "dev_vendor", "dev_model", "ram_size",
                                      "ram_avail", "storage_size", "storage_avail", "pver",
                                      "enabled", "is_sleep", "resources"}));
  // Exact bytes of everything but the live memory and storage figures.
  std::string masked = text.value;
  // The live figures differ between runs, so their digits are replaced by N: "ram_avail":12345,
  // becomes "ram_avail":N, and the rest can be compared exactly. The fixed ram_size is left in.
  for (std::string key : {"\"ram_avail\":", "\"storage_size\":", "\"storage_avail\":"}) {
    // Points just past the colon, at the first digit; the search below then stops at the comma
    // after the number.
    size_t at = masked.find(key) + key.size();
    size_t end = masked.find_first_not_of("0123456789", at);
    masked.replace(at, end - at, "N");
  }
  EXPECT_EQ(masked,
            R"({"op":1,"d":{"type":"edgeInitInfo","data":{"peer_id":"aa:bb:cc:dd:ee:ff",)"
            R"("dev_type":"gateway","dev_vendor":"Acme\u003c\u0026\u003e","dev_model":"GW-1",)"
            R"("ram_size":536870912,"ram_avail":N,"storage_size":N,"storage_avail":N,)"
            R"("pver":"1.0.2","enabled":true,"is_sleep":false,"resources":[{"url":)"
            R"("http://cdn/a\u0026b.m3u8","name":"movie","segments":[{"id":2,"location":)"
            R"("seg2.ts","size":102,"sha1":"da39a3ee5e6b4b0d3255bfef95601890afd80709",)"
            R"("ts":1700000000}]}]}}})");
}

TEST_F(Builders, EmptyCatalogueGivesEmptyLists) {
  // An empty catalogue must give [] in the init report, the resource report and the brief form, so
  // a reader finds a list in each of them.
  EXPECT_EQ(ParseOk(msg::MsgGenEdgeInitInfo())["d"]["data"]["resources"].dump(), "[]");
  EXPECT_EQ(ParseOk(msg::MsgGenEdgeResInfo())["d"]["data"].dump(),
            R"({"peer_id":"aa:bb:cc:dd:ee:ff","resources":[]})");
  EXPECT_EQ(base::JsonEncode(base::JsonEncodeRecord(msg::GetEdgeResBriefInfo())),
            R"({"peer_id":"aa:bb:cc:dd:ee:ff","resources":[]})");
}

// The reports write their resource list record by record; the text must be the same as
// encoding the whole report at once, commas and escapes included.
TEST_F(Builders, ResourceListsWrittenPieceByPieceMatchTheWholeDocument) {
  // Three records need commas between them, the second has no segments at all, and two URLs need
  // escapes: the places where writing by pieces could differ from encoding at once.
  AddResource("r1", "http://cdn/a<b>", {4, 1});
  AddResource("r2", "http://cdn/\"q\"", {});
  AddResource("r3", "http://cdn/z", {9});
  std::string whole = base::JsonEncode(base::JsonEncodeRecord(msg::GetEdgeResInfo()));
  EXPECT_EQ(msg::MsgGenEdgeResInfo().value,
            R"({"op":1,"d":{"type":"edgeResInfo","data":)" + whole + "}}");
  Json init = ParseOk(msg::MsgGenEdgeInitInfo());
  // The init report carries the same list as the resource report, next to the device keys. It is
  // compared as a parsed value because the live figures rule out an exact text.
  EXPECT_EQ(init["d"]["data"]["resources"],
            base::JsonEncodeRecord(msg::GetEdgeResInfo())["resources"]);
  EXPECT_EQ(init["d"]["data"]["resources"].size(), 3u);
}

TEST_F(Builders, FullAndBriefForms) {
  // The ids are given out of order on purpose: the brief form below must list them ascending, as
  // 3, 5, 7.
  AddResource("r1", "http://cdn/x", {7, 3, 5});
  std::string full = base::JsonEncode(base::JsonEncodeRecord(msg::GetEdgeInfo(false)));
  // The form from GetEdgeInfo(false) keeps filename and sha1cry in its segments, while the
  // resource report must leave filename out.
  EXPECT_NE(full.find(R"("filename":"file7","sha1cry":"sha1cry")"), std::string::npos);
  EXPECT_EQ(ParseOk(msg::MsgGenEdgeResInfo()).dump().find("filename"), std::string::npos);
  EXPECT_EQ(
      base::JsonEncode(base::JsonEncodeRecord(msg::GetEdgeResBriefInfo())),
      R"({"peer_id":"aa:bb:cc:dd:ee:ff","resources":[{"url":"http://cdn/x","segment_ids":[3,5,7]}]})");
}

TEST_F(Builders, ReportsOfOtherTypes) {
  Json dev = ParseOk(msg::MsgGenEdgeDevInfo());
  EXPECT_EQ(dev["d"]["type"], "edgeDevInfo");
  EXPECT_EQ(dev["d"]["data"]["enabled"], true);
  EXPECT_FALSE(dev["d"]["data"].contains("resources"));

  // Read before the report is built, so the check on ts holds even if the second changes in
  // between.
  uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  Json err = ParseOk(msg::MsgGenEdgeErrInfo("low <mem>"));
  EXPECT_EQ(Keys(err["d"]["data"]), (std::vector<std::string>{"peer_id", "errmsg", "ts"}));
  // Parsing has undone the escapes, so the original text is expected here.
  EXPECT_EQ(err["d"]["data"]["errmsg"], "low <mem>");
  EXPECT_GE(err["d"]["data"]["ts"].get<uint64_t>(), before);

  // UINT64_MAX must be written with its full digits, which a detour through a double would lose.
  // The peer_id is "aa" from the upload record, not the MAC of the device record.
  webtorrent::EdgeUploadInfo up{"aa", "movie", "http://u", UINT64_MAX, 1024, 1700000001, "peer"};
  EXPECT_EQ(msg::MsgGenEdgeUploadInfo(up).value,
            R"({"op":1,"d":{"type":"edgeUploadInfo","data":{"peer_id":"aa","res_name":"movie",)"
            R"("res_url":"http://u","segment_id":18446744073709551615,"upload_bytes":1024,)"
            R"("ts":1700000001,"to_peer_id":"peer"}}})");
}

TEST(MsgGenID, RandomHexOrTheFixedFallback) {
  std::string a = msg::MsgGenID(), b = msg::MsgGenID();
  // Twenty characters are ten bytes at two hex digits each.
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  // Byte i is i * 17 + 1, so the bytes run 01, 12, 23 up to 9a (9 * 17 + 1 = 154). This fixes the
  // byte order, the lower case and the leading zero of the first byte.
  auto counting = [](uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 17 + 1);
    return true;
  };
  EXPECT_EQ(msg::MsgGenIDFrom(counting), "0112233445566778899a");
  // A random source that reports failure gives a fixed id instead of an error, so callers still
  // get 20 characters, but the same ones each time.
  auto broken = [](uint8_t*, size_t) { return false; };
  EXPECT_EQ(msg::MsgGenIDFrom(broken), "adb77428fea745684231");
  EXPECT_EQ(msg::MsgGenIDFrom(broken), msg::MsgGenIDFrom(broken));
}

TEST(Responses, KeysLeftOutOnlyWhereAllowed) {
  // An empty id and a null result are left out of the reply. Below, the result becomes an empty
  // object, which is not null and so is written as {}.
  msg::OpRspStruct r{"svrConfSet", "", 200, "ok", nullptr};
  EXPECT_EQ(base::JsonEncode(base::JsonEncodeRecord(r)),
            R"({"method":"svrConfSet","code":200,"msg":"ok"})");
  r.Id = "42";
  r.Result = base::JsonObject();
  msg::OpBatchRspStruct batch{"b1", {r}};
  EXPECT_EQ(
      base::JsonEncode(base::JsonEncodeRecord(batch)),
      R"({"id":"b1","results":[{"method":"svrConfSet","id":"42","code":200,"msg":"ok","result":{}}]})");
  EXPECT_EQ(base::JsonEncode(base::JsonEncodeRecord(msg::OpBatchRspStruct{"b2", {}})),
            R"({"id":"b2","results":[]})");
}

TEST(DecodeMsg, EnvelopeAndRecords) {
  // Decoding goes in three steps: DecodeMsg yields op and an undecoded d, d is decoded into a
  // request, and its mdata into the record that belongs to the method. Keys match in any case,
  // here Op, D and METHOD.
  auto m = msg::DecodeMsg(
      R"({"Op":2,"D":{"METHOD":"resSegAdd","id":"7","mdata":{"resources":[{"url":"http://a",)"
      R"("segments":[{"id":9007199254740993,"size":1.7}]}]}}})");
  ASSERT_TRUE(m.ok()) << m.err.text();
  EXPECT_EQ(m.value.Op, 2u);
  msg::OpReqStruct req;
  // JsonDecode returns an error that tests true on failure, so ASSERT_FALSE means that decoding
  // worked.
  ASSERT_FALSE(base::JsonDecode(m.value.D, req));
  EXPECT_EQ(req.Method, "resSegAdd");
  msg::ResSegAddStruct add;
  ASSERT_FALSE(base::JsonDecode(req.Mdata, add));
  ASSERT_EQ(add.Resources.size(), 1u);
  // Incoming numbers pass through a double: 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so it becomes 2^53. The size 1.7 is cut to 1, not rounded to 2.
  EXPECT_EQ(add.Resources[0].Segments[0].ID, 9007199254740992ull);
  EXPECT_EQ(add.Resources[0].Segments[0].Size, 1u);

  msg::SchConf sch;
  auto err = base::JsonDecode(base::JsonParse(R"({"min_mem_bytes":-5})").value, sch);
  // The number is printed as a double, hence -5.000000. A negative value is refused and not
  // wrapped to a huge threshold.
  EXPECT_EQ(err.text(),
            "1 error(s) decoding:\n\n* cannot parse 'min_mem_bytes', -5.000000 overflows uint");
  err = base::JsonDecode(base::JsonParse(R"({"min_mem_bytes":"5"})").value, sch);
  EXPECT_NE(err.text().find("expected type 'uint64', got unconvertible type 'string'"),
            std::string::npos);

  struct Bad {
    std::string text;
    std::string want;
  };
  // The envelope is stricter than the records: a fraction in op is an error here, whereas the
  // fraction in a segment size above was cut off.
  const Bad bad[] = {
      {R"({"op":2.5,"d":{}})",
       "json: cannot unmarshal number 2.5 into Go struct field MsgStruct.op of type uint64"},
      {R"([1])", "json: cannot unmarshal array into Go value of type msg.MsgStruct"},
  };
  for (const auto& b : bad) EXPECT_EQ(msg::DecodeMsg(b.text).err.text(), b.want);
  EXPECT_FALSE(msg::DecodeMsg("not json").ok());
  // A missing d is no error at this level and leaves D null, and op 3 passes too; refusing them is
  // left to the code that handles the message.
  auto none = msg::DecodeMsg(R"({"op":3})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.D.is_null());
}

}  // namespace

#include "ws/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include "base/jsondec.h"
#include "devinfo/devinfo.h"
#include "res/res/res.h"
#include "ws/msg/builders.h"

namespace {

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    devinfo::Set({.MAC = "AABBCCDDEEFF00112233",
                  .Vendor = "v",
                  .Model = "m",
                  .DevType = "FTTR网关",
                  .RamSize = 256});
    node_ = std::make_unique<conf::Node>(conf::Deps{});
    dispatch::Deps d;
    d.node = node_.get();
    d.resDel = [this](const res::ResBriefInfo& b, res::Ticket) {
      deleted_.push_back(b.Url);
      return res::DelResult{};
    };
    d.edgeDevInfoUpload = [this] { reports_.push_back("dev"); };
    d.edgeResInfoUpload = [this] { reports_.push_back("res"); };
    dispatch::Init(d);
  }
  void TearDown() override { dispatch::Init({}); }

  // Folds a failure into the same string as a reply, marked with "ERR ", so one table can hold
  // both outcomes.
  std::string Handle(const std::string& text) {
    auto r = dispatch::MsgHandle(text);
    return r.ok() ? r.value : "ERR " + r.err.text();
  }

  // Owned here; dispatch gets just the raw pointer, so the node has to outlive the deps given to
  // Init.
  std::unique_ptr<conf::Node> node_;
  std::vector<std::string> deleted_, reports_;
};

TEST_F(Dispatch, AnswersAsTheProtocolSays) {
  struct Case {
    std::string in, want;
  };
  // The cases share one node and run from top to bottom, so their order matters: the getters that
  // expect empty addresses, zero thresholds and enabled false must come before the setters. In the
  // batch, enabledConfGet answers true because enabledConfSet ran just before it, and the unknown
  // method "x" gets its own 300 without spoiling the other results. The two "nope" cases show that
  // mdata of the wrong type is refused with 400 before the method name is looked up.
  const Case cases[] = {
      {R"({"op":2,"d":{"method":"svrConfGet","id":"42"}})",
       R"({"op":3,"d":{"method":"svrConfGet","id":"42","code":200,"msg":"ok","result":{"stun":"","tracker":""}}})"},
      {R"({"op":2,"d":{"method":"schConfGet"}})",
       R"({"op":3,"d":{"method":"schConfGet","code":200,"msg":"ok","result":{"min_storage_bytes":0,"min_mem_bytes":0}}})"},
      {R"({"op":2,"d":{"method":"nope","id":"1","mdata":5}})",
       R"({"op":3,"d":{"method":"nope","id":"1","code":400,"msg":"No mdata"}})"},
      {R"({"op":2,"d":{"method":"nope","id":"1"}})",
       R"({"op":3,"d":{"method":"nope","id":"1","code":300,"msg":"Unknown method"}})"},
      {R"({"op":2,"d":{"method":"getStat","id":"s"}})",
       R"({"op":3,"d":{"method":"getStat","id":"s","code":200,"msg":"ok","result":{}}})"},
      {R"({"OP":2,"D":{"METHOD":"enabledConfGet","Id":"c"}})",
       R"({"op":3,"d":{"method":"enabledConfGet","id":"c","code":200,"msg":"ok","result":{"enabled":false}}})"},
      {R"({"op":2,"d":{"method":"allConfGet"}})",
       R"({"op":3,"d":{"method":"allConfGet","code":200,"msg":"ok","result":{"enabledConfGet":{"enabled":false},"schConfGet":{"min_storage_bytes":0,"min_mem_bytes":0},"svrConfGet":{"stun":"","tracker":""}}}})"},
      {R"({"op":2,"d":{"method":"svrConfSet","id":"9","mdata":{"stun":"stun:a:1"}}})",
       R"({"op":3,"d":{"method":"svrConfSet","id":"9","code":200,"msg":"ok"}})"},
      {R"({"op":4,"d":{"id":"b","requests":[{"method":"enabledConfSet","mdata":{"enabled":true}},{"method":"enabledConfGet"},{"method":"x"}]}})",
       R"({"op":5,"d":{"id":"b","results":[{"method":"enabledConfSet","code":200,"msg":"ok"},{"method":"enabledConfGet","code":200,"msg":"ok","result":{"enabled":true}},{"method":"x","code":300,"msg":"Unknown method"}]}})"},
      {R"({"op":3,"d":{}})", R"(ERR [MsgHandle] invalid Op: 3. {"op":3,"d":{}})"},
      {R"({"op":2,"d":null})", R"(ERR [MsgHandle] invalid d: <nil>. {"op":2,"d":null})"},
      {R"({"op":2,"d":[1]})", R"(ERR [MsgHandle] invalid d: []interface {}. {"op":2,"d":[1]})"},
      {R"({"op":4,"d":{"requests":[{"method":"x"}]}})", "ERR [MsgHandleBatchReq] empty id"},
      {R"({"op":4,"d":{"id":"b","requests":[]}})", "ERR [MsgHandleBatchReq] empty requests"},
  };
  for (const auto& c : cases) EXPECT_EQ(Handle(c.in), c.want) << c.in;
  // The replies to the setters say just "ok", so the node itself is asked whether the values
  // arrived, the batched one included.
  EXPECT_EQ(node_->StunAddr(), "stun:a:1");
  EXPECT_TRUE(node_->Enabled());

  // Envelopes that do not parse as control messages give no reply, only an error.
  for (const char* bad : {R"({"op":2.0,"d":{}})", R"({"op":-1,"d":{}})", R"({"op":"2","d":{}})",
                          R"({"op":18446744073709551616,"d":{}})", "not json"}) {
    // The op must be written as an unsigned 64-bit integer: 2.0 fails although its value is whole,
    // and 18446744073709551616 is 2^64, one above the largest value that fits.
    std::string got = Handle(bad);
    // rfind with position 0 can match only at the start of the string, which makes this a prefix
    // check.
    EXPECT_EQ(got.rfind("ERR [MsgHandle] Unmarshal failed: ", 0), 0u) << bad << " -> " << got;
    EXPECT_NE(got.find(std::string(". ") + bad), std::string::npos) << got;
  }
}

// A refused schConfSet must change neither threshold, while an empty mdata object is a valid order
// in which the missing keys count as 0.
TEST_F(Dispatch, ThresholdsRefuseTextAndEmptyObjectClearsThem) {
  Handle(
      R"({"op":2,"d":{"method":"schConfSet","mdata":{"min_storage_bytes":10,"min_mem_bytes":20}}})");
  EXPECT_EQ(node_->MinMemBytes(), 20u);
  std::string got =
      Handle(R"({"op":2,"d":{"method":"schConfSet","mdata":{"min_mem_bytes":"big"}}})");
  EXPECT_NE(got.find(R"("code":400,"msg":"[msgSchConfSet] decode failed: )"), std::string::npos)
      << got;
  // Still 10 and 20: the failed decode did not reset the storage threshold, which the bad request
  // did not mention.
  EXPECT_EQ(node_->MinStorageBytes(), 10u);
  EXPECT_EQ(node_->MinMemBytes(), 20u);
  Handle(R"({"op":2,"d":{"method":"schConfSet","mdata":{}}})");
  EXPECT_EQ(node_->MinStorageBytes(), 0u);
  EXPECT_EQ(node_->MinMemBytes(), 0u);
}

// MsgInit is not called on this node, so no worker drains the queue; the four accepted orders stay
// in it and the fifth is refused.
TEST_F(Dispatch, FifthAddOrderIsRefusedWhileFourWait) {
  const std::string add =
      R"({"op":2,"d":{"method":"resSegAdd","id":"a","mdata":{"resources":[{"url":"http://c/x","segments":[{"id":1,"location":"1.ts"}]}]}}})";
  for (int i = 0; i < 4; ++i) EXPECT_NE(Handle(add).find(R"("code":200)"), std::string::npos);
  EXPECT_EQ(
      Handle(add),
      R"({"op":3,"d":{"method":"resSegAdd","id":"a","code":400,"msg":"[msgResSegAdd] there are already 5 tasks, ignore this one"}})");
}

// Two orders in one request give two resDel calls in the order of the list, but just one device
// report and one resource report for the whole request.
TEST_F(Dispatch, DeleteRunsEveryOrderThenReportsDeviceAndResources) {
  std::string got = Handle(
      R"({"op":2,"d":{"method":"resSegDel","mdata":{"resources":[{"url":"http://c/a"},{"url":"http://c/b","segment_ids":[1]}]}}})");
  EXPECT_NE(got.find(R"("code":200)"), std::string::npos) << got;
  EXPECT_EQ(deleted_, (std::vector<std::string>{"http://c/a", "http://c/b"}));
  EXPECT_EQ(reports_, (std::vector<std::string>{"dev", "res"}));
}

// Resource lists are written into the reply text record by record; the reply must be what
// encoding the whole document gives, and a batch must show each list as it stood when its
// request ran.
TEST_F(Dispatch, ResourceListsInRepliesMatchTheWholeDocument) {
  auto add = [](const std::string& rid, const std::string& url, uint64_t seg) {
    res::ResInfo r;
    r.Url = url;
    r.Name = "n<&>";
    r.Rid = rid;
    r.Segments.push_back({seg, "s.ts", 10, "da39a3ee5e6b4b0d3255bfef95601890afd80709", 1700000000,
                          "file", "sha1cry"});
    res::Catalogue().Set(rid, r);
  };
  add("r1", "http://c/one", 1);
  add("r2", "http://c/\"two\"", 2);
  dispatch::Deps d;
  d.node = node_.get();
  d.resDel = [](const res::ResBriefInfo& b, res::Ticket) {
    std::vector<std::string> rids;
    res::Catalogue().Range([&](const res::ResInfo& r) {
      if (r.Url == b.Url) rids.push_back(r.Rid);
    });
    for (const auto& rid : rids) res::Catalogue().Del(rid);
    return res::DelResult{};
  };
  dispatch::Init(d);

  std::string whole = base::JsonEncode(base::JsonEncodeRecord(msg::GetEdgeResInfo()));
  EXPECT_EQ(Handle(R"({"op":2,"d":{"method":"edgeResInfoGet","id":"1"}})"),
            R"({"op":3,"d":{"method":"edgeResInfoGet","id":"1","code":200,"msg":"ok","result":)" +
                whole + "}}");

  auto all = base::JsonParse(Handle(R"({"op":2,"d":{"method":"edgeAllInfoGet"}})"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value["d"]["result"]["resources"],
            base::JsonEncodeRecord(msg::GetEdgeInfo(false))["resources"]);
  EXPECT_EQ(all.value["d"]["result"]["resources"].size(), 2u);
  EXPECT_EQ(all.value["d"]["result"]["peer_id"], "AABBCCDDEEFF00112233");

  auto batch = base::JsonParse(
      Handle(R"({"op":4,"d":{"id":"b","requests":[{"method":"edgeResInfoGet"},)"
             R"({"method":"resSegDel","mdata":{"resources":[{"url":"http://c/one"}]}},)"
             R"({"method":"edgeAllInfoGet"}]}})"));
  ASSERT_TRUE(batch.ok());
  const auto& results = batch.value["d"]["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["result"]["resources"].size(), 2u);
  EXPECT_EQ(results[2]["result"]["resources"].size(), 1u);
  EXPECT_EQ(results[2]["result"]["resources"][0]["url"], "http://c/\"two\"");

  res::Catalogue().Del("r2");
  EXPECT_EQ(Handle(R"({"op":2,"d":{"method":"edgeResInfoGet"}})"),
            R"({"op":3,"d":{"method":"edgeResInfoGet","code":200,"msg":"ok","result":)"
            R"({"peer_id":"AABBCCDDEEFF00112233","resources":[]}}})");
}

// Only texts holding a delete run beside the control reader; every other text, including
// broken ones, stays with it (and gets its usual answer or error there).
TEST(SlowRequests, OnlyDeletesAloneOrInABatch) {
  // A plain search for the method name would not do: it also occurs as an id, as a name inside
  // mdata, under an op that is no request, and in text that is not JSON, and those give false. Key
  // case does not matter, so METHOD counts, and one delete anywhere in a batch makes the whole
  // batch slow.
  const std::pair<const char*, bool> cases[] = {
      {R"({"op":2,"d":{"method":"resSegDel","id":"1","mdata":{"resources":[]}}})", true},
      {R"({"op":2,"d":{"METHOD":"resSegDel"}})", true},
      {R"({"op":4,"d":{"id":"b","requests":[{"method":"getStat"},{"method":"resSegDel"}]}})", true},
      {R"({"op":4,"d":{"id":"b","requests":[{"method":"getStat"}]}})", false},
      {R"({"op":2,"d":{"method":"getStat","id":"resSegDel"}})", false},
      {R"({"op":2,"d":{"method":"resSegAdd","mdata":{"name":"resSegDel"}}})", false},
      {R"({"op":3,"d":{"method":"resSegDel"}})", false},
      {R"({"op":2,"d":"resSegDel"})", false},
      {R"(resSegDel)", false},
  };
  for (auto [text, slow] : cases) EXPECT_EQ(dispatch::IsSlowRequest(text), slow) << text;
}

}  // namespace

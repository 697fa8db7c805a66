// The control server's texts through ControlHandle: deletes take their places (and a batch's
// adds go on the queue) as the texts arrive, run on the delete lane, and answer through
// sendReply; a lane over its limits refuses at once.
#include "ws/dispatch/delete_lane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/jsondec.h"
#include "base/thread_start.h"
#include "res/res/res.h"
#include "ws/dispatch/dispatch.h"

namespace {

using namespace std::chrono_literals;

class ControlTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    conf::Deps cd;
    cd.takeAddTicket = [this](const std::string& url) {
      Note("add-ticket " + url);
      return res::Ticket();
    };
    node_ = std::make_unique<conf::Node>(cd);
    dispatch::Deps d;
    d.node = node_.get();
    d.takeDelTicket = [this](const res::ResBriefInfo& b) {
      Note("del-ticket " + b.Url);
      return res::Ticket();
    };
    d.resDel = [this](const res::ResBriefInfo& b, res::Ticket) {
      std::unique_lock lock(mu_);
      events_.push_back("del " + b.Url);
      cv_.wait(lock, [&] { return open_; });
      res::DelResult r;
      if (b.Url.find("fails") != std::string::npos) r.err = base::Error("[ResDel] it failed");
      return r;
    };
    d.sendReply = [this](const std::string& reply) {
      std::lock_guard lock(mu_);
      replies_.push_back(reply);
      cv_.notify_all();
    };
    dispatch::Init(d);
  }
  void TearDown() override {
    Open();
    // The lane is the process's: nothing of this test may still run on it.
    for (int i = 0; i < 500 && dispatch::Lane().QueuedBytes() != 0; ++i)
      std::this_thread::sleep_for(10ms);
    dispatch::Init({});
  }
  void Note(const std::string& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> WaitReplies(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return replies_.size() >= n; });
    return replies_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  static std::string Del(const std::string& id, const std::string& url) {
    return R"({"op":2,"d":{"method":"resSegDel","id":")" + id +
           R"(","mdata":{"resources":[{"url":")" + url + R"("}]}}})";
  }

  std::unique_ptr<conf::Node> node_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> events_, replies_;
};

// A lane whose task the system refuses to start refuses that delete, nothing of it carried
// out, and the node goes on; the next delete starts it.
TEST_F(ControlTexts, LaneThatCannotStartRefusesAndTriesAgain) {
  if (dispatch::Lane().Started()) GTEST_SKIP() << "the lane's task runs already";
  base::FailNextThreadStarts(1);
  auto refused = dispatch::ControlHandle(Del("f1", "http://c/f"));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(
      refused.value.rfind(
          R"({"op":3,"d":{"method":"resSegDel","id":"f1","code":400,"msg":"[msgResSegDel] start ws-slowreq thread: )",
          0),
      0u)
      << refused.value;
  EXPECT_EQ(dispatch::Lane().QueuedBytes(), 0u);
  Open();
  EXPECT_EQ(dispatch::ControlHandle(Del("f2", "http://c/f")).value, "");
  auto replies = WaitReplies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find(R"("id":"f2","code":200)"), std::string::npos) << replies[0];
  auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "del http://c/f"), 1);
}

TEST_F(ControlTexts, DeletesTakeTheirPlacesOnArrivalAndAnswerLater) {
  auto first = dispatch::ControlHandle(Del("d1", "http://c/a"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value, "") << "a delete is answered when it is done";
  // A batch: its add goes on the queue now, its delete takes its place now.
  auto batch = dispatch::ControlHandle(
      R"({"op":4,"d":{"id":"b","requests":[{"method":"resSegAdd","mdata":{"resources":[{"url":"http://c/b"}]}},)"
      R"({"method":"resSegDel","mdata":{"resources":[{"url":"http://c/b"},{"url":"http://c/fails"}]}},)"
      R"({"method":"svrConfGet"}]}})");
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch.value, "");
  // Other texts are answered at once, while the first delete still waits.
  auto other = dispatch::ControlHandle(R"({"op":2,"d":{"method":"enabledConfGet","id":"e"}})");
  EXPECT_NE(other.value.find(R"("code":200)"), std::string::npos) << other.value;
  std::vector<std::string> tickets;
  for (const auto& e : Events())
    if (e.find("-ticket ") != std::string::npos) tickets.push_back(e);
  EXPECT_EQ(tickets,
            (std::vector<std::string>{"del-ticket http://c/a", "add-ticket http://c/b",
                                      "del-ticket http://c/b", "del-ticket http://c/fails"}));
  Open();
  auto replies = WaitReplies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], R"({"op":3,"d":{"method":"resSegDel","id":"d1","code":200,"msg":"ok"}})");
  EXPECT_EQ(
      replies[1],
      R"({"op":5,"d":{"id":"b","results":[{"method":"resSegAdd","code":200,"msg":"ok"},)"
      R"({"method":"resSegDel","code":400,"msg":"[ResDel] it failed"},)"
      R"({"method":"svrConfGet","code":200,"msg":"ok","result":{"stun":"","tracker":""}}]}})");
  EXPECT_EQ(Events().back(), "del http://c/fails");
}

TEST_F(ControlTexts, LaneOverItsLimitsRefusesAtOnce) {
  // A delete order of some MiB (many resources): the first waits whatever its size, the next
  // only while the bytes waiting stay within the budget.
  auto big = [](const std::string& id, size_t bytes) {
    std::string text =
        R"({"op":2,"d":{"method":"resSegDel","id":")" + id + R"(","mdata":{"resources":[)";
    const std::string path(4000, 'p');
    for (size_t i = 0; text.size() < bytes; ++i)
      text +=
          (i ? "," : "") + std::string(R"({"url":"http://c/)") + path + std::to_string(i) + R"("})";
    return text + "]}}}";
  };
  const size_t third = dispatch::kDeleteLaneBytes / 3;
  EXPECT_EQ(dispatch::ControlHandle(big("b1", dispatch::kDeleteLaneBytes + 1000)).value, "");
  auto refused = dispatch::ControlHandle(big("b2", third));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(
      refused.value.rfind(
          R"({"op":3,"d":{"method":"resSegDel","id":"b2","code":400,"msg":"[msgResSegDel] too many deletes waiting (1 orders, )",
          0),
      0u)
      << refused.value.substr(0, 200);
  Open();
  WaitReplies(1);
  for (int i = 0; i < 500 && dispatch::Lane().QueuedBytes() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  EXPECT_EQ(dispatch::ControlHandle(big("c1", third)).value, "");
  EXPECT_EQ(dispatch::ControlHandle(big("c2", third)).value, "");
  EXPECT_NE(dispatch::ControlHandle(big("c3", third)).value.find(R"("code":400)"),
            std::string::npos);
  EXPECT_LE(dispatch::Lane().QueuedBytes(), dispatch::kDeleteLaneBytes);

  // By count: small deletes up to the limit, then a batch is refused whole (its add too).
  Open();
  WaitReplies(3);
  for (int i = 0; i < 500 && dispatch::Lane().QueuedBytes() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  for (size_t i = 0; i < dispatch::kDeleteLaneJobs; ++i)
    EXPECT_EQ(dispatch::ControlHandle(Del("s" + std::to_string(i), "http://c/s")).value, "");
  const size_t addTickets = [&] {
    size_t n = 0;
    for (const auto& e : Events()) n += e.starts_with("add-ticket");
    return n;
  }();
  auto batch = dispatch::ControlHandle(
      R"({"op":4,"d":{"id":"x","requests":[{"method":"resSegAdd","mdata":{"resources":[{"url":"http://c/y"}]}},)"
      R"({"method":"resSegDel","mdata":{"resources":[{"url":"http://c/y"}]}}]}})");
  auto j = base::JsonParse(batch.value);
  ASSERT_TRUE(j.ok()) << batch.value;
  for (const auto& r : j.value["d"]["results"]) {
    EXPECT_EQ(r["code"], 400);
    EXPECT_EQ(
        r["msg"].get<std::string>().rfind("[msgResSegDel] too many deletes waiting (16 orders", 0),
        0u);
  }
  size_t after = 0;
  for (const auto& e : Events()) after += e.starts_with("add-ticket");
  EXPECT_EQ(after, addTickets) << "a refused batch queued its add";
}

}  // namespace

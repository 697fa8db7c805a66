#include "ws/ws/link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "devinfo/devinfo.h"
#include "ws/ws/ws.h"

namespace {

using namespace std::chrono_literals;

class Outgoing : public ::testing::Test {
 protected:
  void SetUp() override {
    devinfo::Set({.MAC = "aa:bb:cc:dd:ee:ff",
                  .Vendor = "v",
                  .Model = "m",
                  .DevType = "gateway",
                  .RamSize = 1});
    Drain();
  }
  void TearDown() override {
    ws::ConnectedFlag().store(false);
    Drain();
  }
  static void Drain() {
    while (ws::OutgoingQueue().TryGet()) {
    }
  }
  // Needs the empty queue SetUp leaves: the tests rely on ten entries leaving no room for another.
  static void Fill() {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(ws::OutgoingQueue().TryPut("x"));
  }
};

TEST_F(Outgoing, ReportsWhileDisconnectedAreDropped) {
  ws::ConnectedFlag().store(false);
  ws::EdgeDevInfoUpload();
  ws::EdgeResInfoUpload();
  ws::EdgeErrInfoUpload("low");
  ws::EdgeUploadInfoUpload({});
  ws::EdgeInitInfoUpload();
  EXPECT_EQ(ws::OutgoingQueue().size(), 0u);

  ws::ConnectedFlag().store(true);
  ws::EdgeDevInfoUpload();
  ASSERT_EQ(ws::OutgoingQueue().size(), 1u);
  EXPECT_NE(ws::OutgoingQueue().TryGet()->find(R"("type":"edgeDevInfo")"), std::string::npos);
}

TEST_F(Outgoing, FullQueueWithNoWriterReleasesProducersWhenTheLinkEnds) {
  ws::ConnectedFlag().store(true);
  Fill();
  // Declared before the futures, whose destructors wait for their tasks, so the link outlives the
  // lambda that refers to it.
  ws::Link link;
  // The reader's reply and a report both wait for room that no writer will make.
  auto reply = std::async(std::launch::async, [&] {
    return ws::PutWhile("reply", [&] { return !link.Ended() && ws::ConnectedFlag().load(); });
  });
  auto report = std::async(std::launch::async, [] { ws::EdgeDevInfoUpload(); });
  EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(report.wait_for(0ms), std::future_status::timeout);

  // Either change makes the reply's condition false; the report was given no link, so it depends
  // on the flag.
  link.RaiseEnd();
  ws::ConnectedFlag().store(false);
  ASSERT_EQ(reply.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(reply.get());
  ASSERT_EQ(report.wait_for(2s), std::future_status::ready);
  // Still the ten filler entries: neither released producer added its message.
  EXPECT_EQ(ws::OutgoingQueue().size(), 10u);
}

TEST_F(Outgoing, WaitingProducerGoesOnWhenRoomAppears) {
  ws::ConnectedFlag().store(true);
  Fill();
  auto report = std::async(std::launch::async, [] { ws::EdgeErrInfoUpload("e"); });
  EXPECT_EQ(report.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(ws::OutgoingQueue().TryGet());
  ASSERT_EQ(report.wait_for(2s), std::future_status::ready);
  // Ten, less the one taken, plus the report that was waiting.
  EXPECT_EQ(ws::OutgoingQueue().size(), 10u);
}

// A slow request is handed off at once and answered on the outgoing queue when it is done;
// meanwhile the caller (the reader) is free.
TEST(LinkSignal, BelongsToItsOwnConnection) {
  ws::Link first, second;
  first.RaiseEnd();
  // Called after the signal on the same thread, so it must return for an end already raised or the
  // test would hang.
  first.WaitEnd();
  EXPECT_TRUE(first.Ended());
  EXPECT_FALSE(second.Ended());
}

}  // namespace

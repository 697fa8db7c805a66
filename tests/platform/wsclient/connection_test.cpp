// The client against a loopback server that reads slowly, stops reading, or sends too much.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness/spawn.h"
#include "platform/wsclient/blocking_conn.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs ws_peer.mjs in one mode; it dies with the test.
class Peer {
 public:
  explicit Peer(const std::string& mode) : script_("tests/platform/wsclient/ws_peer.mjs", {mode}) {}
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/"; }
  int port() const { return script_.port(); }

 private:
  harness::PortScript script_;
};

wsclient::Options Short() {
  wsclient::Options o;
  o.handshake_limit = std::chrono::seconds(5);
  o.write_limit = std::chrono::seconds(2);  // a loaded test machine may starve the peer for a while
  o.read_limit = 1024 * 1024;
  return o;
}

// A write lasts as long as the link keeps moving: a slow reader takes the whole message well past
// the write limit, a reader that stopped fails it once nothing moved for the limit.
TEST(WriteLimit, MeasuresProgressNotTheWholeMessage) {
  struct Case {
    const char* mode;
    size_t bytes;
    bool ok;
  } cases[] = {{"slow", 16u << 20, true}, {"stop", 32u << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Peer peer(c.mode);
    ASSERT_GT(peer.port(), 0) << "node or the npm package ws missing";
    auto conn = wsclient::BlockingConn::Dial(peer.url(), Short());
    ASSERT_TRUE(conn.ok()) << conn.err.text();
    auto start = Clock::now();
    auto err = conn.value->WriteText(std::string(c.bytes, 'a'));
    auto took = Clock::now() - start;
    if (c.ok) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_GT(took, Short().write_limit);  // the whole frame outlasted the limit
      auto reply = conn.value->ReadMessage();
      ASSERT_TRUE(reply.ok()) << reply.err.text();
      EXPECT_EQ(reply.value.data, std::to_string(c.bytes));
    } else {
      EXPECT_EQ(err.text(), "i/o timeout");
      EXPECT_LT(took, std::chrono::seconds(20));
      EXPECT_FALSE(conn.value->ReadMessage().ok());  // the connection is gone
    }
  }
}

TEST(ReadLimit, LargerMessageEndsTheConnection) {
  Peer peer("big");
  ASSERT_GT(peer.port(), 0);
  auto conn = wsclient::BlockingConn::Dial(peer.url(), Short());
  ASSERT_TRUE(conn.ok()) << conn.err.text();
  auto m = conn.value->ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.err.text().find("exceeded the locally configured limit"), std::string::npos)
      << m.err.text();
}

// Skipping instead: each message over the limit, one frame or several, is read past and reported
// by its size, and the connection reads on.
TEST(ReadLimit, LargerMessagesAreReadPastWhenSkipping) {
  Peer peer("big");
  ASSERT_GT(peer.port(), 0);
  auto o = Short();
  o.skip_oversized = true;
  auto conn = wsclient::BlockingConn::Dial(peer.url(), o);
  ASSERT_TRUE(conn.ok()) << conn.err.text();
  for (uint64_t size : {uint64_t{2 * 1024 * 1024 + 1}, uint64_t{3 * 1024 * 1024}}) {
    auto m = conn.value->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.err.text();
    EXPECT_EQ(m.value.dropped, size);
    EXPECT_EQ(m.value.data, "");
  }
  auto m = conn.value->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.err.text();
  EXPECT_EQ(m.value.data, "after");
  EXPECT_EQ(m.value.dropped, 0u);
}

TEST(Dial, HandshakeLimitAndRefusal) {
  // A listener that never answers the upgrade.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  auto o = Short();
  o.handshake_limit = std::chrono::milliseconds(300);
  auto start = Clock::now();
  auto conn =
      wsclient::BlockingConn::Dial("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), o);
  EXPECT_FALSE(conn.ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  close(s);
  auto bad = wsclient::BlockingConn::Dial("http://127.0.0.1:1/", o);
  EXPECT_EQ(bad.err.text().rfind("malformed ws or wss URL: ", 0), 0u) << bad.err.text();
}

}  // namespace

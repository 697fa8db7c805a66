/*
 * Checks how wsclient::ParseUrl splits ws and wss URLs, what text it gives when it refuses one,
 * and that a refusal also stops BlockingConn::Dial. Two tests run tables through the parser alone;
 * the last one dials against a real loopback listener and looks for a connection that must not
 * come.
 */
#include "platform/wsclient/url.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/wsclient/blocking_conn.h"

namespace {

TEST(ParseUrl, SchemesHostsAndPorts) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host, port, host_port, target;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9000/v1?a=b", true, false, "127.0.0.1", "9000", "127.0.0.1:9000", "/v1?a=b"},
      {"wss://ctl.example/v1?x", true, true, "ctl.example", "443", "ctl.example", "/v1?x"},
      {"ws://[::1]:81/v1", true, false, "::1", "81", "[::1]:81", "/v1"},
      {"ws://h?q", true, false, "h", "80", "h", "/?q"},
      {"ws://h:65535", true, false, "h", "65535", "h:65535", "/"},
  };
  for (const auto& c : cases) {
    auto p = wsclient::ParseUrl(c.url);
    ASSERT_TRUE(p.ok()) << c.url << ": " << p.err.text();
    EXPECT_EQ(p.value.tls, c.tls) << c.url;
    EXPECT_EQ(p.value.host, c.host) << c.url;
    EXPECT_EQ(p.value.port, c.port) << c.url;
    EXPECT_EQ(p.value.port_number, std::stoi(c.port)) << c.url;
    EXPECT_EQ(p.value.host_port, c.host_port) << c.url;
    EXPECT_EQ(p.value.target, c.target) << c.url;
  }
}

TEST(ParseUrl, RefusalsSayWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"/v1?role=1", "url /v1?role=1: missing scheme"},
      {"http://h/v1", "url http://h/v1: scheme http is neither ws nor wss"},
      {"ws:///v1", "url ws:///v1: missing host"},
      {"ws://user@h/v1", "url ws://user@h/v1: user information not allowed"},
      {"ws://h:x/v1", "url ws://h:x/v1: invalid port \"x\""},
      {"ws://localhost:99999", "url ws://localhost:99999: port 99999 out of range 1-65535"},
      {"wss://h:65536/v1", "url wss://h:65536/v1: port 65536 out of range 1-65535"},
      {"ws://h:0/", "url ws://h:0/: port 0 out of range 1-65535"},
  };
  for (const auto& [url, why] : cases) {
    auto p = wsclient::ParseUrl(url);
    ASSERT_FALSE(p.ok()) << url;
    EXPECT_EQ(p.err.text(), "malformed ws or wss URL: " + why) << url;
  }
}

// A port past 65535 must not reach the resolver, which would take it modulo 65536 and dial
// whatever listens there.
TEST(ParseUrl, PortPastTheRangeIsNeverDialled) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof a;
  // The bind left the port at 0, so the kernel chose one; this reads it back.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // If the kernel chose 40000, this is 105536, whose low 16 bits are 40000 again.
  const int wrapped = 65536 + ntohs(a.sin_port);

  wsclient::Options o;
  o.handshake_limit = std::chrono::milliseconds(500);
  auto conn = wsclient::BlockingConn::Dial("ws://localhost:" + std::to_string(wrapped) + "/", o);
  EXPECT_FALSE(conn.ok());
  EXPECT_NE(conn.err.text().find("out of range 1-65535"), std::string::npos) << conn.err.text();
  // Nothing calls accept, so a connection that got through would still be queued and make the
  // listener readable; a zero timeout is enough to see it.
  pollfd p{s, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a connection reached the port the number wraps to";
  close(s);
}

}  // namespace

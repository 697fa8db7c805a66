#include <gtest/gtest.h>

#include "ws/ws/url.h"

namespace {

TEST(GetReqUrl, SignedLoginQuery) {
  auto u = ws::getReqUrl("wss://ctl.example:8443", "aa:bb:cc:dd:ee:ff", "0123456789abcdef",
                         "fedcba9876543210", 1700000000123456);
  const std::string auth =
      "MDEyMzQ1Njc4OWFiY2RlZjozMWFjNDBjZDc3NGVlMDdmNGM2NmI3ZmM4OGJiZTQ2YWQ2MDJhNzA5OGJiNzYyNGNiMzE"
      "xMThmMTYyNjI2Mzlj";
  ASSERT_EQ(auth.size(), 108u);
  EXPECT_EQ(u.url,
            "wss://ctl.example:8443/v1?role=1&peer_id=aa:bb:cc:dd:ee:ff&tonce=1700000000123456&auth=" +
                auth);
  EXPECT_EQ(u.logged,
            "wss://ctl.example:8443/v1?role=1&peer_id=aa:bb:cc:dd:ee:ff&tonce=1700000000123456&auth=");
  EXPECT_EQ(u.logged.find("fedcba9876543210"), std::string::npos);

  auto other = ws::getReqUrl("", "p", "0123456789abcdef", "fedcba9876543210", 1700000000123457);
  EXPECT_EQ(other.url.rfind("/v1?role=1&peer_id=p&tonce=1700000000123457&auth=", 0), 0u);
}

TEST(ParseWsUrl, SchemesHostsAndPorts) {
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
      {"/v1?role=1", false, false, "", "", "", ""},
      {"http://h/v1", false, false, "", "", "", ""},
      {"ws:///v1", false, false, "", "", "", ""},
      {"ws://user@h/v1", false, false, "", "", "", ""},
      {"ws://h:x/v1", false, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = ws::ParseWsUrl(c.url);
    ASSERT_EQ(p.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(p.err.text(), "malformed ws or wss URL");
      continue;
    }
    EXPECT_EQ(p.value.tls, c.tls) << c.url;
    EXPECT_EQ(p.value.host, c.host) << c.url;
    EXPECT_EQ(p.value.port, c.port) << c.url;
    EXPECT_EQ(p.value.host_port, c.host_port) << c.url;
    EXPECT_EQ(p.value.target, c.target) << c.url;
  }
}

}  // namespace

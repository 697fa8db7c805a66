/*
 * Runs ParseUrl over a table of accepted and rejected URLs and compares each part it returns.
 */
#include "platform/wsclient/url.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseUrl, SchemesHostsAndPorts) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host, port, host_port, target;
  };
  // The default port, 80 or 443, is filled into port but left out of host_port. IPv6 brackets are
  // dropped from host and kept in host_port. A query with no path gains a slash, so "?q" becomes
  // "/?q".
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
    auto p = wsclient::ParseUrl(c.url);
    ASSERT_EQ(p.ok(), c.ok) << c.url;
    // A rejected URL gives only the error, so its empty fields in the table are not compared.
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

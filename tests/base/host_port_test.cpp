#include "base/host_port.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseHostPort, TableOfAddresses) {
  struct Case {
    std::string text;
    base::HostPortRules rules;
    std::string host;  // empty: refused
    uint16_t port;
    std::string error;  // the refusal's text, when refused
  };
  const base::HostPortRules def{.default_port = 3478};
  const base::HostPortRules wire{.allow_port_zero = true};
  const Case cases[] = {
      {"127.0.0.1:3478", {}, "127.0.0.1", 3478, ""},
      {"stun.example.net:1", {}, "stun.example.net", 1, ""},
      {"h:65535", {}, "h", 65535, ""},
      {"h:0080", {}, "h", 80, ""},
      {"[::1]:5", {}, "::1", 5, ""},
      {"[2001:db8::7]:19302", {}, "2001:db8::7", 19302, ""},
      {"stun.example.net", def, "stun.example.net", 3478, ""},
      {"[fe80::1]", def, "fe80::1", 3478, ""},
      {"0.0.0.0:0", wire, "0.0.0.0", 0, ""},
      {"h:0", {}, "", 0, "address h:0: port 0 out of range 1-65535"},
      {"h:65536", {}, "", 0, "address h:65536: port 65536 out of range 1-65535"},
      {"h:99999", {}, "", 0, "address h:99999: port 99999 out of range 1-65535"},
      {"h:99999", wire, "", 0, "address h:99999: port 99999 out of range 0-65535"},
      {"h:18446744073709551617",
       {},
       "",
       0,
       "address h:18446744073709551617: port 18446744073709551617 out of range 1-65535"},
      {"h:-1", {}, "", 0, "address h:-1: invalid port \"-1\""},
      {"h:x", {}, "", 0, "address h:x: invalid port \"x\""},
      {"h:", {}, "", 0, "address h:: invalid port \"\""},
      {"h", {}, "", 0, "address h: missing port in address"},
      {"", {}, "", 0, "address : missing port in address"},
      {":3478", {}, "", 0, "address :3478: missing host in address"},
      {"[]:3478", {}, "", 0, "address []:3478: missing host in address"},
      {"", def, "", 0, "address : missing host in address"},
      {"a:b:c", {}, "", 0, "address a:b:c: too many colons in address"},
      {"::1:5", {}, "", 0, "address ::1:5: too many colons in address"},
      {"[::1:5", {}, "", 0, "address [::1:5: missing ']' in address"},
      {"[::1]5", {}, "", 0, "address [::1]5: unexpected text after ']'"},
      {"[host]:5", {}, "", 0, "address [host]:5: invalid IPv6 address \"host\""},
      {"a b:5", {}, "", 0, "address a b:5: invalid host \"a b\""},
      {"u@h:5", {}, "", 0, "address u@h:5: invalid host \"u@h\""},
  };
  for (const auto& c : cases) {
    auto r = base::ParseHostPort(c.text, c.rules);
    if (c.host.empty()) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.err.text(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.err.text();
    EXPECT_EQ(r.value.host, c.host) << c.text;
    EXPECT_EQ(r.value.port, c.port) << c.text;
  }
}

TEST(ParseHostPort, TextFormBracketsIpv6) {
  EXPECT_EQ(base::ParseHostPort("[2001:db8::7]:80").value.String(), "[2001:db8::7]:80");
  EXPECT_EQ(base::ParseHostPort("10.0.0.1:80").value.String(), "10.0.0.1:80");
  EXPECT_EQ(base::ParseHostPort("h", {.default_port = 3478}).value.String(), "h:3478");
}

TEST(ParseUrl, TableOfUrls) {
  struct Case {
    std::string text;
    bool ok;
    std::string scheme, host;
    uint16_t port;
    std::string authority, target, error;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9000/v1?a=b", true, "ws", "127.0.0.1", 9000, "127.0.0.1:9000", "/v1?a=b",
       ""},
      {"wss://ctl.example/v1?x", true, "wss", "ctl.example", 443, "ctl.example", "/v1?x", ""},
      {"ws://ctl.example", true, "ws", "ctl.example", 80, "ctl.example", "/", ""},
      {"WSS://H:8443", true, "wss", "H", 8443, "H:8443", "/", ""},
      {"ws://[::1]:81/v1", true, "ws", "::1", 81, "[::1]:81", "/v1", ""},
      {"wss://[2001:db8::1]/announce", true, "wss", "2001:db8::1", 443, "[2001:db8::1]",
       "/announce", ""},
      {"ws://h?q", true, "ws", "h", 80, "h", "/?q", ""},
      {"ws://h/p#frag", true, "ws", "h", 80, "h", "/p", ""},
      {"http://h/x", true, "http", "h", 80, "h", "/x", ""},
      {"ws://localhost:99999/v1", false, "", "", 0, "", "",
       "url ws://localhost:99999/v1: port 99999 out of range 1-65535"},
      {"ws://localhost:65536", false, "", "", 0, "", "",
       "url ws://localhost:65536: port 65536 out of range 1-65535"},
      {"ws://localhost:0", false, "", "", 0, "", "",
       "url ws://localhost:0: port 0 out of range 1-65535"},
      {"ws:///v1", false, "", "", 0, "", "", "url ws:///v1: missing host"},
      {"ws://:80/v1", false, "", "", 0, "", "", "url ws://:80/v1: missing host in address"},
      {"ws://user@h/v1", false, "", "", 0, "", "",
       "url ws://user@h/v1: user information not allowed"},
      {"ws://h:x/v1", false, "", "", 0, "", "", "url ws://h:x/v1: invalid port \"x\""},
      {"/v1?role=1", false, "", "", 0, "", "", "url /v1?role=1: missing scheme"},
      {"://h", false, "", "", 0, "", "", "url ://h: missing scheme"},
      {"x y://h", false, "", "", 0, "", "", "url x y://h: invalid scheme"},
      {"foo://h", false, "", "", 0, "", "", "url foo://h: missing port in address"},
      {"ws://[::1/v1", false, "", "", 0, "", "", "url ws://[::1/v1: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = base::ParseUrl(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text << ": " << r.err.text();
    if (!c.ok) {
      EXPECT_EQ(r.err.text(), c.error) << c.text;
      continue;
    }
    EXPECT_EQ(r.value.scheme, c.scheme) << c.text;
    EXPECT_EQ(r.value.host.host, c.host) << c.text;
    EXPECT_EQ(r.value.host.port, c.port) << c.text;
    EXPECT_EQ(r.value.authority, c.authority) << c.text;
    EXPECT_EQ(r.value.target, c.target) << c.text;
  }
}

}  // namespace

/*
 * Pins the login URL for fixed inputs, with the tonce passed in so that the auth value is
 * repeatable, and checks that the form meant for logs stops right after `auth=`.
 */
#include "ws/ws/url.h"

#include <gtest/gtest.h>

namespace {

TEST(GetReqUrl, SignedLoginQuery) {
  auto u = ws::getReqUrl("wss://ctl.example:8443", "aa:bb:cc:dd:ee:ff", "0123456789abcdef",
                         "fedcba9876543210", 1700000000123456);
  const std::string auth =
      "MDEyMzQ1Njc4OWFiY2RlZjozMWFjNDBjZDc3NGVlMDdmNGM2NmI3ZmM4OGJiZTQ2YWQ2MDJhNzA5OGJiNzYyNGNiMzE"
      "xMThmMTYyNjI2Mzlj";
  ASSERT_EQ(auth.size(), 108u);
  EXPECT_EQ(
      u.url,
      "wss://ctl.example:8443/v1?role=1&peer_id=aa:bb:cc:dd:ee:ff&tonce=1700000000123456&auth=" +
          auth);
  EXPECT_EQ(
      u.logged,
      "wss://ctl.example:8443/v1?role=1&peer_id=aa:bb:cc:dd:ee:ff&tonce=1700000000123456&auth=");
  EXPECT_EQ(u.logged.find("fedcba9876543210"), std::string::npos);

  // With an empty address the result starts at the path; rfind from position 0 matches only at the
  // start, making this a prefix check.
  auto other = ws::getReqUrl("", "p", "0123456789abcdef", "fedcba9876543210", 1700000000123457);
  EXPECT_EQ(other.url.rfind("/v1?role=1&peer_id=p&tonce=1700000000123457&auth=", 0), 0u);
}

}  // namespace

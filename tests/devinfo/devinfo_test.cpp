/*
 * Runs devinfo::InitWith with a fake profile reader that fails twice, then checks that the
 * accessors return the profile from the third call. InitWith blocks until a read succeeds, so the
 * accessors are called after it returns.
 */
#include "devinfo/devinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <regex>

namespace {

// The 10-second retry pause, shortened to 10 ms; must be set before the divisor is first read.
const bool kFastClock = (::setenv("EDGESEED_TEST_TIME_DIVISOR", "1000", 1), true);

TEST(DeviceIdentity, RetriesUntilTheProfileIsReadThenKeepsIt) {
  ASSERT_TRUE(kFastClock);
  int calls = 0;
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  devinfo::InitWith([&]() -> base::Result<osys::DeviceInfo> {
    // The two failures carry different errors, showing that the retry does not depend on the kind
    // of error.
    if (++calls < 3) return base::Error(calls == 1 ? "no bus" : "get device mac failed");
    osys::DeviceInfo d;
    d.MAC = "AABBCCDDEEFF00112233";
    d.DevType = "FTTR网关";
    d.Vendor = "ACME";
    d.Model = "HG-1000";
    d.RamSize = 262144;
    d.FlashSize = 9;
    return d;
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(calls, 3);
  // Two failures mean two pauses of 10 ms each.
  EXPECT_GE(waited, std::chrono::milliseconds(20));
  // The whole output must match, so anything beyond two notices fails.
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(
          "(" +
          std::string(
              R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] Get Device Info failed, and wait 10s\n)") +
          "){2}")))
      << out;
  EXPECT_EQ(out.find("no bus"), std::string::npos) << "the error's own text is not printed";

  EXPECT_EQ(devinfo::PeerID(), "AABBCCDDEEFF00112233");
  EXPECT_EQ(devinfo::DevType(), "FTTR网关");
  EXPECT_EQ(devinfo::Vendor(), "ACME");
  EXPECT_EQ(devinfo::Model(), "HG-1000");
  EXPECT_EQ(devinfo::RamSize(), 262144u);
}

}  // namespace

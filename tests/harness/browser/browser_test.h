#pragma once
// A GoogleTest fixture that shares one browser among the tests of a suite: Chromium takes
// seconds to start, so a suite starts it once.
#include <gtest/gtest.h>

#include <string>

#include "harness/browser/browser_driver.h"

namespace harness {

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    browser_ = BrowserDriver::Start(&error).release();
    ASSERT_NE(browser_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(browser_, nullptr) << "the browser did not start"; }

  static inline BrowserDriver* browser_ = nullptr;
};

}  // namespace harness

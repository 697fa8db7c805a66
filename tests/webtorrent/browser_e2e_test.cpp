// End to end: a browser peer in headless Chromium meets the node through the npm
// bittorrent-tracker and fetches segments over a real WebRTC data channel from our stack.
// Runs inside the browser harness's network namespace (netns-run).
#include <gtest/gtest.h>

#include "browser_fixture.h"

using namespace webtorrent;
using namespace testing_peer;

TEST_F(BrowserE2eTest, BrowserOffersAndNodeAnswers) {
  cl->AddTorrent(res::GetInfoHash(kUrl).first, {tracker.url()});
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("send message to tracker"); }, 30));
  BrowserPeer browser(Args(true));
  CheckServed(browser);
}

TEST_F(BrowserE2eTest, NodeOffersAndBrowserAnswers) {
  BrowserPeer browser(Args(false));
  ASSERT_TRUE(browser.Line("ANNOUNCED").has_value());
  cl->AddTorrent(res::GetInfoHash(kUrl).first, {tracker.url()});
  CheckServed(browser);
}

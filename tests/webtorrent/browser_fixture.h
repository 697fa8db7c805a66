#pragma once
// The browser peer of the end-to-end tests (browser-peer/run.mjs in headless Chromium) as a child
// process: its arguments go in as JSON, its result lines come back; it dies with the test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "log_capture.h"
#include "node_script.h"
#include "temp_store.h"
#include "tracker_process.h"
#include "webtorrent/client.h"

namespace testing_peer {

using namespace webtorrent;

// The browser peer (browser-peer/run.mjs in headless Chromium) with the peer's arguments; it
// prints "ANNOUNCED" and "RESULT <json>" and holds its connection until released.
class BrowserPeer : public NodeScript {
 public:
  explicit BrowserPeer(const nlohmann::json& args)
      : NodeScript("tests/webtorrent/browser-peer/run.mjs", args) {}
};

// A node (peer client over our WebRTC stack, one stored resource) and the tracker, per test.
inline const std::string kUrl = "http://cdn.example/e2e/index.m3u8";
constexpr char kNodeId[] = "node-peer-id-0000001";
constexpr char kBrowserId[] = "browser-peer-id-0001";
inline const std::vector<uint64_t> kIds = {0, 1, 2, 3, 4};
inline const std::vector<size_t> kSizes = {0, 15, 10240, 25000, 1 << 20};

class BrowserE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(tracker.port(), 0) << "bittorrent-tracker did not start";
    store.Add(kUrl, "e2e-video", kIds, kSizes);
    auto cfg = std::make_shared<ClientConfig>();
    cfg->PeerID = kNodeId;  // no ICE servers: host candidates on the namespace's interface
    cfg->Rtc = rtc;         // empty: our WebRTC stack
    cl = Client::NewClient(cfg).value;
  }
  void TearDown() override { (void)cl->Close(); }

  nlohmann::json Args(bool browserOffers) {
    return {{"trackerUrl", tracker.url()}, {"infoHash", InfohashHex(res::GetInfoHash(kUrl).first)},
            {"peerId", kBrowserId},        {"url", kUrl},
            {"segmentIds", kIds},          {"offer", browserOffers}};
  }

  void CheckServed(BrowserPeer& browser) {
    auto text = browser.Line("RESULT ");
    ASSERT_TRUE(text.has_value()) << "the browser peer printed no result";
    auto result = nlohmann::json::parse(*text);
    ASSERT_FALSE(result.contains("error")) << result["error"];
    EXPECT_EQ(result["map"]["c"], 2);
    EXPECT_EQ(result["map"]["m"][kUrl][0], "0|1|2|3|4");
    ASSERT_EQ(result["segments"].size(), kIds.size());
    for (size_t k = 0; k < kIds.size(); ++k) {
      const auto& seg = result["segments"][k];
      EXPECT_EQ(seg["c"], 0);
      EXPECT_EQ(seg["i"], kUrl + "+" + std::to_string(kIds[k]));
      EXPECT_EQ(seg["s"], kSizes[k]);
      EXPECT_EQ(seg["bytes"], kSizes[k]);
      EXPECT_LE(seg["maxChunk"].get<size_t>(), kSegmentChunkMax);
      EXPECT_EQ(seg["sha1"], Sha1Hex(SegmentBytes(kIds[k], kSizes[k]))) << "segment " << kIds[k];
      auto ev = cl->GetUploadInfo();
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->SegmentID, kIds[k]);
      EXPECT_EQ(ev->UploadBytes, kSizes[k]);
      EXPECT_EQ(ev->ToPeerId, kBrowserId);
    }
    ASSERT_TRUE(WaitFor(
        [&] { return cl->GetStat()["Ress"][0]["Peers"][0]["Events"].size() == kIds.size(); }));
    auto peer = cl->GetStat()["Ress"][0]["Peers"][0];
    EXPECT_EQ(peer["ToPeerId"], kBrowserId);
    EXPECT_NE(peer["RemoteAddr"].get<std::string>().find("10.77.0.1:"), std::string::npos) << peer;
    browser.Release();
    EXPECT_TRUE(WaitFor([&] { return cl->GetStat()["Ress"][0]["Peers"].empty(); }, 30));
  }

  std::shared_ptr<RtcSignaling> rtc;  // set by a derived fixture's constructor to wrap the stack
  LogCapture logs;
  TrackerProcess tracker;
  TempStore store;
  std::shared_ptr<Client> cl;
};

}  // namespace testing_peer

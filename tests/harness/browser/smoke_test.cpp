// Proves the harness on this machine: two Chromium peer connections in one page, signalled
// through the driver exactly as a C++ test signals its own stack, exchange messages intact.
#include <gtest/gtest.h>

#include "harness/browser/browser_test.h"

namespace harness {
namespace {

// Adds nothing to the fixture; its name groups the tests below into one suite, which shares one
// browser.
class BrowserHarnessTest : public BrowserTest {};

TEST_F(BrowserHarnessTest, TwoPeersSignalledThroughTheDriverExchangeMessages) {
  std::string err;
  auto offer = browser_->Must("createOffer", {{"pc", "a"}}, &err);
  ASSERT_FALSE(offer.is_null()) << err;
  EXPECT_EQ(offer["type"], "offer");
  // Non-trickle: the offer carries a host candidate on the namespace's interface.
  EXPECT_NE(offer["sdp"].get<std::string>().find(" 10.77.0.1 "), std::string::npos) << offer["sdp"];

  auto answer = browser_->Must("acceptOffer", {{"pc", "b"}, {"sdp", offer["sdp"]}}, &err);
  ASSERT_FALSE(answer.is_null()) << err;
  EXPECT_EQ(answer["type"], "answer");
  ASSERT_FALSE(
      browser_->Must("setRemote", {{"pc", "a"}, {"type", "answer"}, {"sdp", answer["sdp"]}}, &err)
          .is_null())
      << err;
  // Each side opens its channel in its own time, so both are awaited before anything is sent.
  ASSERT_FALSE(browser_->Must("waitOpen", {{"pc", "a"}}, &err).is_null()) << err;
  ASSERT_FALSE(browser_->Must("waitOpen", {{"pc", "b"}}, &err).is_null()) << err;

  struct Case {
    const char* kind;
    size_t size;
  };
  // Covers both kinds, empty messages, and 262144 bytes, which cannot fit in one network packet.
  const Case cases[] = {
      {"text", 5}, {"binary", 65536}, {"text", 0}, {"binary", 0}, {"binary", 262144}};
  for (const auto& c : cases) {
    auto sent = browser_->Must("send", {{"pc", "a"}, {"kind", c.kind}, {"size", c.size}}, &err);
    ASSERT_FALSE(sent.is_null()) << err;
    // Compares the page's hash with one computed here, so a difference between the two payload
    // generators shows up before delivery is checked.
    EXPECT_EQ(sent["sha1"], Sha1Hex(PatternPayload(c.kind, c.size))) << c.kind << " " << c.size;
  }
  auto sent = browser_->Must("send", {{"pc", "b"}, {"kind", "text"}, {"text", "héllo"}}, &err);
  ASSERT_FALSE(sent.is_null()) << err;

  // Asks for the five case messages on b; the loop then compares by index, so they must also
  // arrive in the order sent.
  auto got = browser_->Must("messages", {{"pc", "b"}, {"count", std::size(cases)}}, &err);
  ASSERT_FALSE(got.is_null()) << err;
  ASSERT_EQ(got["messages"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& m = got["messages"][i];
    EXPECT_EQ(m["kind"], cases[i].kind) << i;
    EXPECT_EQ(m["size"], cases[i].size) << i;
    EXPECT_EQ(m["sha1"], Sha1Hex(PatternPayload(cases[i].kind, cases[i].size))) << i;
  }
  // The hash covers only bytes; this checks that text also comes back readable, here the first
  // five letters of the pattern.
  EXPECT_EQ(got["messages"][0]["text"], "abcde");

  auto back = browser_->Must("messages", {{"pc", "a"}, {"count", 1}}, &err);
  ASSERT_FALSE(back.is_null()) << err;
  EXPECT_EQ(back["messages"][0]["text"], "héllo");
  // Size counts UTF-8 bytes, not characters: "é" takes two, so five characters make 6.
  EXPECT_EQ(back["messages"][0]["size"], 6);

  ASSERT_FALSE(browser_->Must("closeChannel", {{"pc", "a"}}, &err).is_null()) << err;
  // Only a closed its channel; b must notice that through the connection.
  EXPECT_FALSE(
      browser_->Must("waitState", {{"pc", "b"}, {"channelState", "closed"}}, &err).is_null())
      << err;
  EXPECT_FALSE(browser_->Must("closePeer", {{"pc", "a"}}, &err).is_null()) << err;
  EXPECT_FALSE(browser_->Must("closePeer", {{"pc", "b"}}, &err).is_null()) << err;
}

TEST_F(BrowserHarnessTest, LoopbackPairCarriesBulkDataIntact) {
  std::string err;
  auto r = browser_->Must("loopback", {{"size", 65536}, {"count", 64}}, &err);
  ASSERT_FALSE(r.is_null()) << err;
  EXPECT_TRUE(r["intact"].get<bool>());
  // 64 messages of 65536 bytes make 4194304 bytes in total.
  EXPECT_EQ(r["bytes"], 65536 * 64);
  EXPECT_GT(r["ms"].get<double>(), 0);
}

TEST_F(BrowserHarnessTest, ErrorsComeBackAsReplies) {
  // Uses Call, not Must, because the error reply itself is what is checked.
  auto r = browser_->Call("send", {{"pc", "nobody"}});
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["error"], "no peer \"nobody\"");
  r = browser_->Call("noSuchCommand");
  EXPECT_FALSE(r["ok"].get<bool>());
  // The command is known but its SDP is malformed, so the failure comes from handling the
  // description.
  r = browser_->Call("acceptOffer", {{"pc", "bad"}, {"sdp", "v=0\r\nnonsense"}});
  EXPECT_FALSE(r["ok"].get<bool>());
  // The refused offer may have left a peer named "bad" behind. The reply is ignored, as it does
  // not matter here whether there was one to close.
  browser_->Call("closePeer", {{"pc", "bad"}});
  // The driver keeps serving after errors.
  r = browser_->Call("messages", {{"pc", "nobody"}, {"timeoutMs", 10}});
  EXPECT_FALSE(r["ok"].get<bool>());
}

}  // namespace
}  // namespace harness

/*
 * Runs one fixed list of messages over an open channel, first from the node to the browser, then
 * back. The outgoing ones are all written before the browser is asked for what it received, and
 * are compared by position, so nothing else may have been sent on the channel earlier. The way
 * back goes one message at a time. The two callbacks hide which channel type is under test.
 */
#pragma once
// Messages of every kind and size that matters, both ways between a node-side channel and the
// harness's Chromium peer; used by the stack's and the adapter's browser tests alike.
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>

#include "harness/browser/browser_driver.h"

namespace rtctest {

// An empty message also gives n == 0, so only err tells a failure from a valid read.
struct ReadOut {
  size_t n = 0;
  bool isText = false;
  std::string err;  // empty on success
};
using WriteFn = std::function<std::string(std::span<const uint8_t> data, bool isText)>;
using ReadFn = std::function<ReadOut(std::span<uint8_t> buf)>;

// A failed ASSERT ends only this function; the calling test carries on after it.
inline void ExchangeWithChromium(harness::BrowserDriver& driver, const std::string& pc, const WriteFn& write,
                                 const ReadFn& read) {
  struct Case {
    const char* kind;
    size_t size;
  };
  // Empty messages are listed in both kinds because they must still arrive as messages and keep
  // their kind.
  const Case cases[] = {{"text", 5}, {"binary", 7}, {"text", 0}, {"binary", 0}, {"binary", 10240}, {"binary", 65536},
                        {"text", 65536}};
  for (const auto& k : cases) {
    std::string payload = harness::PatternPayload(k.kind, k.size);
    auto err = write({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, std::string_view(k.kind) == "text");
    ASSERT_EQ(err, "");
  }
  std::string err;
  auto got = driver.Must("messages", {{"pc", pc}, {"count", std::size(cases)}}, &err);
  ASSERT_FALSE(got.is_null()) << err;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& m = got["messages"][i];
    EXPECT_EQ(m["kind"], cases[i].kind) << i;
    EXPECT_EQ(m["size"], cases[i].size) << i;
    EXPECT_EQ(m["sha1"], harness::Sha1Hex(harness::PatternPayload(cases[i].kind, cases[i].size))) << i;
  }
  // Larger than the biggest case, 65536 bytes, so no read in this loop runs short of room.
  std::vector<uint8_t> buf(70000);
  for (const auto& k : cases) {
    ASSERT_FALSE(driver.Must("send", {{"pc", pc}, {"kind", k.kind}, {"size", k.size}}, &err).is_null()) << err;
    auto r = read(buf);
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.isText, std::string_view(k.kind) == "text");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.n), harness::PatternPayload(k.kind, k.size))
        << k.kind << " " << k.size;
  }
  // A message longer than the buffer fails that read only.
  ASSERT_FALSE(driver.Must("send", {{"pc", pc}, {"kind", "binary"}, {"size", 100}}, &err).is_null()) << err;
  ASSERT_FALSE(driver.Must("send", {{"pc", pc}, {"kind", "text"}, {"text", "ok"}}, &err).is_null()) << err;
  // The 100-byte message does not fit into 50. The read after it must return "ok", not the rest of
  // the long message.
  std::vector<uint8_t> small(50);
  EXPECT_NE(read(small).err, "");
  auto r = read(small);
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small.data()), r.n), "ok");
}

}  // namespace rtctest

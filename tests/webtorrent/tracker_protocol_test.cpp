/*
 * Checks the text form of tracker messages in memory, with no tracker or socket. Binary strings go
 * through the JSON encoder and parser and must come back byte for byte, while malformed ones must
 * give exact error texts. Encoded requests and answers are compared as whole strings, so field
 * order, escaping and left-out fields are all pinned. Decoding is probed with mixed, misspelt,
 * over-nested and mistyped messages.
 */
#include "webtorrent/tracker_protocol.h"

#include <gtest/gtest.h>

#include "base/json.h"

using namespace webtorrent;

namespace {

// Writes a binary string as the value of a JSON object and reads it back through the parser.
std::string RoundTripThroughJson(const std::string& bytes, std::string* wire) {
  base::Json j = base::JsonObject();
  // Each byte becomes the code point of the same number, which keeps the JSON valid UTF-8: byte E9
  // turns into U+00E9, written as C3 A9.
  j["v"] = binaryToJsonString(bytes);
  *wire = base::JsonEncode(j);
  auto back = nlohmann::json::parse(*wire)["v"].get<std::string>();
  // The parser returns UTF-8 text, so code points still have to be narrowed back to single bytes
  // here.
  auto r = decodeJsonByteString(back);
  EXPECT_TRUE(r.ok()) << r.err.text();
  return r.value;
}

}  // namespace

TEST(BinaryString, BytesSurviveTheJsonText) {
  struct Case {
    std::string bytes;
    std::string wire;
  } cases[] = {
      {"A", R"({"v":"A"})"},
      {"\xE9", "{\"v\":\"\xC3\xA9\"}"},
      {"\n", R"({"v":"\n"})"},
      {std::string(20, '\0'), "{\"v\":\"" +
                                  [] {
                                    std::string s;
                                    for (int i = 0; i < 20; ++i) s += "\\u0000";
                                    return s;
                                  }() +
                                  "\"}"},
  };
  for (const auto& c : cases) {
    std::string wire;
    // This call fills wire, so it has to come before the comparison of the wire text.
    EXPECT_EQ(RoundTripThroughJson(c.bytes, &wire), c.bytes);
    EXPECT_EQ(wire, c.wire);
  }
}

TEST(BinaryString, InfoHashErrors) {
  // Twenty FF bytes take 40 bytes as UTF-8, so the length check must count decoded bytes, not
  // those of the text.
  auto ok = jsonStringToInfoHash(binaryToJsonString(std::string(20, '\xFF')));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value[19], 0xFF);

  // The literal is split after \x80 because a hex escape takes every hex digit that follows, and
  // "a" is one.
  auto wide = jsonStringToInfoHash(
      "aaaa\xC4\x80"
      "aaaaaaaaaaaaaaa");  // U+0100 in the middle
  EXPECT_EQ(wide.err.text(), "rune out of bounds: 256");
  // Bytes decoded before the rune that does not fit stay in value, so a caller must look at err
  // before using it.
  auto partial = decodeJsonByteString("ab\xC4\x80");
  EXPECT_EQ(partial.value, "ab");

  auto shortOne = jsonStringToInfoHash(std::string(19, 'x'));
  EXPECT_EQ(shortOne.err.text(), "string decoded to 19 bytes");
}

TEST(AnnounceEvent, NamesBothWays) {
  EXPECT_EQ(AnnounceEventString(AnnounceEvent::None), "");
  EXPECT_EQ(AnnounceEventString(AnnounceEvent::Started), "started");
  // A number cast into the enum gives the empty name, the same as None.
  EXPECT_EQ(AnnounceEventString(static_cast<AnnounceEvent>(7)), "");
  EXPECT_EQ(ParseAnnounceEvent("stopped").value, AnnounceEvent::Stopped);
  EXPECT_EQ(ParseAnnounceEvent("completed").value, AnnounceEvent::Completed);
  EXPECT_EQ(ParseAnnounceEvent("Started").err.text(), "unknown event");
}

TEST(AnnounceRequest, WithAndWithoutOffer) {
  AnnounceRequest r;
  r.Numwant = 1;
  r.Event = "started";
  r.Action = "announce";
  r.InfoHash = binaryToJsonString(std::string(20, 'a'));
  r.PeerID = "peer<&>";
  r.Offers.push_back({binaryToJsonString("\x01\x02"), {"offer", "v=0\r\n"}});
  r.Role = 1;
  EXPECT_EQ(
      EncodeAnnounceRequest(r).value,
      R"({"numwant":1,"uploaded":0,"downloaded":0,"event":"started","action":"announce",)"
      R"("info_hash":"aaaaaaaaaaaaaaaaaaaa","peer_id":"peer\u003c\u0026\u003e",)"
      R"("offers":[{"offer_id":"\u0001\u0002","offer":{"type":"offer","sdp":"v=0\r\n"}}],"role":1})");

  // Unset event and role vanish from the text, whereas zero counters stay and an empty offer list
  // is written as null.
  AnnounceRequest bare;
  bare.Action = "announce";
  bare.InfoHash = "x";
  bare.PeerID = "p";
  EXPECT_EQ(
      EncodeAnnounceRequest(bare).value,
      R"({"numwant":0,"uploaded":0,"downloaded":0,"action":"announce","info_hash":"x","peer_id":"p","offers":null})");
}

TEST(AnnounceResponse, AnswerWrittenWithoutAbsentFields) {
  AnnounceResponse a;
  a.InfoHash = "ih";
  a.Action = "announce";
  a.PeerID = "me";
  a.ToPeerID = "you";
  a.Answer = TrackerSdp{"answer", "sdp"};
  a.OfferID = "oid";
  EXPECT_EQ(EncodeAnnounceResponse(a).value,
            R"({"info_hash":"ih","action":"announce","peer_id":"me","to_peer_id":"you",)"
            R"("answer":{"type":"answer","sdp":"sdp"},"offer_id":"oid"})");
}

TEST(AnnounceResponse, MessageKinds) {
  auto both = DecodeAnnounceResponse(
      R"({"info_hash":"x","action":"announce","offer":{"type":"offer","sdp":"o"},"answer":{"type":"answer","sdp":"a"},"offer_id":"id","peer_id":"p"})");
  ASSERT_TRUE(both.ok()) << both.err.text();
  EXPECT_TRUE(both.value.Offer.has_value());  // the reader handles a present offer first

  // The capitalised type is accepted and stored in lower case, so later comparisons need only one
  // spelling.
  auto capital = DecodeAnnounceResponse(
      R"({"action":"announce","answer":{"type":"Answer","sdp":"a"},"offer_id":"i"})");
  ASSERT_TRUE(capital.ok()) << capital.err.text();
  ASSERT_TRUE(capital.value.Answer.has_value());
  EXPECT_EQ(capital.value.Answer->type, "answer");
  EXPECT_FALSE(capital.value.Offer.has_value());

  EXPECT_FALSE(DecodeAnnounceResponse(R"({"answer":{"type":"bogus","sdp":"a"}})").ok());
  EXPECT_FALSE(DecodeAnnounceResponse("not json").ok());
  // Nothing a tracker sends nests deeper than a description inside the message.
  EXPECT_EQ(DecodeAnnounceResponse(std::string(1000 * 1000, '[')).err.text(), "exceeded max depth");
  // Eight arrays inside the object make nine levels, which is refused; the six in the next check
  // make seven, which passes.
  EXPECT_EQ(DecodeAnnounceResponse(R"({"x":[[[[[[[[1]]]]]]]]})").err.text(), "exceeded max depth");
  EXPECT_TRUE(DecodeAnnounceResponse(R"({"x":[[[[[[1]]]]]]})").ok());
  // One field of the wrong type fails the whole message.
  EXPECT_FALSE(DecodeAnnounceResponse(R"({"interval":"soon"})").ok());

  // The unknown "extra" field is ignored, and fields not sent stay empty.
  auto ack = DecodeAnnounceResponse(
      R"({"info_hash":"x","action":"announce","interval":120,"extra":true})");
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack.value.Interval, 120);
  EXPECT_FALSE(ack.value.Complete.has_value());
  EXPECT_FALSE(ack.value.Answer || ack.value.Offer);

  // An interval of 0 that was sent must remain distinct from one that is absent.
  auto zero = DecodeAnnounceResponse(R"({"interval":0})");
  EXPECT_TRUE(zero.value.Interval.has_value());
}

// Datagrams come from the network: whatever they hold, decoding must fail cleanly or give a
// message whose attribute readers fail cleanly. ASan turns any stray read into a failure here.
#include <gtest/gtest.h>

#include <random>

#include "platform/stun/attributes.h"
#include "platform/stun/message.h"

namespace {

// The length goes in as given and is never computed from a body, so a case can claim more or less
// than it carries. The cookie bytes and the transaction ID 1 to 12 stay fixed.
std::vector<uint8_t> Header(uint16_t type, uint16_t length) {
  return {static_cast<uint8_t>(type >> 8),
          static_cast<uint8_t>(type),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length),
          0x21,
          0x12,
          0xa4,
          0x42,
          1,
          2,
          3,
          4,
          5,
          6,
          7,
          8,
          9,
          10,
          11,
          12};
}

// Appends the body without touching the header's length field; the caller must pass a length that
// fits, or one that deliberately doesn't.
std::vector<uint8_t> With(std::vector<uint8_t> head, std::initializer_list<int> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Touches everything a client could read from a decoded message.
void ReadAll(const stun::Message& m) {
  (void)m.String();
  (void)stun::GetMappedAddress(m);
  (void)stun::GetXorMappedAddress(m);
  (void)stun::GetResponseOrigin(m);
  (void)stun::GetOtherAddress(m);
  (void)stun::GetSoftware(m);
  // Both address decoders run on every value whatever its type, so text and odd-sized values reach
  // them too.
  for (const auto& a : m.attributes) {
    (void)a.String();
    (void)stun::DecodeAddress(a.value);
    (void)stun::DecodeXorAddress(a.value, m.transactionId);
  }
}

TEST(StunMalformed, RejectedWithAReason) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // In the attribute cases the header length matches the body, so only the attribute walk can
  // object. In "attribute overruns" the 8-byte body holds a 4-byte attribute header claiming 8
  // value bytes with 4 left. In "second attribute overruns" a valid empty attribute uses 4 of the
  // 12 bytes, and the next one claims 8 with 4 left.
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0x00}},
      {"19 bytes",
       [] {
         auto h = Header(0x0101, 0);
         h.pop_back();
         return h;
       }()},
      {"top bits set", Header(0xC101, 0)},
      {"bad cookie",
       [] {
         auto h = Header(0x0101, 0);
         h[4] = 0;
         return h;
       }()},
      {"length not multiple of 4", With(Header(0x0101, 2), {0, 0})},
      {"length beyond datagram", Header(0x0101, 4)},
      {"length short of datagram", With(Header(0x0101, 0), {0, 0, 0, 0})},
      {"attribute overruns", With(Header(0x0101, 8), {0x00, 0x20, 0x00, 0x08, 0, 1, 0, 0})},
      {"attribute padding missing",
       With(Header(0x0101, 8), {0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd'})},
      {"huge attribute length", With(Header(0x0101, 4), {0x00, 0x01, 0xff, 0xff})},
      {"second attribute overruns",
       With(Header(0x0101, 12), {0x80, 0x22, 0x00, 0x00, 0x00, 0x20, 0x00, 0x08, 0, 1, 0, 0})},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a reason from an earlier case can't satisfy the check
    // below.
    std::string why;
    EXPECT_FALSE(stun::Decode(c.bytes, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

TEST(StunMalformed, BadAttributeValuesReadAsAbsent) {
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<uint8_t> value;
  };
  // A valid value is 8 bytes for family 1 and 20 for family 2. The 7-byte case is padded to 8 on
  // the wire, so it fails only if the reader goes by the attribute's own length and leaves the pad
  // byte out.
  const Case cases[] = {
      {"empty address", stun::kAttrMappedAddress, {}},
      {"short IPv4", stun::kAttrXorMappedAddress, {0, 1, 0, 0, 1, 2, 3}},
      {"long IPv4", stun::kAttrOtherAddress, {0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"short IPv6", stun::kAttrXorMappedAddress, {0, 2, 0, 0, 1, 2, 3, 4}},
      {"unknown family", stun::kAttrResponseOrigin, {0, 3, 0, 0, 1, 2, 3, 4}},
      {"family zero", stun::kAttrMappedAddress, {0, 0, 0, 0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    stun::Message m;
    m.cls = stun::Class::SuccessResponse;
    m.Add(c.type, c.value);
    auto back = stun::Decode(m.Encode());
    // Decoding must succeed here: a bad value inside a well-framed attribute is for the typed
    // readers to refuse, not the decoder.
    ASSERT_TRUE(back) << c.name;
    EXPECT_FALSE(stun::GetMappedAddress(*back)) << c.name;
    EXPECT_FALSE(stun::GetXorMappedAddress(*back)) << c.name;
    EXPECT_FALSE(stun::GetResponseOrigin(*back)) << c.name;
    EXPECT_FALSE(stun::GetOtherAddress(*back)) << c.name;
    ReadAll(*back);
  }
  // An empty SOFTWARE is still present, just empty.
  stun::Message m;
  m.Add(stun::kAttrSoftware, {});
  EXPECT_EQ(stun::GetSoftware(*stun::Decode(m.Encode())), "");
}

TEST(StunMalformed, RandomMutationsNeverBreakTheDecoder) {
  stun::Message seed;
  seed.cls = stun::Class::SuccessResponse;
  // The ID has to exist before the next attribute is added, because the XOR form of an IPv6
  // address is masked with it.
  seed.NewTransactionId();
  seed.Add(stun::kAttrXorMappedAddress,
           stun::EncodeXorAddress(*stun::Address::Parse("[2001:db8::1]:4000"), seed.transactionId));
  seed.Add(stun::kAttrOtherAddress, stun::EncodeAddress(*stun::Address::Parse("192.0.2.9:3479")));
  seed.Add(stun::kAttrSoftware, {'s', 'r', 'v'});
  // This is 64 bytes: a 20-byte header, then 24 for the IPv6 address, 12 for the IPv4 one and 8
  // for the three letters with their pad byte.
  const auto valid = seed.Encode();

  std::mt19937 rng(20261215);  // fixed seed: a failure must reproduce
  // The upper bound is included, hence size - 1 when picking an index.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); };
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> d = valid;
    switch (i % 4) {
      case 0:  // flip a few bytes anywhere, header included
        // pick(3) can give 0, so about a quarter of these rounds decode the seed unchanged.
        for (size_t k = pick(3); k-- > 0;) d[pick(d.size() - 1)] = static_cast<uint8_t>(pick(255));
        break;
      case 1:  // truncate or extend
        d.resize(pick(d.size() + 8), static_cast<uint8_t>(pick(255)));
        break;
      case 2: {  // random body behind a valid header whose length matches
        // The body is 0 to 64 bytes in steps of 4, and the resize keeps the seed's first 20 bytes
        // as the header.
        d.resize(stun::kHeaderSize + 4 * pick(16));
        for (size_t k = stun::kHeaderSize; k < d.size(); ++k)
          d[k] = static_cast<uint8_t>(pick(255));
        // Without a matching length, nearly all of these would stop at the header check and never
        // reach the attribute walk.
        d[2] = static_cast<uint8_t>((d.size() - stun::kHeaderSize) >> 8);
        d[3] = static_cast<uint8_t>(d.size() - stun::kHeaderSize);
        break;
      }
      default:  // pure noise
        d.resize(pick(64));
        for (auto& b : d) b = static_cast<uint8_t>(pick(255));
    }
    auto m = stun::Decode(d);
    // Rejection is a fine outcome for a mutated datagram.
    if (!m) continue;
    ++decoded;
    ReadAll(*m);
    // What decodes re-encodes to a message that decodes to the same thing.
    auto again = stun::Decode(m->Encode());
    ASSERT_TRUE(again);
    // Messages are compared rather than bytes, since a mutated datagram may carry any value in its
    // padding.
    ASSERT_EQ(*again, *m);
  }
  EXPECT_GT(decoded, 1000);  // the loop reached the attribute readers, not just the header checks
}

}  // namespace

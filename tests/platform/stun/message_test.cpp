/*
 * Checks the message codec against fixed bytes in both directions, then by round trips through
 * Encode and Decode. The fixed bytes matter because a mistake made the same way on both sides
 * would survive a round trip. Typed readers such as GetXorMappedAddress work on the decoded
 * attributes and give an empty result when theirs is absent. XOR addresses depend on the message's
 * transaction ID, so the ID is settled before they are encoded. The last test covers the text form
 * of addresses.
 */
#include "platform/stun/message.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/stun/attributes.h"

namespace {

// Takes ints so that hex literals need no casts; the braces select the vector's iterator-range
// constructor, which narrows each value to a byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  return {v.begin(), v.end()};
}

// The same twelve bytes stand at offset 8 of the sample below, and their base64 form is the id=
// text expected in both String checks.
constexpr stun::TransactionId kVectorId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                           0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The sample IPv4 response of RFC 5769 section 2.2 (integrity and fingerprint carried raw).
const std::vector<uint8_t> kRfc5769Ipv4Response = Bytes({
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
});

TEST(StunMessage, DecodesTheRfc5769SampleResponse) {
  std::string why;
  auto m = stun::Decode(kRfc5769Ipv4Response, &why);
  ASSERT_TRUE(m) << why;
  EXPECT_EQ(m->method, stun::kMethodBinding);
  EXPECT_EQ(m->cls, stun::Class::SuccessResponse);
  EXPECT_EQ(m->transactionId, kVectorId);
  ASSERT_EQ(m->attributes.size(), 4u);
  // The header is not counted: 16 + 12 + 24 + 8 = 60, where the 11-byte text takes 4 + 12 with its
  // padding.
  EXPECT_EQ(m->Length(), 0x3cu);
  // The port on the wire is 0xa147, and XOR with the cookie's upper half 0x2112 gives 0x8055,
  // which is 32853.
  EXPECT_EQ(stun::GetXorMappedAddress(*m)->String(), "192.0.2.1:32853");
  // The sample pads this text with a space, so keeping the padding would show up as a trailing
  // blank.
  EXPECT_EQ(stun::GetSoftware(*m), "test vector");
  EXPECT_FALSE(stun::GetMappedAddress(*m));
  EXPECT_FALSE(stun::GetOtherAddress(*m));
  EXPECT_EQ(m->String(),
            "Binding success response l=60 attrs=4 id=t+enAbw01ob6h9+u "
            "[SOFTWARE, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY, FINGERPRINT]");
  EXPECT_EQ(m->attributes[3].String(), "FINGERPRINT: 0xc07d4c96");
  EXPECT_EQ(m->attributes[0].String(), "SOFTWARE: 0x7465737420766563746f72");
}

TEST(StunMessage, EncodesBindingRequestWithChangeRequest) {
  stun::Message m;
  m.transactionId = kVectorId;
  m.Add(stun::kAttrChangeRequest, stun::ChangeRequestValue(stun::kChangeIp | stun::kChangePort));
  // 20 for the header, 4 for the attribute header and 4 for the value.
  EXPECT_EQ(m.EncodedSize(), 28u);
  EXPECT_EQ(m.Encode(), Bytes({0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7,
                               0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,
                               0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06}));
  EXPECT_EQ(m.String(), "Binding request l=8 attrs=1 id=t+enAbw01ob6h9+u [CHANGE-REQUEST]");
  EXPECT_EQ(m.attributes[0].String(), "CHANGE-REQUEST: 0x00000006");
  EXPECT_EQ(stun::BindingRequest().Encode().size(), stun::kHeaderSize);
}

// The two class bits sit at 0x0010 and 0x0100, between the method's bits. Method 1 as an error
// response is therefore 0x0001 + 0x0110 = 0x0111, and method 0xFFF with both class bits fills all
// 14 bits, 0x3FFF.
TEST(StunMessage, MessageTypeCarriesMethodAndClass) {
  struct Case {
    uint16_t method;
    stun::Class cls;
    uint16_t type;
    std::string text;
  };
  const Case cases[] = {
      {0x001, stun::Class::Request, 0x0001, "Binding request"},
      {0x001, stun::Class::Indication, 0x0011, "Binding indication"},
      {0x001, stun::Class::SuccessResponse, 0x0101, "Binding success response"},
      {0x001, stun::Class::ErrorResponse, 0x0111, "Binding error response"},
      {0x003, stun::Class::Request, 0x0003, "Allocate request"},
      {0xFFF, stun::Class::ErrorResponse, 0x3FFF, "0xfff error response"},
  };
  for (const auto& c : cases) {
    stun::Message m;
    m.method = c.method;
    m.cls = c.cls;
    const auto bytes = m.Encode();
    EXPECT_EQ((bytes[0] << 8) | bytes[1], c.type) << c.text;
    auto back = stun::Decode(bytes);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->method, c.method);
    EXPECT_EQ(back->cls, c.cls);
    // Only the start is compared; length, attribute count and ID follow it.
    EXPECT_EQ(back->String().substr(0, c.text.size()), c.text);
  }
}

TEST(StunMessage, AddressAttributesRoundTripBothFamilies) {
  auto m = stun::BindingRequest();
  m.cls = stun::Class::SuccessResponse;
  const auto v4 = stun::Address::Parse("203.0.113.7:3478").value();
  const auto v6 = stun::Address::Parse("[2001:db8:1234:5678:11:2233:4455:6677]:32853").value();
  m.Add(stun::kAttrXorMappedAddress, stun::EncodeXorAddress(v6, m.transactionId));
  m.Add(stun::kAttrMappedAddress, stun::EncodeAddress(v4));
  m.Add(stun::kAttrOtherAddress, stun::EncodeAddress(v6));
  m.Add(stun::kAttrResponseOrigin, stun::EncodeAddress(v4));
  m.Add(stun::kAttrSoftware, {'a', 'b', 'c'});  // padded on the wire

  auto back = stun::Decode(m.Encode());
  ASSERT_TRUE(back);
  // The original holds three letters for SOFTWARE, so equality also shows that the pad byte was
  // dropped.
  EXPECT_EQ(*back, m);
  EXPECT_EQ(stun::GetXorMappedAddress(*back), v6);
  EXPECT_EQ(stun::GetXorMappedAddress(*back)->String(),
            "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
  EXPECT_EQ(stun::GetMappedAddress(*back)->String(), "203.0.113.7:3478");
  EXPECT_EQ(stun::GetOtherAddress(*back), v6);
  EXPECT_EQ(stun::GetResponseOrigin(*back), v4);
  EXPECT_EQ(stun::GetSoftware(*back), "abc");
  // The XOR form really is masked: read plainly it is another address.
  EXPECT_NE(stun::DecodeAddress(back->attributes[0].value), v6);
}

TEST(StunMessage, FreshTransactionIdsDiffer) {
  std::set<stun::TransactionId> seen;
  auto m = stun::BindingRequest();
  for (int i = 0; i < 64; ++i) {
    m.NewTransactionId();
    seen.insert(m.transactionId);
  }
  // A repeated ID would collapse in the set and lower the count.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(seen.count(stun::TransactionId{}), 0u);
}

TEST(StunAddress, ParseRejectsMalformedText) {
  // 65536 is one past the largest port, and an IPv6 address needs its brackets because its colons
  // would otherwise run into the port's.
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:x", "host:1",
                          "[::1]", "[::1:5", "::1:5", "1.2.3.4:123456"}) {
    EXPECT_FALSE(stun::Address::Parse(bad)) << bad;
  }
  EXPECT_EQ(stun::Address::Parse("[::1]:5")->String(), "[::1]:5");
  EXPECT_EQ(stun::Address::Parse("0.0.0.0:0")->String(), "0.0.0.0:0");
}

}  // namespace

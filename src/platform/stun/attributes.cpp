/*
 * Gives typed access to the attributes of a Message: each getter finds the raw attribute by type
 * and decodes its value, returning nothing if it is absent. Address values go through the plain or
 * the XOR decoder of address.cpp, which also reject a malformed one. AttributeName turns a type
 * into text for logs and error messages.
 */
#include "platform/stun/attributes.h"

#include <cstdio>

namespace stun {
namespace {

std::optional<Address> PlainAddress(const Message& m, uint16_t type) {
  const RawAttribute* a = m.Find(type);
  if (a == nullptr) return std::nullopt;
  return DecodeAddress(a->value);
}

}  // namespace

// Big-endian, as on the wire: kChangeIp | kChangePort is 6 and gives the bytes 00 00 00 06.
std::vector<uint8_t> ChangeRequestValue(uint32_t flags) {
  return {static_cast<uint8_t>(flags >> 24), static_cast<uint8_t>(flags >> 16),
          static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
}

std::optional<Address> GetMappedAddress(const Message& m) {
  return PlainAddress(m, kAttrMappedAddress);
}

// Unmasking uses the id stored in `m` itself, so an IPv6 result is right only while that id is the
// one the message arrived with.
std::optional<Address> GetXorMappedAddress(const Message& m) {
  const RawAttribute* a = m.Find(kAttrXorMappedAddress);
  if (a == nullptr) return std::nullopt;
  return DecodeXorAddress(a->value, m.transactionId);
}

std::optional<Address> GetResponseOrigin(const Message& m) {
  return PlainAddress(m, kAttrResponseOrigin);
}

std::optional<Address> GetOtherAddress(const Message& m) {
  return PlainAddress(m, kAttrOtherAddress);
}

// Bytes are copied as received, with no text check; an attribute of zero length gives an empty
// string, not nullopt.
std::optional<std::string> GetSoftware(const Message& m) {
  const RawAttribute* a = m.Find(kAttrSoftware);
  if (a == nullptr) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}

std::string AttributeName(uint16_t type) {
  switch (type) {
    case kAttrMappedAddress: return "MAPPED-ADDRESS";
    case kAttrChangeRequest: return "CHANGE-REQUEST";
    case kAttrUsername: return "USERNAME";
    case kAttrMessageIntegrity: return "MESSAGE-INTEGRITY";
    case kAttrErrorCode: return "ERROR-CODE";
    case kAttrUnknownAttributes: return "UNKNOWN-ATTRIBUTES";
    case kAttrRealm: return "REALM";
    case kAttrNonce: return "NONCE";
    case kAttrXorMappedAddress: return "XOR-MAPPED-ADDRESS";
    case kAttrPadding: return "PADDING";
    case kAttrResponsePort: return "RESPONSE-PORT";
    case kAttrSoftware: return "SOFTWARE";
    case kAttrAlternateServer: return "ALTERNATE-SERVER";
    case kAttrFingerprint: return "FINGERPRINT";
    case kAttrResponseOrigin: return "RESPONSE-ORIGIN";
    case kAttrOtherAddress: return "OTHER-ADDRESS";
  }
  // "0x", four digits and the terminator take 7 bytes, and a 16-bit type never needs more digits.
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", type);
  return buf;
}

}  // namespace stun

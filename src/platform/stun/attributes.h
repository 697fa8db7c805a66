#pragma once
// Attribute types of RFC 5389 and RFC 5780 (NAT behaviour discovery), and readers for the ones
// a Binding client looks at. A reader gives nothing when the attribute is missing or its value
// is malformed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/stun/address.h"
#include "platform/stun/message.h"

namespace stun {

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrChangeRequest = 0x0003;
inline constexpr uint16_t kAttrUsername = 0x0006;
inline constexpr uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrUnknownAttributes = 0x000A;
inline constexpr uint16_t kAttrRealm = 0x0014;
inline constexpr uint16_t kAttrNonce = 0x0015;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrPadding = 0x0026;
inline constexpr uint16_t kAttrResponsePort = 0x0027;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrAlternateServer = 0x8023;
inline constexpr uint16_t kAttrFingerprint = 0x8028;
inline constexpr uint16_t kAttrResponseOrigin = 0x802B;
inline constexpr uint16_t kAttrOtherAddress = 0x802C;

// CHANGE-REQUEST flags (RFC 5780 section 7.2).
inline constexpr uint32_t kChangeIp = 0x4;
inline constexpr uint32_t kChangePort = 0x2;

std::vector<uint8_t> ChangeRequestValue(uint32_t flags);

std::optional<Address> GetMappedAddress(const Message& m);
std::optional<Address> GetXorMappedAddress(const Message& m);
std::optional<Address> GetResponseOrigin(const Message& m);
std::optional<Address> GetOtherAddress(const Message& m);
std::optional<std::string> GetSoftware(const Message& m);

}  // namespace stun

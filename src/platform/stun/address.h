#pragma once
// Transport addresses as the address attributes carry them (RFC 5389 sections 15.1 and 15.2):
// family, port and an IPv4 or IPv6 address, plain or XOR-ed with the cookie and transaction id.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/stun/message.h"

namespace stun {

enum class Family : uint8_t { IPv4 = 0x01, IPv6 = 0x02 };

struct Address {
  Family family = Family::IPv4;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  uint16_t port = 0;

  static Address V4(uint32_t hostOrderIp, uint16_t port);
  // Parses "a.b.c.d:port" or "[v6]:port" with a numeric host; nothing when malformed.
  static std::optional<Address> Parse(const std::string& text);

  // "host:port", an IPv6 host in square brackets.
  std::string String() const;
  std::string Host() const;
  size_t IpSize() const { return family == Family::IPv4 ? 4 : 16; }

  bool operator==(const Address&) const = default;
};

// Value of MAPPED-ADDRESS, OTHER-ADDRESS, RESPONSE-ORIGIN.
std::optional<Address> DecodeAddress(std::span<const uint8_t> value);
std::vector<uint8_t> EncodeAddress(const Address& a);

// Value of XOR-MAPPED-ADDRESS: the IPv6 form needs the message's transaction id.
std::optional<Address> DecodeXorAddress(std::span<const uint8_t> value, const TransactionId& id);
std::vector<uint8_t> EncodeXorAddress(const Address& a, const TransactionId& id);

}  // namespace stun

/*
 * Turns transport addresses into text and into STUN attribute values, and back. An attribute value
 * is an unused byte, a family byte, the port in network order and then 4 or 16 address bytes. The
 * XOR forms are the plain codec plus one masking step, after decoding or before encoding; XOR
 * undoes itself, so the same step serves both ways. The address bytes stay in network order
 * throughout, while the port is held as a host number.
 */
#include "platform/stun/address.h"

#include <arpa/inet.h>

#include "base/host_port.h"

namespace stun {
namespace {

// The bytes an XOR-ed address and port are masked with: cookie, then transaction id.
std::array<uint8_t, 16> XorMask(const TransactionId& id) {
  std::array<uint8_t, 16> mask{};
  mask[0] = static_cast<uint8_t>(kMagicCookie >> 24);
  mask[1] = static_cast<uint8_t>(kMagicCookie >> 16);
  mask[2] = static_cast<uint8_t>(kMagicCookie >> 8);
  mask[3] = static_cast<uint8_t>(kMagicCookie);
  for (size_t i = 0; i < id.size(); ++i) mask[4 + i] = id[i];
  return mask;
}

// Only the address bytes in use are masked, so the tail of an IPv4 address stays zero and == still
// works. The port takes the upper half of the cookie: 0x1234 becomes 0x1234 ^ 0x2112 = 0x3326.
Address Masked(Address a, const TransactionId& id) {
  const auto mask = XorMask(id);
  a.port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  for (size_t i = 0; i < a.IpSize(); ++i) a.ip[i] ^= mask[i];
  return a;
}

}  // namespace

Address Address::V4(uint32_t hostOrderIp, uint16_t port) {
  Address a;
  a.family = Family::IPv4;
  a.ip[0] = static_cast<uint8_t>(hostOrderIp >> 24);
  a.ip[1] = static_cast<uint8_t>(hostOrderIp >> 16);
  a.ip[2] = static_cast<uint8_t>(hostOrderIp >> 8);
  a.ip[3] = static_cast<uint8_t>(hostOrderIp);
  a.port = port;
  return a;
}

std::optional<Address> Address::Parse(const std::string& text) {
  // Port 0 is a value on the wire; a host name is not an address.
  auto hp = base::ParseHostPort(text, {.allow_port_zero = true});
  if (!hp.ok()) return std::nullopt;
  const std::string& host = hp.value.host;
  Address a;
  a.port = hp.value.port;
  // inet_pton writes the address in network order, which is how `ip` holds it.
  if (inet_pton(AF_INET, host.c_str(), a.ip.data()) == 1) {
    a.family = Family::IPv4;
  } else if (inet_pton(AF_INET6, host.c_str(), a.ip.data()) == 1) {
    a.family = Family::IPv6;
  } else {
    return std::nullopt;
  }
  return a;
}

std::string Address::Host() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::IPv4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

// Appended piece by piece: GCC 12 at -O2 and above reports a false -Wrestrict inside
// operator+(const char*, std::string&&).
std::string Address::String() const {
  const bool v6 = family == Family::IPv6;
  std::string out = v6 ? "[" : "";
  out += Host();
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::optional<Address> DecodeAddress(std::span<const uint8_t> v) {
  if (v.size() < 4) return std::nullopt;
  Address a;
  // The length must fit the family exactly, 4 + 4 = 8 or 4 + 16 = 20 bytes, so the copy below
  // stays inside the value. The first byte is not looked at.
  if (v[1] == static_cast<uint8_t>(Family::IPv4) && v.size() == 8) {
    a.family = Family::IPv4;
  } else if (v[1] == static_cast<uint8_t>(Family::IPv6) && v.size() == 20) {
    a.family = Family::IPv6;
  } else {
    return std::nullopt;
  }
  a.port = static_cast<uint16_t>((v[2] << 8) | v[3]);
  for (size_t i = 0; i < a.IpSize(); ++i) a.ip[i] = v[4 + i];
  return a;
}

std::vector<uint8_t> EncodeAddress(const Address& a) {
  // The vector starts zeroed, which leaves the unused first byte at 0.
  std::vector<uint8_t> v(4 + a.IpSize());
  v[1] = static_cast<uint8_t>(a.family);
  v[2] = static_cast<uint8_t>(a.port >> 8);
  v[3] = static_cast<uint8_t>(a.port);
  for (size_t i = 0; i < a.IpSize(); ++i) v[4 + i] = a.ip[i];
  return v;
}

std::optional<Address> DecodeXorAddress(std::span<const uint8_t> value, const TransactionId& id) {
  auto a = DecodeAddress(value);
  if (!a) return std::nullopt;
  return Masked(*a, id);
}

std::vector<uint8_t> EncodeXorAddress(const Address& a, const TransactionId& id) {
  return EncodeAddress(Masked(a, id));
}

}  // namespace stun

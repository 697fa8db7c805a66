#pragma once
// STUN messages after RFC 5389 section 6: a 20-byte header (type, length, magic cookie,
// 96-bit transaction id) followed by type-length-value attributes padded to 4 bytes.
// Decoding accepts any bytes: every field is bounds-checked before it is read.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kTransactionIdSize = 12;

inline constexpr uint16_t kMethodBinding = 0x001;

enum class Class : uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

using TransactionId = std::array<uint8_t, kTransactionIdSize>;

struct RawAttribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;

  // Type name and value in hexadecimal: "CHANGE-REQUEST: 0x00000006".
  std::string String() const;
  bool operator==(const RawAttribute&) const = default;
};

struct Message {
  uint16_t method = kMethodBinding;  // 12 bits
  Class cls = Class::Request;
  TransactionId transactionId{};
  std::vector<RawAttribute> attributes;

  void Add(uint16_t type, std::vector<uint8_t> value);
  // The first attribute of that type, or nullptr.
  const RawAttribute* Find(uint16_t type) const;

  // Draws a fresh transaction id from the kernel's cryptographic random source, so that an
  // off-path sender cannot guess which id a response must carry (RFC 5389 section 6).
  void NewTransactionId();

  // Length of the attribute part, padding included: the header's length field.
  size_t Length() const;
  size_t EncodedSize() const { return kHeaderSize + Length(); }
  std::vector<uint8_t> Encode() const;

  // One line: method and class, length, attribute count, transaction id in base64 and the
  // attribute type names, e.g. "Binding request l=8 attrs=1 id=AAECAwQFBgcICQoL [CHANGE-REQUEST]".
  std::string String() const;

  bool operator==(const Message&) const = default;
};

// A Binding request without attributes and with a fresh transaction id.
Message BindingRequest();

// Decodes one datagram. On failure returns nothing and, when `error` is given, the reason.
std::optional<Message> Decode(std::span<const uint8_t> datagram, std::string* error = nullptr);

// The 14-bit message type field of a method and class (RFC 5389 section 6, figure 3).
uint16_t MessageType(uint16_t method, Class cls);

std::string MethodName(uint16_t method);
std::string ClassName(Class cls);
std::string AttributeName(uint16_t type);

}  // namespace stun

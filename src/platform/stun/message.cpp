/*
 * Writes STUN messages as bytes, reads them back and renders them as text. Encoding puts out the
 * header and then each attribute, filled up with zeros to a multiple of 4; decoding checks the
 * header before it walks the attributes, and copies their values, so a decoded message does not
 * depend on the datagram. An attribute's own length leaves the padding out, while the header's
 * length counts it. The bit layout of the type field is written in one function and undone in
 * another, so the two must change together.
 */
#include "platform/stun/message.h"

#include <cstdio>

#include "base/base64.h"
#include "base/hex.h"
#include "base/random.h"

namespace stun {
namespace {

// Rounds up to a multiple of 4: 5 becomes (5 + 3) & ~3 = 8, and 8 stays 8.
size_t Padded(size_t n) {
  return (n + 3) & ~size_t{3};
}

// Does no bounds check of its own: the caller makes sure that `at` + 1 lies inside the span.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

std::string Hex(uint32_t v, int digits) {
  // The longest use is "0x" with 8 digits and the terminator, 11 bytes.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
  return buf;
}

void FillRandom(std::span<uint8_t> out) {
  if (base::RandomBytes(out)) return;
  // Kernels without getrandom: a transaction id must still differ from the last one, and the
  // uniform generator is seeded from the kernel's pool by other means.
  for (uint8_t& b : out) b = static_cast<uint8_t>(base::RandomInt(0, 255));
}

}  // namespace

std::string RawAttribute::String() const {
  return AttributeName(type) + ": 0x" + base::HexEncode(value);
}

void Message::Add(uint16_t type, std::vector<uint8_t> value) {
  attributes.push_back(RawAttribute{type, std::move(value)});
}

// The pointer leads into `attributes`, so a later Add can leave it dangling.
const RawAttribute* Message::Find(uint16_t type) const {
  for (const auto& a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

void Message::NewTransactionId() {
  FillRandom(transactionId);
}

size_t Message::Length() const {
  size_t n = 0;
  for (const auto& a : attributes) n += 4 + Padded(a.value.size());
  return n;
}

std::vector<uint8_t> Message::Encode() const {
  std::vector<uint8_t> out;
  out.reserve(EncodedSize());
  Put16(out, MessageType(method, cls));
  // The field has 16 bits, so the attribute part has to stay below 65536 bytes.
  Put16(out, static_cast<uint16_t>(Length()));
  Put32(out, kMagicCookie);
  out.insert(out.end(), transactionId.begin(), transactionId.end());
  for (const auto& a : attributes) {
    Put16(out, a.type);
    Put16(out, static_cast<uint16_t>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
    // A 5-byte value gets 8 - 5 = 3 zero bytes here, while its length field above still says 5.
    out.resize(out.size() + Padded(a.value.size()) - a.value.size(), 0);
  }
  return out;
}

std::string Message::String() const {
  std::string out = MethodName(method) + " " + ClassName(cls) + " l=" + std::to_string(Length()) +
                    " attrs=" + std::to_string(attributes.size()) +
                    " id=" + base::Base64Encode(transactionId) + " [";
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) out += ", ";
    out += AttributeName(attributes[i].type);
  }
  return out + "]";
}

Message BindingRequest() {
  Message m;
  m.method = kMethodBinding;
  m.cls = Class::Request;
  m.NewTransactionId();
  return m;
}

// The two class bits sit at positions 4 and 8 among the method bits, which splits the method into
// groups of 4, 3 and 5 bits. A Binding success response, method 1 and class 2, gives 0x0001 | (2
// << 7) = 0x0101.
uint16_t MessageType(uint16_t method, Class cls) {
  const auto c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                               ((method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
}

std::optional<Message> Decode(std::span<const uint8_t> b, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Message> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  if (b.size() < kHeaderSize) {
    return fail("message of " + std::to_string(b.size()) + " bytes is shorter than a STUN header");
  }
  const uint16_t type = Get16(b, 0);
  if ((type & 0xC000) != 0)
    return fail("not a STUN message: first two bits are " + Hex(type >> 14, 1));
  const uint32_t cookie = Get32(b, 4);
  if (cookie != kMagicCookie) return fail("bad magic cookie " + Hex(cookie, 8));
  const size_t length = Get16(b, 2);
  if (length % 4 != 0)
    return fail("message length " + std::to_string(length) + " is not a multiple of 4");
  // The length must cover the rest of the datagram exactly, so trailing bytes are refused just
  // like a message cut short. The subtraction cannot wrap, as the size was checked first.
  if (length != b.size() - kHeaderSize) {
    return fail("message length " + std::to_string(length) + " does not match the " +
                std::to_string(b.size() - kHeaderSize) + " bytes after the header");
  }

  Message m;
  // Undoes MessageType: 0x0101 gives method 1, and its bit 8 shifted down by 7 gives class 2. Two
  // bits cannot exceed 3, so the cast below yields one of the four classes.
  m.method =
      static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  for (size_t i = 0; i < kTransactionIdSize; ++i) m.transactionId[i] = b[8 + i];

  size_t at = kHeaderSize;
  while (at < b.size()) {
    // `length` is a multiple of 4, so a whole attribute header always fits here.
    const uint16_t attrType = Get16(b, at);
    const size_t attrLen = Get16(b, at + 2);
    const size_t room = b.size() - at - 4;
    // The padded length is compared, not the bare one, so that `at` stays a multiple of 4 and can
    // reach the end but not pass it.
    if (Padded(attrLen) > room) {
      return fail("attribute " + AttributeName(attrType) + " of " + std::to_string(attrLen) +
                  " bytes overruns the message");
    }
    const auto value = b.subspan(at + 4, attrLen);
    m.attributes.push_back(
        RawAttribute{attrType, std::vector<uint8_t>(value.begin(), value.end())});
    at += 4 + Padded(attrLen);
  }
  return m;
}

std::string MethodName(uint16_t method) {
  switch (method) {
    case 0x001: return "Binding";
    case 0x003: return "Allocate";
    case 0x004: return "Refresh";
    case 0x006: return "Send";
    case 0x007: return "Data";
    case 0x008: return "CreatePermission";
    case 0x009: return "ChannelBind";
  }
  // A method without a name here shows as hex, for example 0x00a.
  return Hex(method, 3);
}

std::string ClassName(Class cls) {
  switch (cls) {
    case Class::Request: return "request";
    case Class::Indication: return "indication";
    case Class::SuccessResponse: return "success response";
    case Class::ErrorResponse: return "error response";
  }
  return "unknown class";
}

}  // namespace stun

#include "platform/rtc/consent.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "base/random.h"

namespace rtc::detail {
namespace {

constexpr uint16_t kAttrUsername = 0x0006;
constexpr uint16_t kAttrMessageIntegrity = 0x0008;
constexpr uint16_t kAttrPriority = 0x0024;
constexpr uint16_t kAttrIceControlled = 0x8029;
constexpr uint16_t kAttrIceControlling = 0x802A;
constexpr uint16_t kAttrFingerprint = 0x8028;
constexpr size_t kIntegritySize = 20;  // HMAC-SHA1
constexpr uint32_t kFingerprintXor = 0x5354554e;

uint16_t Get16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
}

void Put16At(std::vector<uint8_t>& d, size_t at, size_t v) {
  d[at] = static_cast<uint8_t>(v >> 8);
  d[at + 1] = static_cast<uint8_t>(v);
}

void Put32(std::vector<uint8_t>& d, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<uint8_t>(v >> shift));
}

std::vector<uint8_t> Be32(uint32_t v) {
  std::vector<uint8_t> out;
  Put32(out, v);
  return out;
}

std::vector<uint8_t> Be64(uint64_t v) {
  std::vector<uint8_t> out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  return out;
}

// CRC-32 of ISO 3309 / ITU-T V.42, as FINGERPRINT uses; one message every second or so, so
// bitwise is enough.
uint32_t Crc32(std::span<const uint8_t> d) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : d) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::array<uint8_t, kIntegritySize> Hmac(std::string_view key, std::span<const uint8_t> d) {
  std::array<uint8_t, kIntegritySize> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), d.data(), d.size(), out.data(), &len);
  return out;
}

}  // namespace

void ConsentFreshness::OnCheckSent(Clock::time_point now, std::chrono::milliseconds interval) {
  lastSent_ = now;
  interval_ = interval;
  awaiting_ = true;
  nextCheck_ = now + kRetry;
}

void ConsentFreshness::OnAnswer(Clock::time_point now) {
  lastAnswer_ = std::max(lastAnswer_, now);
  if (!awaiting_) return;
  awaiting_ = false;
  nextCheck_ = lastSent_ + interval_;
}

std::chrono::milliseconds RandomizedConsentInterval() {
  return std::chrono::milliseconds(
      static_cast<long long>(ConsentFreshness::kInterval.count() * base::RandomUniform(0.8, 1.2)));
}

std::vector<uint8_t> EncodeSigned(const stun::Message& m, std::string_view key) {
  std::vector<uint8_t> out = m.Encode();
  // The length field counts each attribute as it is added, so each covers itself (RFC 5389).
  Put16At(out, 2, out.size() - stun::kHeaderSize + 4 + kIntegritySize);
  auto mac = Hmac(key, out);
  Put32(out, uint32_t{kAttrMessageIntegrity} << 16 | kIntegritySize);
  out.insert(out.end(), mac.begin(), mac.end());
  Put16At(out, 2, out.size() - stun::kHeaderSize + 8);
  uint32_t crc = Crc32(out) ^ kFingerprintXor;
  Put32(out, uint32_t{kAttrFingerprint} << 16 | 4);
  Put32(out, crc);
  return out;
}

ConsentRequest MakeConsentRequest(std::string_view remoteUfrag, std::string_view localUfrag,
                                  std::string_view remotePwd, uint32_t priority, bool controlling,
                                  uint64_t tieBreaker) {
  stun::Message m = stun::BindingRequest();
  std::string user = std::string(remoteUfrag) + ":" + std::string(localUfrag);
  m.Add(kAttrUsername, std::vector<uint8_t>(user.begin(), user.end()));
  m.Add(kAttrPriority, Be32(priority));
  m.Add(controlling ? kAttrIceControlling : kAttrIceControlled, Be64(tieBreaker));
  return ConsentRequest{m.transactionId, EncodeSigned(m, remotePwd)};
}

std::optional<stun::TransactionId> ConsentAnswer(std::span<const uint8_t> d,
                                                 std::string_view remotePwd) {
  if (d.size() < stun::kHeaderSize) return std::nullopt;
  if (Get16(d, 0) != stun::MessageType(stun::kMethodBinding, stun::Class::SuccessResponse))
    return std::nullopt;
  if (Get16(d, 2) != d.size() - stun::kHeaderSize || (d.size() & 3) != 0) return std::nullopt;
  if ((uint32_t{Get16(d, 4)} << 16 | Get16(d, 6)) != stun::kMagicCookie) return std::nullopt;
  bool authentic = false;
  for (size_t at = stun::kHeaderSize; at + 4 <= d.size();) {
    const uint16_t type = Get16(d, at), len = Get16(d, at + 2);
    const size_t next = at + 4 + ((len + 3u) & ~3u);
    if (next > d.size()) return std::nullopt;
    auto covered = [&] {
      return std::vector<uint8_t>(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(at));
    };
    if (type == kAttrMessageIntegrity) {
      if (authentic || len != kIntegritySize) return std::nullopt;
      auto part = covered();
      Put16At(part, 2, next - stun::kHeaderSize);
      auto mac = Hmac(remotePwd, part);
      if (CRYPTO_memcmp(mac.data(), d.data() + at + 4, kIntegritySize) != 0) return std::nullopt;
      authentic = true;
    } else if (type == kAttrFingerprint) {
      if (len != 4 || next != d.size()) return std::nullopt;
      auto part = covered();
      Put16At(part, 2, next - stun::kHeaderSize);
      uint32_t want = Crc32(part) ^ kFingerprintXor;
      uint32_t got = uint32_t{Get16(d, at + 4)} << 16 | Get16(d, at + 6);
      if (want != got) return std::nullopt;
    } else if (authentic) {
      return std::nullopt;  // only FINGERPRINT may follow MESSAGE-INTEGRITY
    }
    at = next;
  }
  if (!authentic) return std::nullopt;
  stun::TransactionId id;
  std::copy_n(d.begin() + 8, id.size(), id.begin());
  return id;
}

}  // namespace rtc::detail

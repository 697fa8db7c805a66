/*
 * Turns announce requests and responses into JSON text and parses responses back, reporting
 * failures as a Result instead of letting standard exceptions out. Binary ids travel as JSON
 * strings in which each byte is one code point from 0 to 255; binaryToJsonString and
 * decodeJsonByteString are the two directions. The message codecs don't apply that mapping: they
 * copy the id strings as they are, so a caller converts before encoding and after decoding. The
 * helpers below throw on bad fields, and the try blocks of the public codecs catch that. No state
 * is kept between calls.
 */
#include "webtorrent/tracker_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/json.h"
#include "base/jsondec.h"
#include "base/quote.h"

namespace webtorrent {
namespace {

// The tracker's messages nest two levels (a description inside the message); anything much
// deeper is not one of them and is refused before it is parsed.
constexpr int kMaxMessageDepth = 8;

// Covers code points up to 0x7FF only, as it has no three-byte form; its caller passes single
// bytes. For example 0xE9 becomes 0xC3 0xA9: the top two bits go into the lead byte, the low six
// into the second.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

base::Json TrackerSdpJson(const TrackerSdp& d) {
  base::Json j = base::JsonObject();
  j["type"] = d.type;
  j["sdp"] = d.sdp;
  return j;
}

// nlohmann throws on a value of the wrong kind; the caller turns that into a decode error.
TrackerSdp ReadSessionDescription(const base::Json& j) {
  if (!j.is_object()) throw std::runtime_error("session description is not an object");
  TrackerSdp d;
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
    std::string t = it->get<std::string>();
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold. Lowering first makes "Offer" pass the check below and be stored as
    // "offer".
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t != "offer" && t != "pranswer" && t != "answer" && t != "rollback")
      throw std::runtime_error(fmt::format("unknown session description type {}", base::Quote(t)));
    d.type = t;
  } else {
    throw std::runtime_error("session description without type");
  }
  // Unlike the type, the sdp may be absent or null; the field then keeps its default and the
  // description is still accepted.
  if (auto it = j.find("sdp"); it != j.end() && !it->is_null()) d.sdp = it->get<std::string>();
  return d;
}

// An absent or null key leaves `out` untouched, so the caller sees the field's default; a value of
// another kind throws.
void ReadString(const base::Json& j, const char* key, std::string& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
}

void ReadOptionalInt(const base::Json& j, const char* key, std::optional<int64_t>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // A number written with a fraction, such as 120.0, is a float to nlohmann and is refused here
  // rather than truncated.
  if (!it->is_number_integer()) throw std::runtime_error(fmt::format("{} is not an integer", key));
  out = it->get<int64_t>();
}

void ReadOptionalDescription(const base::Json& j, const char* key, std::optional<TrackerSdp>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = ReadSessionDescription(*it);
}

}  // namespace

std::string binaryToJsonString(std::string_view bytes) {
  std::string out;
  // A byte takes at most two bytes of UTF-8, so this is the upper bound: 20 bytes in give 20 to 40
  // out.
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) AppendUtf8(out, b);
  return out;
}

// Appends to `dest`, which the caller may hand over with capacity reserved or with content already
// in it.
base::Result<std::string> decodeJsonByteString(std::string_view s, std::string dest) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = base::DecodeRune(s, i, &cp);
    if (n == 0) {  // invalid UTF-8 reads as the replacement character
      // 0xFFFD is above 255, so invalid UTF-8 ends in the error below, reported as rune 65533.
      cp = 0xFFFD;
      n = 1;
    }
    if (cp > 255) {
      base::Result<std::string> r(
          base::Error(fmt::format("rune out of bounds: {}", static_cast<uint32_t>(cp))));
      // Even on failure the value carries `dest` with the bytes decoded before the bad rune.
      r.value = std::move(dest);
      return r;
    }
    dest += static_cast<char>(cp);
    i += n;
  }
  return dest;
}

base::Result<Infohash_T> jsonStringToInfoHash(std::string_view s) {
  std::string dest;
  dest.reserve(20);
  auto r = decodeJsonByteString(s, std::move(dest));
  if (!r.ok()) return r.err;
  // Counts decoded bytes, not the length of `s`, which may reach 40. It must precede the copy,
  // which writes as many elements as the string holds.
  if (r.value.size() != 20)
    return base::Error(fmt::format("string decoded to {} bytes", r.value.size()));
  Infohash_T ih{};
  std::copy(r.value.begin(), r.value.end(), ih.begin());
  return ih;
}

std::string AnnounceEventString(AnnounceEvent e) {
  switch (e) {
    case AnnounceEvent::Completed: return "completed";
    case AnnounceEvent::Started: return "started";
    case AnnounceEvent::Stopped: return "stopped";
    default: return "";
  }
}

base::Result<AnnounceEvent> ParseAnnounceEvent(std::string_view name) {
  // Searches through AnnounceEventString, so the names are kept in one place and must match
  // exactly, case included. An event numbered above 3 would not be found unless this bound grows
  // with it.
  for (int v = 0; v <= 3; ++v)
    if (AnnounceEventString(static_cast<AnnounceEvent>(v)) == name)
      return static_cast<AnnounceEvent>(v);
  return base::Error("unknown event");
}

base::Result<std::string> EncodeAnnounceRequest(const AnnounceRequest& r) {
  try {
    base::Json j = base::JsonObject();
    j["numwant"] = r.Numwant;
    j["uploaded"] = r.Uploaded;
    j["downloaded"] = r.Downloaded;
    // At zero the key is left out altogether, as is `role` below; without offers, in contrast,
    // `offers` is still written, as null.
    if (r.Left != 0) j["left"] = r.Left;
    if (!r.Event.empty()) j["event"] = r.Event;
    j["action"] = r.Action;
    j["info_hash"] = r.InfoHash;
    j["peer_id"] = r.PeerID;
    if (r.Offers.empty()) {
      j["offers"] = nullptr;
    } else {
      base::Json offers = base::JsonArray();
      for (const auto& o : r.Offers) {
        base::Json e = base::JsonObject();
        e["offer_id"] = o.OfferID;
        e["offer"] = TrackerSdpJson(o.Offer);
        offers.push_back(std::move(e));
      }
      j["offers"] = std::move(offers);
    }
    if (r.Role != 0) j["role"] = r.Role;
    return base::JsonEncode(j);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

base::Result<std::string> EncodeAnnounceResponse(const AnnounceResponse& r) {
  try {
    base::Json j = base::JsonObject();
    j["info_hash"] = r.InfoHash;
    j["action"] = r.Action;
    // These three are optionals, so presence decides and not the value: an interval set to 0 is
    // still written.
    if (r.Interval) j["interval"] = *r.Interval;
    if (r.Complete) j["complete"] = *r.Complete;
    if (r.Incomplete) j["incomplete"] = *r.Incomplete;
    if (!r.PeerID.empty()) j["peer_id"] = r.PeerID;
    if (!r.ToPeerID.empty()) j["to_peer_id"] = r.ToPeerID;
    if (r.Answer) j["answer"] = TrackerSdpJson(*r.Answer);
    if (r.Offer) j["offer"] = TrackerSdpJson(*r.Offer);
    if (!r.OfferID.empty()) j["offer_id"] = r.OfferID;
    return base::JsonEncode(j);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

base::Result<AnnounceResponse> DecodeAnnounceResponse(std::string_view text) {
  try {
    // The depth limit applies during parsing, so deeply nested input is turned away before any
    // field is read.
    auto parsed = base::JsonParse(text, kMaxMessageDepth);
    if (!parsed.ok()) return parsed.err;
    const base::Json& j = parsed.value;
    if (!j.is_object()) return base::Error("announce response is not a JSON object");
    AnnounceResponse r;
    ReadString(j, "info_hash", r.InfoHash);
    ReadString(j, "action", r.Action);
    // Numbers are passed on without a range check, so a negative or tiny interval reaches the
    // caller as received.
    ReadOptionalInt(j, "interval", r.Interval);
    ReadOptionalInt(j, "complete", r.Complete);
    ReadOptionalInt(j, "incomplete", r.Incomplete);
    ReadString(j, "peer_id", r.PeerID);
    ReadString(j, "to_peer_id", r.ToPeerID);
    ReadOptionalDescription(j, "answer", r.Answer);
    ReadOptionalDescription(j, "offer", r.Offer);
    ReadString(j, "offer_id", r.OfferID);
    return r;
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

}  // namespace webtorrent

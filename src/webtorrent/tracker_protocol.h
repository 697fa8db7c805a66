#pragma once
// The JSON objects of the WebTorrent tracker protocol, and the binary-string form in which
// 20-byte values travel inside JSON strings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webtorrent/infohash.h"

namespace webtorrent {

// Byte b becomes the character U+00bb, written as UTF-8.
std::string binaryToJsonString(std::string_view bytes);
// Appends one byte per code point; stops at a code point above 255 with the bytes so far.
base::Result<std::string> decodeJsonByteString(std::string_view s, std::string dest = {});
base::Result<Infohash_T> jsonStringToInfoHash(std::string_view s);

enum class AnnounceEvent : int { None = 0, Completed = 1, Started = 2, Stopped = 3 };
std::string AnnounceEventString(AnnounceEvent e);
base::Result<AnnounceEvent> ParseAnnounceEvent(std::string_view name);

// The W3C/JSEP session description; `type` is kept in lower case.
struct TrackerSdp {
  std::string type;
  std::string sdp;
};

struct Offer {
  std::string OfferID;  // binary string
  TrackerSdp Offer;
};

struct AnnounceRequest {
  int64_t Numwant = 0;
  int64_t Uploaded = 0;
  int64_t Downloaded = 0;
  int64_t Left = 0;
  std::string Event;
  std::string Action;
  std::string InfoHash;  // binary string
  std::string PeerID;
  std::vector<Offer> Offers;  // written as null when empty
  int64_t Role = 0;
};

struct AnnounceResponse {
  std::string InfoHash;  // binary string
  std::string Action;
  std::optional<int64_t> Interval;
  std::optional<int64_t> Complete;
  std::optional<int64_t> Incomplete;
  std::string PeerID;
  std::string ToPeerID;
  std::optional<TrackerSdp> Answer;
  std::optional<TrackerSdp> Offer;
  std::string OfferID;
};

base::Result<std::string> EncodeAnnounceRequest(const AnnounceRequest& r);
base::Result<std::string> EncodeAnnounceResponse(const AnnounceResponse& r);
base::Result<AnnounceResponse> DecodeAnnounceResponse(std::string_view text);

}  // namespace webtorrent

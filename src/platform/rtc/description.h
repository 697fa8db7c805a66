#pragma once
// What a peer connection writes into and reads out of a data-channel-only session description.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rtc::detail {

struct MediaParams {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprintAlgorithm;  // "sha-256"
  std::string fingerprint;           // "AB:CD:..."
  std::string setup;                 // "actpass", "active", "passive"
  std::string mid = "0";
  uint16_t sctpPort = 5000;
  uint32_t maxMessageSize = 65536;
  std::vector<std::string> candidates;  // "candidate:..." lines without "a="
  bool endOfCandidates = false;
};

std::string WriteDescription(const MediaParams& params, uint64_t sessionId);
base::Result<MediaParams> ReadDescription(std::string_view sdp);

}  // namespace rtc::detail

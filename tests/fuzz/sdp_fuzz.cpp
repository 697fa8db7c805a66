// SDP from remote peers: the description parser, the candidate parser, and the answer we
// build for a parsed offer (it echoes the offer's other m-sections, so it must parse again).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/rtc_sdp/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  // Every line on its own, as trickled candidates arrive.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto c = rtc::ParseCandidate(text.substr(start, end - start));
    if (c.ok()) {
      auto again = rtc::ParseCandidate(c.value.ToAttribute());
      if (!again.ok() || again.value.ToAttribute() != c.value.ToAttribute())
        fuzz::Fail("candidate does not reparse", c.value.ToAttribute() + "\n" + again.error);
    }
    start = end + 1;
  }

  auto parsed = rtc::ParseSdp(text);
  if (!parsed.ok()) return 0;
  rtc::DataChannelSession offer = parsed.value;
  (void)offer.fingerprint.Digest();
  for (const auto& c : offer.candidates) (void)c.ToAttribute();

  rtc::DataChannelSession ours;
  ours.ice_ufrag = "fuzZ";
  ours.ice_pwd = "0123456789abcdefghijkl";
  ours.fingerprint.value =
      "3C:4A:AA:B6:52:C4:3C:7E:50:3B:D2:56:0C:FC:2C:38:75:C5:B0:A4:0A:3F:1F:0B:9B:1C:5E:21:8D:15:"
      "34:7B";
  ours.setup = rtc::AnswerSetupFor(offer.setup);
  ours.mid = offer.mid;
  ours.media_index = offer.media_index;
  ours.foreign_media = offer.foreign_media;
  const std::string built = rtc::BuildAnswer(ours);
  auto answer = rtc::ParseSdp(built);
  if (!answer.ok()) fuzz::Fail("our answer does not parse", built + "\n" + answer.error);
  if (answer.value.foreign_media.size() != offer.foreign_media.size() ||
      answer.value.media_index != offer.media_index || answer.value.ice_ufrag != ours.ice_ufrag)
    fuzz::Fail("our answer lost the offer's layout", built);
  return 0;
}

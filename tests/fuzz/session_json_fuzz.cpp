// The {type, sdp} JSON of a session description as peers and trackers send it.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/rtc_sdp/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = rtc::DecodeSessionDescription(fuzz::AsText(data, size));
  if (!d.ok()) return 0;
  (void)rtc::ParseSdp(d.value.sdp);
  auto again = rtc::DecodeSessionDescription(rtc::EncodeSessionDescription(d.value));
  // Parsing checked the text is UTF-8, so nothing is replaced on the way out.
  if (!again.ok() || again.value.type != d.value.type || again.value.sdp != d.value.sdp)
    fuzz::Fail("session description changed on the way through");
  return 0;
}

// Tracker messages: what the tracker client does with every text a tracker sends, and the
// binary-string form of 20-byte values both ways.
#include <cstddef>
#include <cstdint>

#include "base/quote.h"
#include "fuzz/fuzz_support.h"
#include "platform/rtc_sdp/sdp.h"
#include "webtorrent/tracker_protocol.h"

namespace {

bool SameSdp(const std::optional<webtorrent::TrackerSdp>& a,
             const std::optional<webtorrent::TrackerSdp>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->type == b->type && a->sdp == b->sdp);
}

bool Same(const webtorrent::AnnounceResponse& a, const webtorrent::AnnounceResponse& b) {
  return a.InfoHash == b.InfoHash && a.Action == b.Action && a.Interval == b.Interval &&
         a.Complete == b.Complete && a.Incomplete == b.Incomplete && a.PeerID == b.PeerID &&
         a.ToPeerID == b.ToPeerID && SameSdp(a.Answer, b.Answer) && SameSdp(a.Offer, b.Offer) &&
         a.OfferID == b.OfferID;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogger(), true);
  (void)quiet;
  const std::string_view text = fuzz::AsText(data, size);

  // Any bytes survive the trip through the binary-string form.
  auto back = webtorrent::decodeJsonByteString(webtorrent::binaryToJsonString(text));
  if (!back.ok() || back.value != text) fuzz::Fail("binary string does not round-trip");

  auto r = webtorrent::DecodeAnnounceResponse(text);
  (void)base::Quote(std::string(text));
  if (!r.ok()) return 0;
  const auto& resp = r.value;
  (void)webtorrent::jsonStringToInfoHash(resp.InfoHash);
  (void)base::QuoteAscii(resp.OfferID);
  if (resp.Offer) (void)rtc::ParseSdp(resp.Offer->sdp);
  if (resp.Answer) (void)rtc::ParseSdp(resp.Answer->sdp);

  // What we decoded we can send back, and it reads the same.
  auto encoded = webtorrent::EncodeAnnounceResponse(resp);
  if (!encoded.ok()) fuzz::Fail("decoded response does not encode", encoded.err.text());
  auto again = webtorrent::DecodeAnnounceResponse(encoded.value);
  if (!again.ok() || !Same(again.value, resp))
    fuzz::Fail("response changed on the way through", encoded.value);
  return 0;
}

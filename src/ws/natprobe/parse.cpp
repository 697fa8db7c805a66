/*
 * Collects the STUN attributes the probe cares about from one response into optionals, and dumps
 * the message for debugging. It reports no failure itself, so callers must check the optionals
 * they need.
 */
#include "ws/natprobe/parse.h"

#include "logger/logger.h"
#include "platform/stun/attributes.h"

namespace natprobe {
namespace {

constexpr const char* kAbsent = "absent";

std::string Text(const std::optional<stun::Address>& a) {
  return a ? a->String() : kAbsent;
}

}  // namespace

parsedAttributes parse(const stun::Message& msg) {
  parsedAttributes p;
  p.xorAddr = stun::GetXorMappedAddress(msg);
  p.otherAddr = stun::GetOtherAddress(msg);
  p.respOrigin = stun::GetResponseOrigin(msg);
  p.mappedAddr = stun::GetMappedAddress(msg);
  p.software = stun::GetSoftware(msg);
  // The attributes are complete at this point; leaving here saves formatting the message when
  // nobody would see the text.
  if (!logger::Enabled(logger::Level::Debug)) return p;

  logger::Debug("[natprobe] {}", msg.String());
  logger::Debug("[natprobe] \tMAPPED-ADDRESS:     {}", Text(p.mappedAddr));
  logger::Debug("[natprobe] \tXOR-MAPPED-ADDRESS: {}", Text(p.xorAddr));
  logger::Debug("[natprobe] \tRESPONSE-ORIGIN:    {}", Text(p.respOrigin));
  logger::Debug("[natprobe] \tOTHER-ADDRESS:      {}", Text(p.otherAddr));
  logger::Debug("[natprobe] \tSOFTWARE: {}", p.software ? *p.software : kAbsent);
  // The five attributes named in the switch were already printed above, so only the remaining ones
  // are listed, each with the length of its value in bytes.
  for (const auto& a : msg.attributes) {
    switch (a.type) {
      case stun::kAttrXorMappedAddress:
      case stun::kAttrOtherAddress:
      case stun::kAttrResponseOrigin:
      case stun::kAttrMappedAddress:
      case stun::kAttrSoftware: break;
      default: logger::Debug("[natprobe] \t{} (l={})", a.String(), a.value.size());
    }
  }
  return p;
}

}  // namespace natprobe

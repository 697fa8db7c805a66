// STUN datagrams as the NAT probe receives them: decode, every attribute reader, and a
// decode of the re-encoded message that must give the same message.
#include <cstddef>
#include <cstdint>

#include "platform/stun/attributes.h"
#include "platform/stun/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = stun::Decode({data, size});
  if (!m) return 0;
  (void)m->String();
  (void)stun::GetMappedAddress(*m);
  (void)stun::GetXorMappedAddress(*m);
  (void)stun::GetResponseOrigin(*m);
  (void)stun::GetOtherAddress(*m);
  (void)stun::GetSoftware(*m);
  for (const auto& a : m->attributes) (void)a.String();
  auto again = stun::Decode(m->Encode());
  if (!again || !(*again == *m)) __builtin_trap();
  return 0;
}

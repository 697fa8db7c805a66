// SCTP packets from a remote peer, as our association takes them from DTLS. Two associations of
// the stack, A (the remote) and B (ours), talk on the loop thread; the input is a series of
// steps that pass, damage or forge the packets B receives:
//   0: every packet A wrote goes to B      1: every packet B wrote goes to A
//   2: A's next packet goes to B with one byte changed (u16 position, xor value)
//   3: a forged packet: A's common header (its ports and verification tag) and chunks from the
//      input (u16 length); the checksum is made right so the chunks are parsed
//   4: A sends a message (stream, u16 length)   5: A resets a stream   6: B reads what it holds
// A damaged or forged packet keeps a valid checksum, so it reaches the chunk parser.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/rtc/datachannel.h"
#include "platform/rtc/internal.h"
#include "platform/rtc/sctp_association.h"

namespace {

using rtc::detail::SctpAssociation;

using fuzz::Input;

// CRC-32C (Castagnoli), reflected, as SCTP's checksum (RFC 9260 appendix A).
uint32_t Crc32c(const uint8_t* p, size_t n) {
  static const auto* table = [] {
    auto* t = new uint32_t[256];
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void FixChecksum(std::vector<uint8_t>& packet) {
  if (packet.size() < 12) return;
  std::memset(packet.data() + 8, 0, 4);
  uint32_t crc = Crc32c(packet.data(), packet.size());
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// One association with what it writes kept for the step that passes it on.
struct End final : rtc::detail::Layers {
  std::unique_ptr<SctpAssociation> sctp;
  std::deque<std::vector<uint8_t>> out;
  bool up = false;
  size_t messages = 0;
  rtc::detail::IceTransport* Ice() override { return nullptr; }
  rtc::detail::DtlsTransport* Dtls() override { return nullptr; }
  SctpAssociation* Sctp() override { return sctp.get(); }
};

void Run(Input& in) {
  auto a = std::make_shared<End>(), b = std::make_shared<End>();
  uintptr_t ha = rtc::detail::RegisterPeer(a), hb = rtc::detail::RegisterPeer(b);
  for (auto [end, handle] : {std::pair{a.get(), ha}, std::pair{b.get(), hb}}) {
    End* e = end;
    rtc::detail::SctpEvents events{
        .up = [e] { e->up = true; },
        .down = [e] { e->up = false; },
        .message = [e](uint16_t, uint32_t, std::vector<uint8_t>) { ++e->messages; },
        .reset = [](std::span<const uint16_t>, bool, bool) {},
    };
    SctpAssociation::Callbacks callbacks{
        .output =
            [e](std::span<const uint8_t> packet) {
              if (e->out.size() < 256) e->out.emplace_back(packet.begin(), packet.end());
            },
        .paused = [] { return false; },
        .news = [] {},
    };
    e->sctp = SctpAssociation::Start(handle, rtc::detail::kMaxMessageSize, std::move(events),
                                     std::move(callbacks));
    if (!e->sctp) fuzz::Fail("association did not start");
  }
  a->sctp->Connect(rtc::detail::kSctpPort);
  b->sctp->Connect(rtc::detail::kSctpPort);

  std::vector<uint8_t> header;  // A's last common header: ports and verification tag
  auto deliver = [&](End& to, std::vector<uint8_t> packet, bool from_a) {
    if (from_a && packet.size() >= 12) header.assign(packet.begin(), packet.begin() + 12);
    if (to.sctp) to.sctp->Input(packet);
  };
  for (int steps = 0; !in.empty() && steps < 200; ++steps) {
    switch (in.Byte() % 7) {
      case 0:
        for (int i = 0; i < 32 && !a->out.empty(); ++i) {
          auto p = std::move(a->out.front());
          a->out.pop_front();
          deliver(*b, std::move(p), true);
        }
        break;
      case 1:
        for (int i = 0; i < 32 && !b->out.empty(); ++i) {
          auto p = std::move(b->out.front());
          b->out.pop_front();
          deliver(*a, std::move(p), false);
        }
        break;
      case 2: {
        size_t at = in.U16();
        uint8_t flip = in.Byte();
        if (a->out.empty()) break;
        auto p = std::move(a->out.front());
        a->out.pop_front();
        if (!p.empty()) p[at % p.size()] ^= flip;
        FixChecksum(p);
        deliver(*b, std::move(p), false);
        break;
      }
      case 3: {
        std::vector<uint8_t> chunks = in.Bytes(in.U16() % 1500);
        std::vector<uint8_t> p = header.empty() ? std::vector<uint8_t>(12, 0) : header;
        if (header.empty()) p[0] = p[2] = 0x13, p[1] = p[3] = 0x88;  // port 5000 both ways
        p.insert(p.end(), chunks.begin(), chunks.end());
        FixChecksum(p);
        deliver(*b, std::move(p), false);
        break;
      }
      case 4: {
        uint16_t sid = in.Byte() % 4;
        std::vector<uint8_t> payload(in.U16() % 70000 + 1, 0x42);
        a->sctp->Send(sid, rtc::detail::kPpidBinary, payload);
        break;
      }
      case 5: a->sctp->ResetStream(in.Byte() % 4); break;
      case 6: b->sctp->Drain(); break;
    }
  }
  b->sctp->Drain();
  a->sctp->Close();
  b->sctp->Close();
  a->sctp.reset();
  b->sctp.reset();
  rtc::detail::UnregisterPeer(ha);
  rtc::detail::UnregisterPeer(hb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every SCTP step of the stack happens on its loop thread, usrsctp's timers included.
  Input in(data, size);
  rtc::detail::CallOnLoop([&] { Run(in); });
  return 0;
}

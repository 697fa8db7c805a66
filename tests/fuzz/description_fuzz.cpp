// The remote-description state machine of a peer connection: offers, answers, rollbacks and
// pranswers in any order, local and remote, with descriptions from the input or from the other
// connection. Two connections gather on loopback; the input is a series of steps, each naming
// one of them (bit 3) and what it does (bits 0-2):
//   0: create an offer   1: create an answer   2: set a local description (type, from 0/1 or
//   the input)   3: set a remote description from the input (type, u16 length)
//   4: set the other connection's local description as remote   5: read the local description
//   6: open a data channel   7: close
// Candidate lines are taken out of the input's descriptions: the agents would send checks to
// them, and nothing but the connections' own sockets may receive any.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/rtc/rtc.h"

namespace {

using fuzz::Input;

std::string WithoutCandidates(const std::string& sdp) {
  std::string out;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    end = end == std::string::npos ? sdp.size() : end + 1;
    std::string_view line(sdp.data() + start, end - start);
    if (!line.starts_with("a=candidate")) out += line;
    start = end;
  }
  return out;
}

constexpr rtc::SdpType kTypes[] = {rtc::SdpType::kOffer, rtc::SdpType::kAnswer,
                                   rtc::SdpType::kPranswer, rtc::SdpType::kRollback};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtc::Configuration config;
  config.extraLocalAddresses = {"127.0.0.1"};
  std::shared_ptr<rtc::PeerConnection> pcs[2];
  for (auto& pc : pcs) {
    auto r = rtc::PeerConnection::Create(config);
    if (!r.ok()) fuzz::Fail("peer connection not created", r.err.text());
    pc = r.value;
  }
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;
  rtc::SessionDescription made[2];
  Input in(data, size);
  for (int steps = 0; !in.empty() && steps < 32; ++steps) {
    uint8_t op = in.Byte();
    int i = (op >> 3) & 1;
    rtc::PeerConnection& pc = *pcs[i];
    switch (op & 7) {
      case 0:
        if (auto r = pc.CreateOffer(); r.ok()) made[i] = r.value;
        break;
      case 1:
        if (auto r = pc.CreateAnswer(); r.ok()) made[i] = r.value;
        break;
      case 2: {
        uint8_t how = in.Byte();
        rtc::SessionDescription desc = made[i];
        desc.type = kTypes[how & 3];
        if (how & 4) desc.sdp = WithoutCandidates(in.Text(in.U16()));
        (void)pc.SetLocalDescription(desc);
        break;
      }
      case 3: {
        rtc::SdpType type = kTypes[in.Byte() & 3];
        (void)pc.SetRemoteDescription({type, WithoutCandidates(in.Text(in.U16()))});
        break;
      }
      case 4: {
        auto local = pcs[1 - i]->LocalDescription();
        rtc::SessionDescription desc = local ? *local : made[1 - i];
        if (in.Byte() & 1) desc.type = kTypes[in.Byte() & 3];
        (void)pc.SetRemoteDescription(desc);
        break;
      }
      case 5: (void)pc.LocalDescription(); break;
      case 6:
        if (channels.size() < 4) {
          if (auto r = pc.CreateDataChannel("fuzz"); r.ok()) channels.push_back(r.value);
        }
        break;
      case 7: (void)pc.Close(); break;
    }
    (void)pc.State();
  }
  for (auto& ch : channels) (void)ch->Close();
  for (auto& pc : pcs) (void)pc->Close();
  return 0;
}

#pragma once
// Shared pieces of the probe tests: verdict texts, scripts that play a NAT, and the check that
// a run leaves no socket or task behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness/log_capture.h"
#include "scripted_responder.h"

namespace natprobe_test {

inline const std::string kMapEI = "[natprobe] => NAT mapping behavior: endpoint independent";
inline const std::string kMapNoNat =
    "[natprobe] => NAT mapping behavior: endpoint independent (no NAT)";
inline const std::string kMapAD = "[natprobe] => NAT mapping behavior: address dependent";
inline const std::string kMapAPD = "[natprobe] => NAT mapping behavior: address and port dependent";
inline const std::string kMapInconclusive = "[natprobe] NAT mapping behavior: inconclusive";
inline const std::string kFilterEI = "[natprobe] => NAT filtering behavior: endpoint independent";
inline const std::string kFilterAD = "[natprobe] => NAT filtering behavior: address dependent";
inline const std::string kFilterAPD =
    "[natprobe] => NAT filtering behavior: address and port dependent";
inline const std::string kFilterInconclusive = "[natprobe] NAT filtering behavior: inconclusive";

// The probe's lines at debug level, and its verdicts.
class LogCapture : public harness::LogCapture {
 public:
  LogCapture() : harness::LogCapture(logger::Level::Debug) {}
  // The verdict and inconclusive lines, in order.
  std::vector<std::string> Verdicts() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) {
      if (e.msg.starts_with("[natprobe] => ") || e.msg.ends_with("behavior: inconclusive"))
        out.push_back(e.msg);
    }
    return out;
  }
};

using Replies = std::vector<ScriptedResponder::Reply>;
using Request = ScriptedResponder::Request;

// What a NAT in front of the node would make of its source, per server endpoint reached:
// the same mapping everywhere, one per server address, or one per server address and port.
enum class Mapping { kIndependent, kAddressDependent, kAddressAndPortDependent };
inline stun::Address Mapped(Mapping m, const Request& r) {
  stun::Address a = r.from;
  const bool otherIp = r.endpoint == ScriptedResponder::kOtherIpPrimaryPort ||
                       r.endpoint == ScriptedResponder::kOther;
  if (m == Mapping::kAddressDependent && otherIp) a.port += 1;
  if (m == Mapping::kAddressAndPortDependent) a.port += static_cast<uint16_t>(r.endpoint);
  return a;
}

// Which answers a NAT in front of the node lets through.
enum class Filtering { kIndependent, kAddressDependent, kAddressAndPortDependent };
inline bool Passes(Filtering f, const Request& r) {
  const uint32_t change = r.change.value_or(0);
  if (f == Filtering::kAddressDependent) return (change & 0x4) == 0;
  if (f == Filtering::kAddressAndPortDependent) return change == 0;
  return true;
}

inline ScriptedResponder::Script NatServer(Mapping m, Filtering f) {
  return [m, f](const ScriptedResponder& s, const Request& r) {
    if (!Passes(f, r)) return Replies{};
    const int from = ScriptedResponder::ChangedEndpoint(r);
    return Replies{{from, s.Answer(r, Mapped(m, r), from).Encode()}};
  };
}

// Taken once the outside parties are up; Check() after a run shows it closed all it opened.
struct ProcessResources {
  int fds = OpenFdCount();
  int threads = ThreadCount();
  void Check() const {
    // The probe task ends on its own once its verdict is out, a moment after the last line it
    // logs (an emulated thread takes longer still): a task of the run is one still there after
    // that moment.
    for (int i = 0; i < 100 && ThreadCount() > threads; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // qemu-arm user emulation lists descriptors of its own in /proc/self/fd that come and go
    // with the emulated threads, so the count only means something on a real machine.
    if (!std::getenv("EDGESEED_TEST_SLOWDOWN")) {
      EXPECT_EQ(OpenFdCount(), fds) << "a descriptor of the run is still open";
    }
    // Fewer is fine: a thread that was there before (the emulator's, a harness helper's) may
    // have ended meanwhile; more means a task of the run outlived it.
    EXPECT_LE(ThreadCount(), threads) << "a task of the run is still alive";
  }
};

}  // namespace natprobe_test

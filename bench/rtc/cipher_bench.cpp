// CPU per MiB of our stack with each DTLS cipher: two of our own peer connections on loopback,
// one sending to the other, the cipher forced by this bench on the process's DTLS context.
// Prints the CPU per MiB of the whole process (both ends) for each and their ratio. With a
// second argument, that many own offers wait for an answer beside the transfer, as a node's
// offers for its stored resources do; with a third, that many connections hold an ICE agent
// meanwhile (each took up a remote offer listing no candidate), as a node's open connections do.
//   build/bench/rtc/bench_rtc_cipher [MiB per cipher] [outstanding offers] [waiting agents]
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtc/internal.h"
#include "platform/rtc/rtc.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kMessage = 16384;  // what the peer service sends

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "bench_rtc_cipher: %s\n", what.c_str());
  exit(1);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::shared_ptr<rtc::PeerConnection> NewPeer() {
  rtc::Configuration c;
  c.extraLocalAddresses = {"127.0.0.1"};
  auto r = rtc::PeerConnection::Create(c);
  if (!r.ok()) Die(r.err.text());
  return r.value;
}

rtc::SessionDescription Gathered(rtc::PeerConnection& pc, const rtc::SessionDescription& desc) {
  auto done = pc.GatheringComplete();
  if (auto err = pc.SetLocalDescription(desc)) Die(err.text());
  if (!done.WaitFor(10s)) Die("gathering did not complete");
  return *pc.LocalDescription();
}

// CPU seconds of the process for sending `mib` MiB from one connection to the other.
double Transfer(size_t mib) {
  auto a = NewPeer(), b = NewPeer();
  std::promise<std::shared_ptr<rtc::DataChannel>> incoming;
  b->OnDataChannel([&](std::shared_ptr<rtc::DataChannel> ch) { incoming.set_value(ch); });
  auto out = a->CreateDataChannel("bench").value;
  std::promise<void> opened;
  out->OnOpen([&] { opened.set_value(); });
  auto offer = Gathered(*a, a->CreateOffer().value);
  if (auto e = b->SetRemoteDescription(offer)) Die(e.text());
  auto answer = Gathered(*b, b->CreateAnswer().value);
  if (auto e = a->SetRemoteDescription(answer)) Die(e.text());
  if (opened.get_future().wait_for(60s) != std::future_status::ready) Die("no channel");
  auto in = incoming.get_future().get();
  const size_t count = mib * (1 << 20) / kMessage;
  std::promise<void> received;
  size_t got = 0;
  in->OnMessage([&](std::span<const uint8_t>, bool) {
    if (++got == count) received.set_value();
  });
  auto writer = rtc::Detach(out).value;
  std::vector<uint8_t> payload(kMessage, 0x5a);
  double cpu0 = CpuSeconds();
  for (size_t i = 0; i < count; ++i)
    if (!writer->Write(payload, false).ok()) Die("write failed");
  if (received.get_future().wait_for(600s) != std::future_status::ready) Die("not all received");
  double cpu = CpuSeconds() - cpu0;
  a->Close();
  b->Close();
  return cpu;
}

// An own offer that no answer has reached yet, as the node holds one per announced resource.
std::shared_ptr<rtc::PeerConnection> IdleOffer() {
  auto pc = NewPeer();
  pc->CreateDataChannel("idle");
  Gathered(*pc, pc->CreateOffer().value);
  return pc;
}

// A connection that took up a remote offer listing no candidate: its agent waits, with nothing
// to check, until it is closed.
std::shared_ptr<rtc::PeerConnection> WaitingAgent() {
  static const rtc::SessionDescription bare = [] {
    auto offerer = NewPeer();
    offerer->CreateDataChannel("x");
    auto offer = Gathered(*offerer, offerer->CreateOffer().value);
    std::string kept;
    std::istringstream lines(offer.sdp);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("a=candidate:", 0) != 0) kept += line + "\n";
    offer.sdp = kept;
    offerer->Close();
    return offer;
  }();
  auto pc = NewPeer();
  if (auto e = pc->SetRemoteDescription(bare)) Die(e.text());
  return pc;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 16;
  int idle = argc > 2 ? atoi(argv[2]) : 0;
  std::vector<std::shared_ptr<rtc::PeerConnection>> beside;
  for (int i = 0; i < idle; ++i) beside.push_back(IdleOffer());
  if (idle > 0) printf("outstanding own offers beside the transfer: %d\n", idle);
  int agents = argc > 3 ? atoi(argv[3]) : 0;
  for (int i = 0; i < agents; ++i) beside.push_back(WaitingAgent());
  if (agents > 0) printf("connections holding an agent beside the transfer: %d\n", agents);
  struct Cipher {
    const char* name;
    const char* list;
  };
  const Cipher ciphers[] = {{"AES-128-GCM", "ECDHE-ECDSA-AES128-GCM-SHA256"},
                            {"ChaCha20-Poly1305", "ECDHE-ECDSA-CHACHA20-POLY1305"}};
  printf("CPU has AES instructions: %s\n", rtc::detail::CpuHasAes() ? "yes" : "no");
  double perMiB[2] = {};
  for (int i = 0; i < 2; ++i) {
    // The bench's own setting: both ends share the process's context, so both offer only this.
    if (SSL_CTX_set_cipher_list(rtc::detail::DtlsContext(), ciphers[i].list) != 1)
      Die(std::string("cipher not available: ") + ciphers[i].name);
    Transfer(1);  // warm-up: threads, certificate, first association
    double cpu = Transfer(mib);
    perMiB[i] = cpu * 1000 / mib;
    printf("%s: %.2f s CPU for %zu MiB, %.1f ms per MiB (both ends)\n", ciphers[i].name, cpu, mib,
           perMiB[i]);
    fflush(stdout);
  }
  printf("CPU per MiB, ChaCha20-Poly1305 / AES-128-GCM: %.2f\n", perMiB[1] / perMiB[0]);
  return 0;
}

// DTLS records from a remote peer, as our transport takes them from ICE. Our DtlsTransport runs
// on the loop thread against a plain OpenSSL peer over memory; the input's first byte picks our
// role, then a series of steps passes, damages or forges what our end receives:
//   0: what the peer wrote goes to us        1: what we wrote goes to the peer
//   2: a forged datagram from the input (u16 length)
//   3: the peer's next output with one byte changed (u16 position, xor value)
//   4: the peer sends application data (u16 length)   5: the peer asks for renegotiation
//   6: we send application data (u16 length)           7: our retransmission timer fires
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/rtc/dtls_transport.h"
#include "platform/rtc/internal.h"

namespace {

using rtc::detail::DtlsTransport;

using fuzz::Input;

// The remote's certificate and context, made once.
struct PeerIdentity {
  X509* cert = X509_new();
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  std::string fingerprint;
  PeerIdentity() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
    fingerprint = rtc::detail::FingerprintOf(cert, "sha-256");
    EVP_PKEY_free(key);
  }
};

struct Ours final : rtc::detail::Layers {
  std::unique_ptr<DtlsTransport> dtls;
  rtc::detail::Datagrams out;
  rtc::detail::IceTransport* Ice() override { return nullptr; }
  DtlsTransport* Dtls() override { return dtls.get(); }
  rtc::detail::SctpAssociation* Sctp() override { return nullptr; }
};

void Run(Input& in) {
  static PeerIdentity* id = new PeerIdentity;
  bool ours_is_client = in.Byte() & 1;
  auto ours = std::make_shared<Ours>();
  uintptr_t handle = rtc::detail::RegisterPeer(ours);
  bool connected = false, ended = false;
  Ours* o = ours.get();
  DtlsTransport::Events events{
      .send =
          [o](rtc::detail::Datagrams d) {
            for (auto& x : d)
              if (o->out.size() < 256) o->out.push_back(std::move(x));
          },
      .connected = [&] { connected = true; },
      .failed = [&] { ended = true; },
      .data = [](std::span<const uint8_t>) {},
      .closed = [&] { ended = true; },
  };
  ours->dtls = std::make_unique<DtlsTransport>(
      handle, ours_is_client ? rtc::detail::DtlsRole::Client : rtc::detail::DtlsRole::Server,
      rtc::detail::ExpectedFingerprint{"sha-256", id->fingerprint}, std::move(events));

  SSL* peer = SSL_new(id->ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio, -1);
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(peer, rbio, wbio);
  DTLS_set_link_mtu(peer, 1200);
  if (ours_is_client)
    SSL_set_accept_state(peer);
  else
    SSL_set_connect_state(peer);
  ours->dtls->Start();

  uint8_t buf[16384];
  auto peer_step = [&] {
    if (!SSL_is_init_finished(peer)) SSL_do_handshake(peer);
    while (SSL_read(peer, buf, sizeof buf) > 0) {
    }
  };
  auto peer_output = [&] {
    std::vector<uint8_t> all;
    int n;
    while ((n = BIO_read(wbio, buf, sizeof buf)) > 0) all.insert(all.end(), buf, buf + n);
    return all;
  };
  peer_step();
  for (int steps = 0; !in.empty() && steps < 100; ++steps) {
    switch (in.Byte() % 8) {
      case 0: {
        auto d = peer_output();
        if (!d.empty()) ours->dtls->Receive(d);
        break;
      }
      case 1:
        for (auto& d : std::exchange(ours->out, {}))
          BIO_write(rbio, d.data(), static_cast<int>(d.size()));
        peer_step();
        break;
      case 2: ours->dtls->Receive(in.Bytes(in.U16())); break;
      case 3: {
        size_t at = in.U16();
        uint8_t flip = in.Byte();
        auto d = peer_output();
        if (d.empty()) break;
        d[at % d.size()] ^= flip;
        ours->dtls->Receive(d);
        break;
      }
      case 4: {
        std::vector<uint8_t> payload(in.U16() % 20000 + 1, 0x17);
        if (SSL_is_init_finished(peer)) SSL_write(peer, payload.data(), payload.size());
        break;
      }
      case 5:
        if (SSL_is_init_finished(peer)) {
          SSL_renegotiate(peer);
          SSL_do_handshake(peer);
        }
        break;
      case 6: {
        std::vector<uint8_t> payload(in.U16() % 1200 + 1, 0x33);
        ours->dtls->Write(payload);
        break;
      }
      case 7: ours->dtls->OnTimer(); break;
    }
  }
  if (connected && !ours->dtls->Connected() && !ended)
    fuzz::Fail("connected, then neither connected nor ended");
  ours->dtls->Shutdown();
  rtc::detail::UnregisterPeer(handle);
  ours->dtls.reset();
  SSL_free(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The transport's timers and every DTLS step belong to the loop thread.
  Input in(data, size);
  rtc::detail::CallOnLoop([&] { Run(in); });
  return 0;
}

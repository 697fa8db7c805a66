// DTLS 1.2 over the ICE transport, with OpenSSL on memory BIOs.
#include "platform/rtc/dtls_transport.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/timescale.h"

namespace rtc::detail {
namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(30);
constexpr long kLinkMtu = 1200;  // what a browser's path takes without fragmentation

// Unset in the daemon: only a test program sets it, before its first connection.
std::function<void(DtlsTransport&)>& TestObserver() {
  static std::function<void(DtlsTransport&)> observer;
  return observer;
}

// A timer reaches the transport through the connection's handle, like every other callback.
guint StartTimer(uintptr_t handle, std::chrono::milliseconds after, void (DtlsTransport::*fire)()) {
  return StartLoopTimer(after, [handle, fire] {
    auto peer = LookupPeer(handle);
    if (DtlsTransport* dtls = peer ? peer->Dtls() : nullptr) (dtls->*fire)();
  });
}

}  // namespace

DtlsTransport::DtlsTransport(uintptr_t handle, DtlsRole role, ExpectedFingerprint expected,
                             Events events)
    : handle_(handle), expected_(std::move(expected)), events_(std::move(events)) {
  ssl_ = SSL_new(DtlsContext());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl_, rbio, NewDatagramWriteBio(&outbox_));
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl_, kLinkMtu);
  SetExpectedFingerprint(ssl_, &expected_);
  if (role == DtlsRole::Client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
  deadline_ = StartTimer(handle_, base::Scaled(kHandshakeLimit), &DtlsTransport::OnDeadline);
}

DtlsTransport::~DtlsTransport() {
  CancelLoopTimer(timer_);
  CancelLoopTimer(deadline_);
  SSL_free(ssl_);
}

void DtlsTransport::Start() {
  if (dead_ || started_ || !SSL_in_connect_init(ssl_)) return;
  Handshake();
}

void DtlsTransport::Handshake() {
  started_ = true;
  int rc = SSL_do_handshake(ssl_);
  bool failed = false;
  if (rc == 1) {
    done_ = true;
    CancelLoopTimer(timer_);
    CancelLoopTimer(deadline_);
    // The verify callback already compared it; a session without a certificate skips that.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    failed = !peer || !FingerprintMatches(peer, expected_);
    if (peer) X509_free(peer);
  } else {
    int err = SSL_get_error(ssl_, rc);
    failed = err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
    if (!failed) ArmTimer();
  }
  Flush();
  if (failed) {
    dead_ = true;
    events_.failed();
  } else if (done_) {
    events_.connected();
    if (TestObserver()) TestObserver()(*this);
  }
}

void DtlsTransport::Receive(std::span<const uint8_t> datagram) {
  if (dead_) return;
  BIO_write(SSL_get_rbio(ssl_), datagram.data(), static_cast<int>(datagram.size()));
  if (!done_) {
    Handshake();
    if (!done_ || dead_) return;
  }
  // Records are collected first: handing one up may write (SCTP answers at once).
  Datagrams records;
  bool ended = false;
  uint8_t buf[16384];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      records.emplace_back(buf, buf + n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    ended = err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
    break;
  }
  Flush();
  for (const auto& r : records) {
    if (dead_) return;
    events_.data(r);
  }
  if (ended && !dead_) {
    dead_ = true;
    events_.closed();
  }
  // The connection's release is deferred past this call, so the transport is still here.
  if (TestObserver()) TestObserver()(*this);
}

void DtlsTransport::Write(std::span<const uint8_t> data) {
  if (!done_ || dead_) return;
  SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  Flush();
}

void DtlsTransport::Shutdown() {
  if (done_ && !dead_) {
    SSL_shutdown(ssl_);  // close_notify, so the peer ends at once instead of at its timeout
    Flush();
  }
  dead_ = true;
  CancelLoopTimer(timer_);
  CancelLoopTimer(deadline_);
}

void DtlsTransport::ArmTimer() {
  if (timer_ || done_ || dead_) return;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return;  // no flight waits for an answer
  auto after = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1);
  timer_ = StartTimer(handle_, after, &DtlsTransport::OnTimer);
}

void DtlsTransport::OnTimer() {
  timer_ = 0;
  if (done_ || dead_) return;
  DTLSv1_handle_timeout(ssl_);  // retransmits the last flight if its time has come
  ArmTimer();
  Flush();
}

void DtlsTransport::OnDeadline() {
  deadline_ = 0;
  if (done_ || dead_) return;
  dead_ = true;
  events_.failed();
}

void DtlsTransport::SetTestObserver(std::function<void(DtlsTransport&)> observer) {
  TestObserver() = std::move(observer);
}

bool DtlsTransport::AskRenegotiationForTest() {
  if (!Connected()) return false;
  SSL_clear_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  bool asked = SSL_renegotiate(ssl_) == 1;
  if (asked) SSL_do_handshake(ssl_);  // writes the request; the answer comes through Receive
  ERR_clear_error();
  Flush();
  return asked;
}

bool DtlsTransport::RenegotiationPendingForTest() const {
  return SSL_renegotiate_pending(ssl_) == 1;
}

}  // namespace rtc::detail

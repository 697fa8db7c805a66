#pragma once
// The DTLS transport: one SSL object over memory BIOs, the remote fingerprint check, the
// retransmission timer and the handshake's time limit. Loop thread only. Exists from the moment
// the remote description fixes the role: an outstanding offer holds none of it.
#include <openssl/ssl.h>

#include <functional>
#include <span>

#include "platform/rtc/internal.h"

namespace rtc::detail {

class DtlsTransport {
 public:
  struct Events {
    std::function<void(Datagrams)> send;  // records for the ICE transport
    std::function<void()> connected;      // handshake done, the fingerprint matched
    std::function<void()> failed;         // handshake failed, wrong certificate, past the limit
    std::function<void(std::span<const uint8_t>)> data;  // one decrypted record
    std::function<void()> closed;  // the peer's close_notify, or a record we cannot read
  };

  // `handle` is the connection's, through which its timers find this transport.
  DtlsTransport(uintptr_t handle, DtlsRole role, ExpectedFingerprint expected, Events events);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // The path is there: the client starts its handshake.
  void Start();
  void Receive(std::span<const uint8_t> datagram);
  void Write(std::span<const uint8_t> data);
  // Sends close_notify once connected; nothing more happens afterwards.
  void Shutdown();
  bool Connected() const { return done_ && !dead_; }

  // Reached from its timers.
  void OnTimer();
  void OnDeadline();

  // ---- For test programs that play a hostile peer with this stack. The stack itself never
  // calls these, and nothing a remote peer sends reaches them. ----
  // Runs on the loop thread after a handshake completes and after each datagram a connected
  // transport has read (the end of the connection included). Set it before the first connection.
  static void SetTestObserver(std::function<void(DtlsTransport&)> observer);
  uintptr_t Handle() const { return handle_; }
  SSL* SslForTest() { return ssl_; }
  // Asks the other end for a new handshake (a HelloRequest as server, a new ClientHello as
  // client), lifting on this object alone the refusal the process's context sets. False when
  // OpenSSL will not ask (not connected, say).
  bool AskRenegotiationForTest();
  // Whether the last request is still waiting for its handshake to complete.
  bool RenegotiationPendingForTest() const;

 private:
  void Handshake();
  void ArmTimer();
  void Flush() {
    if (!outbox_.empty()) events_.send(std::exchange(outbox_, {}));
  }

  const uintptr_t handle_;
  SSL* ssl_ = nullptr;
  Datagrams outbox_;
  ExpectedFingerprint expected_;
  Events events_;
  bool started_ = false;
  bool done_ = false;
  bool dead_ = false;
  guint timer_ = 0;
  guint deadline_ = 0;
};

}  // namespace rtc::detail

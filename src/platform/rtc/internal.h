#pragma once
// Pieces shared by the stack's translation units; not part of its interface.
#include <glib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace rtc::detail {

using Poster = std::function<void(std::function<void()>)>;
using Datagrams = std::vector<std::vector<uint8_t>>;
enum class DtlsRole { Unknown, Client, Server };

// The stack's own GLib main context (tasks, timers), driven by the loop thread.
GMainContext* LoopContext();
bool OnLoopThread();
// Runs `task` on the loop thread (at once when called there).
void RunOnLoop(std::function<void()> task);
// Runs `task` on the loop thread and returns once it ran. The loop never waits for another
// thread, so this cannot deadlock; it must not be called while holding a lock the loop takes.
void CallOnLoop(const std::function<void()>& task);
// Runs `task` on the loop thread in a later turn, never inside the caller (which may be a
// callback of the object the task frees).
void DeferOnLoop(std::function<void()> task);
// A one-shot timer on the loop; `fire` runs on the loop thread. Returns its source id.
guint StartLoopTimer(std::chrono::milliseconds after, std::function<void()> fire);
void CancelLoopTimer(guint& id);
// Loop thread only: the context an ICE agent's sockets and timers are attached to, shared by a
// few agents and driven by the loop thread; released once per acquire, after the agent is gone.
GMainContext* AcquireAgentContext();
void ReleaseAgentContext(GMainContext* context);
// A connection's own ordered event queue on the stack's event threads; posting never waits.
Poster NewEventStrand();

// usrsctp is initialised once, on first use, without threads of its own.
void EnsureSctp();
// Loop thread only: usrsctp's timers run while some association holds the clock.
void SctpClockAcquire();
void SctpClockRelease();

class IceTransport;
class DtlsTransport;
class SctpAssociation;

// What a C callback reaches through a connection's handle: its layers, each absent while it
// does not exist. Loop thread only.
class Layers {
 public:
  virtual IceTransport* Ice() = 0;
  virtual DtlsTransport* Dtls() = 0;
  virtual SctpAssociation* Sctp() = 0;

 protected:
  ~Layers() = default;
};

// Handles: C callbacks carry a number, never a pointer, and find the connection through this
// table; once a connection is unregistered no callback can reach it.
uintptr_t RegisterPeer(std::weak_ptr<Layers> peer);
void UnregisterPeer(uintptr_t id);
std::shared_ptr<Layers> LookupPeer(uintptr_t id);
inline void* HandlePointer(uintptr_t id) {
  return reinterpret_cast<void*>(id);
}
inline uintptr_t HandleOf(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// Whether this CPU has AES instructions, and the cipher order that suits it.
bool CpuHasAes();
const char* CipherList(bool aes);

// The process's certificate, key and DTLS context.
SSL_CTX* DtlsContext();
std::string CertificateFingerprint();  // SHA-256, "AB:CD:..."
// A write BIO that hands each record OpenSSL writes to `out` as one datagram.
BIO* NewDatagramWriteBio(Datagrams* out);
// What the certificate check compares against; kept by the transport, reached through the SSL.
struct ExpectedFingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // "AB:CD:..." (any case)
};
void SetExpectedFingerprint(SSL* ssl, const ExpectedFingerprint* expected);
// "AB:CD:..." of `cert` with the named digest; empty for an unknown digest.
std::string FingerprintOf(X509* cert, const std::string& algorithm);
// Whether `cert` has the expected fingerprint.
bool FingerprintMatches(X509* cert, const ExpectedFingerprint& expected);

}  // namespace rtc::detail

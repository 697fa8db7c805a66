#pragma once
// Pieces shared by the stack's translation units; not part of its interface.
#include <glib.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace rtc::detail {

class PeerImpl;

using Poster = std::function<void(std::function<void()>)>;

// The one GLib main context of the process, run on its own thread.
GMainContext* LoopContext();
// Runs `task` on the loop thread (at once when called there).
void RunOnLoop(std::function<void()> task);
// Runs `task` on the loop thread in a later turn, never inside the caller (which may be a
// callback of the object the task frees).
void DeferOnLoop(std::function<void()> task);
// A connection's own ordered event queue on the stack's event threads; posting never waits.
Poster NewEventStrand();

// usrsctp is initialised once, on first use, without threads of its own.
void EnsureSctp();
// Loop thread only: usrsctp's timers run while some association holds the clock.
void SctpClockAcquire();
void SctpClockRelease();

// Handles: C callbacks carry a number, never a pointer, and find the connection through this
// table; once a connection is unregistered no callback can reach it.
uintptr_t RegisterPeer(const std::shared_ptr<PeerImpl>& peer);
void UnregisterPeer(uintptr_t id);
std::shared_ptr<PeerImpl> LookupPeer(uintptr_t id);

// Whether this CPU has AES instructions, and the cipher order that suits it.
bool CpuHasAes();
const char* CipherList(bool aes);

// The process's certificate, key and DTLS context.
SSL_CTX* DtlsContext();
std::string CertificateFingerprint();  // SHA-256, "AB:CD:..."
// A write BIO that hands each record OpenSSL writes to `out` as one datagram.
BIO* NewDatagramWriteBio(std::vector<std::vector<uint8_t>>* out);
// What the certificate check compares against; kept by the connection, reached through the SSL.
struct ExpectedFingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // "AB:CD:..." (any case)
};
void SetExpectedFingerprint(SSL* ssl, const ExpectedFingerprint* expected);
// "AB:CD:..." of `cert` with the named digest; empty for an unknown digest.
std::string FingerprintOf(X509* cert, const std::string& algorithm);

}  // namespace rtc::detail

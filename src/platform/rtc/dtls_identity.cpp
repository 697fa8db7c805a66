// The process's DTLS identity: one self-signed ECDSA P-256 certificate and one context.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/auxv.h>
#if defined(__arm__) || defined(__aarch64__)
#include <asm/hwcap.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstring>

#include "base/hex.h"
#include "base/random.h"
#include "platform/rtc/internal.h"

namespace rtc::detail {
namespace {

struct Identity {
  SSL_CTX* ctx = nullptr;
  std::string fingerprint;
};

int VerifyPeer(int /*preverified*/, X509_STORE_CTX* store) {
  // The certificate is self-signed by design; trust comes from the fingerprint that arrived
  // through signalling, so chain errors are ignored and only the leaf is compared.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* expected = static_cast<const ExpectedFingerprint*>(SSL_get_app_data(ssl));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  return expected && cert && FingerprintMatches(cert, *expected) ? 1 : 0;
}

}  // namespace

bool CpuHasAes() {
#if defined(__x86_64__) || defined(__i386__)
  // libcrypto does not export its capability vector; ask the CPU as it does (CPUID.1:ECX.AES).
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_AES) != 0;
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#elif defined(__arm__)
  return (getauxval(AT_HWCAP2) & HWCAP2_AES) != 0;
#else
  return false;
#endif
}

const char* CipherList(bool aes) {
  // Without AES instructions ChaCha20-Poly1305 costs a fraction of AES-GCM's CPU per byte;
  // with them AES-GCM is the cheaper one.
  return aes ? "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
               "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
               "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384"
             : "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
               "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
               "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
}

namespace {

Identity MakeIdentity() {
  Identity id;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  // A serial that repeats costs nothing: trust comes from the fingerprint, not from a chain.
  uint8_t serial[8];
  if (!base::RandomBytes(serial)) memset(serial, 7, sizeof serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_set_negative(bn, 0);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());

  id.ctx = SSL_CTX_new(DTLS_method());
  SSL_CTX_set_min_proto_version(id.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(id.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(id.ctx, CipherList(CpuHasAes()));
  // Our order decides when we are the DTLS server; as client it tells the browser what we like.
  SSL_CTX_set_options(id.ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set1_groups_list(id.ctx, "X25519:P-256:P-384");
  SSL_CTX_use_certificate(id.ctx, cert);
  SSL_CTX_use_PrivateKey(id.ctx, key);
  SSL_CTX_set_verify(id.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyPeer);
  // A peer could ask for one renegotiation after another, each a full handshake on the loop
  // thread; a data channel never needs one.
  SSL_CTX_set_options(id.ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_read_ahead(id.ctx, 1);
  // Idle connections are the common case: their record buffers go back to the heap.
  SSL_CTX_set_mode(id.ctx, SSL_MODE_RELEASE_BUFFERS);
  id.fingerprint = FingerprintOf(cert, "sha-256");
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

const Identity& TheIdentity() {
  static const Identity* id = new Identity(MakeIdentity());
  return *id;
}

// The datagram write BIO: every BIO_write is one record, kept as one datagram.
int DgramWrite(BIO* bio, const char* data, int len) {
  auto* out = static_cast<Datagrams*>(BIO_get_data(bio));
  out->emplace_back(reinterpret_cast<const uint8_t*>(data),
                    reinterpret_cast<const uint8_t*>(data) + len);
  return len;
}

long DgramCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return 1200;
    default: return 0;
  }
}

int DgramCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* DgramMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc datagram");
    BIO_meth_set_write(m, DgramWrite);
    BIO_meth_set_ctrl(m, DgramCtrl);
    BIO_meth_set_create(m, DgramCreate);
    return m;
  }();
  return method;
}

}  // namespace

SSL_CTX* DtlsContext() {
  return TheIdentity().ctx;
}

std::string CertificateFingerprint() {
  return TheIdentity().fingerprint;
}

BIO* NewDatagramWriteBio(Datagrams* out) {
  BIO* bio = BIO_new(DgramMethod());
  BIO_set_data(bio, out);
  return bio;
}

void SetExpectedFingerprint(SSL* ssl, const ExpectedFingerprint* expected) {
  SSL_set_app_data(ssl, const_cast<ExpectedFingerprint*>(expected));
}

std::string FingerprintOf(X509* cert, const std::string& algorithm) {
  const EVP_MD* md = nullptr;
  if (strcasecmp(algorithm.c_str(), "sha-1") == 0)
    md = EVP_sha1();
  else if (strcasecmp(algorithm.c_str(), "sha-224") == 0)
    md = EVP_sha224();
  else if (strcasecmp(algorithm.c_str(), "sha-256") == 0)
    md = EVP_sha256();
  else if (strcasecmp(algorithm.c_str(), "sha-384") == 0)
    md = EVP_sha384();
  else if (strcasecmp(algorithm.c_str(), "sha-512") == 0)
    md = EVP_sha512();
  if (!md) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, digest, &len) != 1) return "";
  return base::HexEncode(std::span<const uint8_t>(digest, len), base::HexCase::Upper, ':');
}

bool FingerprintMatches(X509* cert, const ExpectedFingerprint& expected) {
  std::string got = FingerprintOf(cert, expected.algorithm);
  return !got.empty() && strcasecmp(got.c_str(), expected.value.c_str()) == 0;
}

}  // namespace rtc::detail

namespace rtc {
std::string LocalFingerprint() {
  return detail::CertificateFingerprint();
}
}  // namespace rtc

// What a hostile peer can make the stack's layers spend: SCTP message reassembly, DTLS
// renegotiation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "platform/rtc/datachannel.h"
#include "platform/rtc/internal.h"
#include "platform/rtc/sctp_association.h"

namespace rtc::detail {
namespace {

// ---- SCTP: pieces of one message as a socket read returns them ----

struct Received {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> messages;
  SctpEvents events{
      .up = [] {},
      .down = [] {},
      .message = [this](uint16_t sid, uint32_t,
                        std::vector<uint8_t> m) { messages.emplace_back(sid, std::move(m)); },
      .reset = [](std::span<const uint16_t>, bool, bool) {},
  };
};

// Feeds a message of `total` bytes in pieces of `piece` bytes; returns the reader's work.
size_t FeedMessage(SctpMessageReader& reader, uint16_t sid, size_t total, size_t piece) {
  std::vector<uint8_t> bytes(piece, 0x5a);
  sctp_rcvinfo info{};
  info.rcv_sid = sid;
  info.rcv_ppid = htonl(kPpidBinary);
  size_t before = reader.BytesBuffered();
  for (size_t sent = 0; sent < total; sent += piece) {
    size_t n = std::min(piece, total - sent);
    reader.Read(bytes.data(), n, info, sent + n == total ? MSG_EOR : 0);
  }
  return reader.BytesBuffered() - before;
}

TEST(RtcBounds, OversizedSctpMessageCostsTheSameHoweverManyPiecesItComesIn) {
  Received got;
  SctpMessageReader reader(kMaxMessageSize, got.events);
  constexpr size_t kMiB = 1024 * 1024;
  // What the reader writes for an oversized message: the part that fitted and the marker, once.
  size_t four_mib_small_pieces = FeedMessage(reader, 1, 4 * kMiB, 1024);
  size_t four_mib_large_pieces = FeedMessage(reader, 1, 4 * kMiB, 64 * 1024);
  size_t sixteen_mib_small_pieces = FeedMessage(reader, 1, 16 * kMiB, 1024);
  EXPECT_LE(four_mib_small_pieces, 2 * kMaxMessageSize + 1);
  EXPECT_EQ(four_mib_large_pieces, four_mib_small_pieces);
  EXPECT_EQ(sixteen_mib_small_pieces, four_mib_small_pieces);
  EXPECT_TRUE(got.messages.empty());  // each one was dropped whole

  // The stream goes on: the next message, of the largest size taken, arrives intact, and one
  // on another stream in between was never held up.
  FeedMessage(reader, 2, 100, 100);
  EXPECT_EQ(FeedMessage(reader, 1, kMaxMessageSize, 1000), kMaxMessageSize);
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_EQ(got.messages[0].first, 2);
  EXPECT_EQ(got.messages[0].second.size(), 100u);
  EXPECT_EQ(got.messages[1].first, 1);
  EXPECT_EQ(got.messages[1].second, std::vector<uint8_t>(kMaxMessageSize, 0x5a));
}

// ---- DTLS: a peer that asks for renegotiation ----

struct PeerIdentity {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  PeerIdentity() {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
  }
  ~PeerIdentity() {
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

int hellos_written = 0;

// Our end as the stack makes it (with `keep_option` false: the same without the refusal, to show
// that the peer's request is real) and a plain OpenSSL peer, over memory.
struct DtlsPair {
  SSL* ours;
  SSL* peer;
  Datagrams outbox;
  ExpectedFingerprint expected;

  DtlsPair(PeerIdentity& id, bool ours_is_client, bool keep_option) {
    ours = SSL_new(DtlsContext());
    // OpenSSL already refuses a client's renegotiation unless allowed: the control allows it.
    if (!keep_option) {
      SSL_clear_options(ours, SSL_OP_NO_RENEGOTIATION);
      SSL_set_options(ours, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    }
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ours, rbio, NewDatagramWriteBio(&outbox));
    DTLS_set_link_mtu(ours, 1200);
    expected = {"sha-256", FingerprintOf(id.cert, "sha-256")};
    SetExpectedFingerprint(ours, &expected);
    // A handshake of ours is a hello we write: ClientHello as client, ServerHello as server.
    SSL_set_msg_callback(
        ours, [](int write_p, int, int content_type, const void* buf, size_t len, SSL*, void*) {
          const auto* msg = static_cast<const uint8_t*>(buf);
          if (write_p && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
              (msg[0] == SSL3_MT_CLIENT_HELLO || msg[0] == SSL3_MT_SERVER_HELLO))
            ++hellos_written;
        });
    peer = SSL_new(id.ctx);
    BIO* prbio = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(prbio, -1);
    BIO* pwbio = BIO_new(BIO_s_mem());
    SSL_set_bio(peer, prbio, pwbio);
    DTLS_set_link_mtu(peer, 1200);
    if (ours_is_client) {
      SSL_set_connect_state(ours);
      SSL_set_accept_state(peer);
    } else {
      SSL_set_accept_state(ours);
      SSL_set_connect_state(peer);
    }
  }
  ~DtlsPair() {
    SSL_free(ours);
    SSL_free(peer);
  }

  // Moves everything both ends wrote, each end reading (and so handshaking) after each move.
  void Pump(int rounds) {
    uint8_t buf[4096];
    for (int i = 0; i < rounds; ++i) {
      SSL_do_handshake(ours);
      for (auto& d : std::exchange(outbox, {}))
        BIO_write(SSL_get_rbio(peer), d.data(), static_cast<int>(d.size()));
      SSL_do_handshake(peer);
      while (SSL_read(peer, buf, sizeof buf) > 0) {
      }
      BIO* pw = SSL_get_wbio(peer);
      int n;
      while ((n = BIO_read(pw, buf, sizeof buf)) > 0) BIO_write(SSL_get_rbio(ours), buf, n);
      while (SSL_read(ours, buf, sizeof buf) > 0) {
      }
    }
  }
};

TEST(RtcBounds, DtlsRenegotiationAskedByThePeerNeverRunsASecondHandshake) {
  PeerIdentity id;
  for (bool ours_is_client : {true, false}) {
    SCOPED_TRACE(ours_is_client ? "node is the DTLS client" : "node is the DTLS server");
    for (bool keep_option : {false, true}) {
      hellos_written = 0;
      DtlsPair pair(id, ours_is_client, keep_option);
      pair.Pump(6);
      ASSERT_TRUE(SSL_is_init_finished(pair.ours));
      // A client sends its hello again after a HelloVerifyRequest: what counts is no more.
      int first = hellos_written;
      ASSERT_GE(first, 1);
      // The peer asks three times: a HelloRequest from a server, a new ClientHello from a client.
      for (int ask = 0; ask < 3; ++ask) {
        SSL_renegotiate(pair.peer);
        pair.Pump(6);
      }
      if (keep_option) {
        EXPECT_EQ(hellos_written, first);
        EXPECT_TRUE(SSL_renegotiate_pending(pair.peer));  // never completed
      } else {  // the same end without the refusal does renegotiate
        EXPECT_GT(hellos_written, first);
        EXPECT_FALSE(SSL_renegotiate_pending(pair.peer));
      }
    }
  }
}

}  // namespace
}  // namespace rtc::detail

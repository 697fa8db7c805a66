/*
 * Exercises the encrypted file format end to end: plain bytes are streamed through a reader into a
 * file, then read back through a callback. Expected files come from a separate one-shot OpenSSL
 * encryption, so a matching mistake in the write and read paths would still show. The same helper
 * builds malformed files that the writer would not produce. Later tests feed uneven pieces, wrong
 * keys and failing sources or sinks, and the last one drives the block adapter directly, without a
 * file.
 */
#include "res/rw/rw.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "test_util.h"

namespace {

using restest::Bytes;

const Bytes kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Delivers `data` in pieces whose sizes cycle through `sizes`.
rw::Reader ChunkedReader(const Bytes& data, std::vector<size_t> sizes) {
  // The lambda is not mutable, so its progress lives behind shared pointers; copies of the reader
  // also continue from one common position.
  auto pos = std::make_shared<size_t>(0);
  auto turn = std::make_shared<size_t>(0);
  // `data` is held by reference and must outlive the reader, while `sizes` is copied.
  return [&data, sizes, pos, turn](std::span<uint8_t> buf) -> rw::ReadOut {
    size_t want = sizes[(*turn)++ % sizes.size()];
    size_t n = std::min({want, buf.size(), data.size() - *pos});
    std::copy_n(data.begin() + static_cast<long>(*pos), n, buf.begin());
    *pos += n;
    // End of stream is reported together with the last bytes, not by a later empty read: 20 bytes
    // in pieces of 10 finish on the second call.
    return {n, *pos == data.size(), {}};
  };
}

// Raw AES-128 of whole blocks, for making files by hand.
Bytes Ecb(const Bytes& in, bool encrypt, const Bytes& key = kKey) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // With padding left on, OpenSSL would hold back the last block when decrypting. No final call is
  // made either, so the input must be a multiple of 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size());
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

struct ReadBack {
  Bytes data;
  std::vector<size_t> writes;
  base::Result<uint64_t> res;
};

// Joins the delivered pieces and keeps each piece's size, so tests can check both the content and
// how it was cut. A default `base::Error` means success and lets the copy go on.
ReadBack Read(const std::string& path, const Bytes& key = kKey) {
  ReadBack rb;
  rb.res = rw::ReadFromFile(path, key, [&](std::span<const uint8_t> d) {
    rb.data.insert(rb.data.end(), d.begin(), d.end());
    rb.writes.push_back(d.size());
    return base::Error();
  });
  return rb;
}

class RwTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so short names such as "f" or "k" can be
  // reused between tests.
  restest::TempDir dir_{"rw"};
  std::string P(const std::string& name) { return dir_.path() + "/" + name; }
};

TEST(PKCS7PaddingTest, AppendsCountBytes) {
  // The count is 16 - n % 16, so aligned input gains a whole block: 0 bytes give 16 bytes of value
  // 16, and 17 bytes give 15 of value 15.
  EXPECT_EQ(rw::PKCS7Padding({}, 16), Bytes(16, 16));
  EXPECT_EQ(rw::PKCS7Padding(Bytes(15, 1), 16).back(), 1);
  Bytes b = rw::PKCS7Padding(Bytes(17, 9), 16);
  EXPECT_EQ(b.size(), 32u);
  EXPECT_EQ(Bytes(b.begin() + 17, b.end()), Bytes(15, 15));
}

// Sizes around the block edge and across several copy steps: the file is the padded stream
// enciphered block by block, the digests cover the plain and the stored bytes, and reading
// gives back the content in 10,240-byte pieces.
TEST_F(RwTest, WriteReadTable) {
  struct Case {
    size_t n;
    size_t fileSize;
    // Expected sink calls. For 30720 bytes the file is one block longer, but that block is all
    // padding and must not cause an empty fourth write.
    std::vector<size_t> writes;
  };
  const std::vector<Case> cases = {
      {0, 16, {}},
      {15, 16, {15}},
      {16, 32, {16}},
      {17, 32, {17}},
      {25000, 25008, {10240, 10240, 4520}},
      {30720, 30736, {10240, 10240, 10240}},
      {61440, 61456, std::vector<size_t>(6, 10240)},
      {100000, 100016, {10240, 10240, 10240, 10240, 10240, 10240, 10240, 10240, 10240, 7840}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Bytes plain = restest::Pattern(c.n, static_cast<uint32_t>(c.n));
    auto w = rw::WriteToFile(rw::MemoryReader(plain), kKey, P("f"));
    ASSERT_TRUE(w.ok()) << w.err.text();
    Bytes file = restest::ReadFile(P("f"));
    ASSERT_EQ(file.size(), c.fileSize);
    EXPECT_EQ(file, Ecb(rw::PKCS7Padding(plain, 16), true));
    EXPECT_EQ(w.value.size, c.n);
    EXPECT_EQ(w.value.sha1, restest::Sha1Hex(plain));
    EXPECT_EQ(w.value.sha1cry, restest::Sha1Hex(file));
    ReadBack rb = Read(P("f"));
    ASSERT_TRUE(rb.res.ok()) << rb.res.err.text();
    EXPECT_EQ(rb.res.value, c.n);
    EXPECT_EQ(rb.data, plain);
    EXPECT_EQ(rb.writes, c.writes);
  }
}

TEST_F(RwTest, OddChunkingGivesTheSameFile) {
  Bytes plain = restest::Pattern(50000, 7);
  auto whole = rw::WriteToFile(rw::MemoryReader(plain), kKey, P("whole"));
  ASSERT_TRUE(whole.ok());
  // These sizes keep pieces from lining up with blocks: {15, 17, 1} adds up to 33, so each full
  // cycle shifts the block boundary by one byte.
  for (const auto& sizes : std::vector<std::vector<size_t>>{{1}, {7}, {1, 7, 3000}, {15, 17, 1}}) {
    auto odd = rw::WriteToFile(ChunkedReader(plain, sizes), kKey, P("odd"));
    ASSERT_TRUE(odd.ok()) << odd.err.text();
    EXPECT_EQ(restest::ReadFile(P("odd")), restest::ReadFile(P("whole")));
    EXPECT_EQ(odd.value.sha1, whole.value.sha1);
    EXPECT_EQ(odd.value.sha1cry, whole.value.sha1cry);
    EXPECT_EQ(odd.value.size, 50000u);
  }
}

TEST_F(RwTest, EcbAndKeyProperties) {
  Bytes block = restest::Pattern(16, 3);
  Bytes plain;
  for (int i = 0; i < 3; ++i) plain.insert(plain.end(), block.begin(), block.end());
  ASSERT_TRUE(rw::WriteToFile(rw::MemoryReader(plain), kKey, P("a")).ok());
  Bytes file = restest::ReadFile(P("a"));
  // ECB has no chaining, so the equal first and third plain blocks must encrypt alike.
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 16, file.begin() + 32));

  Bytes otherKey = kKey;
  otherKey[0] ^= 1;
  auto a = rw::WriteToFile(rw::MemoryReader(plain), kKey, P("a"));
  auto b = rw::WriteToFile(rw::MemoryReader(plain), otherKey, P("b"));
  // The first digest covers plain bytes and ignores the key; the second covers stored bytes and
  // must change with it.
  EXPECT_EQ(a.value.sha1, b.value.sha1);
  EXPECT_NE(a.value.sha1cry, b.value.sha1cry);
}

TEST_F(RwTest, ReadEdgeFiles) {
  // A zero-length file reads as empty content, although writing empty content produces 16 bytes.
  restest::WriteFile(P("empty"), {});
  ReadBack rb = Read(P("empty"));
  ASSERT_TRUE(rb.res.ok());
  EXPECT_EQ(rb.res.value, 0u);
  EXPECT_TRUE(rb.writes.empty());

  restest::WriteFile(P("twenty"), Bytes(20, 1));
  rb = Read(P("twenty"));
  EXPECT_EQ(rb.res.err.text(), "[ReadFromFile] file " + P("twenty") + " size not right: 20");

  rb = Read(P("absent"));
  EXPECT_EQ(rb.res.err.text(), "[ReadFromFile] stat " + P("absent") + " failed: stat " +
                                   P("absent") + ": no such file or directory");

  // One block of sixteen 16s is pure padding: valid, but with nothing to deliver.
  restest::WriteFile(P("pad16"), Ecb(Bytes(16, 16), true));
  rb = Read(P("pad16"));
  ASSERT_TRUE(rb.res.ok());
  EXPECT_EQ(rb.res.value, 0u);
  EXPECT_TRUE(rb.writes.empty());
}

// A damaged file or a wrong key shows in the padding count; it must never cut the buffer.
TEST_F(RwTest, BadPaddingCountIsRefused) {
  // Valid counts run from 1 to 16, so these lie just below, just above and far beyond the range.
  for (uint8_t last : {0, 17, 200}) {
    SCOPED_TRACE(static_cast<int>(last));
    Bytes block(16, 1);
    block[15] = last;
    restest::WriteFile(P("bad"), Ecb(block, true));
    ReadBack rb = Read(P("bad"));
    ASSERT_FALSE(rb.res.ok());
    EXPECT_EQ(rb.res.err.text().rfind("[ReadFromFile] io copy failed: bad padding count", 0), 0u)
        << rb.res.err.text();
    EXPECT_TRUE(rb.data.empty());
  }
  // A wrong key: almost always a bad count; when it happens to look valid, no error is possible.
  Bytes otherKey = kKey;
  otherKey[5] ^= 0x40;
  ASSERT_TRUE(rw::WriteToFile(rw::MemoryReader(restest::Pattern(100)), kKey, P("k")).ok());
  Bytes stored = restest::ReadFile(P("k"));
  // ECB blocks decrypt independently, so the last block alone reveals the count the wrong key
  // yields. The expected outcome is computed from it instead of assuming failure.
  Bytes lastPlain = Ecb(Bytes(stored.end() - 16, stored.end()), false, otherKey);
  ReadBack rb = Read(P("k"), otherKey);
  EXPECT_EQ(rb.res.ok(), lastPlain.back() >= 1 && lastPlain.back() <= 16);
}

TEST_F(RwTest, ErrorTexts) {
  auto w = rw::WriteToFile(rw::MemoryReader({}), kKey, P("no/such/dir"));
  EXPECT_EQ(w.err.text(), "[WriteToFile] create " + P("no/such/dir") + " failed: open " +
                              P("no/such/dir") + ": no such file or directory");

  w = rw::WriteToFile(rw::MemoryReader({}), Bytes(5, 1), P("k"));
  EXPECT_EQ(w.err.text(),
            "[WriteToFile] create WriteFileIoReader failed: crypto/aes: invalid key size 5");

  int calls = 0;
  w = rw::WriteToFile(
      [&](std::span<uint8_t> buf) -> rw::ReadOut {
        // The source fails only after delivering 100 bytes, so the checks below prove that partial
        // progress does not leak into the returned size or digest.
        if (calls++ == 0) return {std::min<size_t>(buf.size(), 100), false, {}};
        return {0, false, base::Error("connection reset")};
      },
      kKey, P("partial"));
  EXPECT_EQ(w.err.text(), "[WriteToFile] io copy failed: connection reset");
  EXPECT_EQ(w.value.size, 0u);
  EXPECT_TRUE(w.value.sha1.empty());

  ASSERT_TRUE(rw::WriteToFile(rw::MemoryReader(restest::Pattern(30000)), kKey, P("f")).ok());
  int writes = 0;
  auto r = rw::ReadFromFile(P("f"), kKey, [&](std::span<const uint8_t>) {
    // 30000 bytes would take three writes; failing the second must stop the copy, leaving the
    // counter at 2.
    return ++writes == 2 ? base::Error("peer gone") : base::Error();
  });
  EXPECT_EQ(r.err.text(), "[ReadFromFile] io copy failed: peer gone");
  EXPECT_EQ(writes, 2);

  r = rw::ReadFromFile(P("f"), Bytes(3, 0), [](std::span<const uint8_t>) { return base::Error(); });
  EXPECT_EQ(r.err.text(),
            "[ReadFromFile] create NewReadFileIoReader failed: crypto/aes: invalid key size 3");
}

// The adapter hands out nothing until a whole block is pending, and the final block carries
// the rest of the stream.
TEST(WriteFileIoReaderTest, HoldsBackPartialBlocks) {
  Bytes plain = restest::Pattern(20);
  auto a = rw::NewWriteFileIoReader(ChunkedReader(plain, {10}), kKey);
  ASSERT_TRUE(a.ok());
  Bytes buf(64);
  rw::ReadOut o = a.value->Read(buf);
  // Only 10 bytes are pending, so zero bytes without an error does not mean the end; callers must
  // look at `eof`.
  EXPECT_EQ(o.n, 0u);
  o = a.value->Read(buf);
  EXPECT_EQ(o.n, 16u);
  EXPECT_TRUE(o.eof);
  // Fetched after `eof`: 16 of the 20 bytes are already out, and the other 4 come back with 12
  // bytes of padding as the closing block.
  Bytes last = a.value->GetRemainingData();
  ASSERT_EQ(last.size(), 16u);
  EXPECT_EQ(a.value->ReadBytes(), 20u);
  Bytes padded = rw::PKCS7Padding(Bytes(plain.begin() + 16, plain.end()), 16);
  EXPECT_EQ(last, Ecb(padded, true));
  EXPECT_EQ(a.value->Sha1Hex(), restest::Sha1Hex(plain));
}

}  // namespace

// Throughput of WriteToFile and ReadFromFile on a 64 MiB stream in tmpfs, against the best
// one-pass OpenSSL loop this machine runs for the same work, measured in the same run.
//   write: EVP AES-128-ECB + SHA-1 of the plain and of the cipher bytes, into a file
//   read:  the file read and EVP-deciphered, padding dropped, handed to a sink
// Usage: bench_store [directory (default /dev/shm)] [MiB (default 64)] [rounds (default 9)]
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "res/rw/rw.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::vector<uint8_t> kKey(16, 0x5a);
// Bytes of each result are added here so that the optimiser cannot drop the work being timed.
std::atomic<uint64_t> gSink{0};

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// One write call may take fewer bytes than asked, so the loop moves p on by what was accepted
// until nothing is left. A zero or negative return gives false, and n == 0 gives true without a
// call.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The reference writer: large chunks straight from memory, no adapter, no copy step.
bool ReferenceWrite(const std::vector<uint8_t>& plain, const std::string& path, size_t chunk) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, kKey.data(), nullptr);
  // With padding off, a multiple of 16 bytes in gives exactly as many bytes out, so n also serves
  // as the cipher length below. The final block is padded by hand.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_MD_CTX* h1 = EVP_MD_CTX_new();
  EVP_MD_CTX* h2 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(h1, EVP_sha1(), nullptr);
  EVP_DigestInit_ex(h2, EVP_sha1(), nullptr);
  std::vector<uint8_t> out(chunk + 16);
  // The whole blocks go through the loop and the tail is kept for padding. For the default 64 MiB
  // less 5 bytes, 67108859 % 16 is 11, so whole is 67108848.
  size_t whole = plain.size() - plain.size() % 16;
  for (size_t off = 0; off < whole; off += chunk) {
    size_t n = std::min(chunk, whole - off);
    int outl = 0;
    EVP_DigestUpdate(h1, plain.data() + off, n);
    EVP_EncryptUpdate(c, out.data(), &outl, plain.data() + off, static_cast<int>(n));
    EVP_DigestUpdate(h2, out.data(), n);
    WriteAll(fd, out.data(), n);
  }
  // The tail holds 0 to 15 bytes and pads to one block: 11 bytes get five bytes of value 5, and an
  // empty tail becomes a full block of padding.
  std::vector<uint8_t> last =
      rw::PKCS7Padding({plain.begin() + static_cast<long>(whole), plain.end()}, 16);
  // The plain digest takes the tail without its padding, while the cipher digest below includes
  // the padded block.
  EVP_DigestUpdate(h1, plain.data() + whole, plain.size() - whole);
  int outl = 0;
  EVP_EncryptUpdate(c, out.data(), &outl, last.data(), 16);
  EVP_DigestUpdate(h2, out.data(), 16);
  WriteAll(fd, out.data(), 16);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(h1, d, &len);
  gSink += d[0];
  EVP_DigestFinal_ex(h2, d, &len);
  gSink += d[0];
  EVP_MD_CTX_free(h1);
  EVP_MD_CTX_free(h2);
  EVP_CIPHER_CTX_free(c);
  ::close(fd);
  return true;
}

// Returns the count of plain bytes, which the caller compares with the stream size; a file that
// cannot be opened gives 0.
uint64_t ReferenceRead(const std::string& path, size_t chunk) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  // The total size is needed up front to recognise the read that ends the file, as that one
  // carries the padding.
  off_t size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr, kKey.data(), nullptr);
  // With padding on, EVP would hold back the last block until a final call. Off, each read is
  // deciphered in full at once, and in place.
  EVP_CIPHER_CTX_set_padding(c, 0);
  std::vector<uint8_t> buf(chunk);
  uint64_t done = 0, plainBytes = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), chunk);
    if (n <= 0) break;
    int outl = 0;
    EVP_DecryptUpdate(c, buf.data(), &outl, buf.data(), static_cast<int>(n));
    done += static_cast<uint64_t>(n);
    size_t keep = static_cast<size_t>(n);
    // The last plain byte tells the padding length. A 67108864-byte file ending in the value 5
    // thus counts as 67108859 plain bytes.
    if (done == static_cast<uint64_t>(size)) keep -= buf[keep - 1];
    gSink += buf[0];
    plainBytes += keep;
  }
  EVP_CIPHER_CTX_free(c);
  ::close(fd);
  return plainBytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/dev/shm";
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  std::string tmpl = dir + "/edgeseed-bench-XXXXXX";
  // mkdtemp overwrites the X characters in tmpl itself, so the file paths may be built from it
  // only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string ours = tmpl + "/ours", ref = tmpl + "/ref";
  std::vector<uint8_t> plain(mib << 20);
  uint32_t x = 1;
  // A fixed seed gives the same stream on every run. The high byte is used because the low bits of
  // such a generator repeat quickly; the first x is 0x41C67EA6, giving 0x41.
  for (auto& b : plain) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  plain.resize(plain.size() - 5);  // a stream that ends inside a block

  std::vector<size_t> chunks = {64 << 10, 256 << 10, 1 << 20};
  // The variable is in bytes and replaces the whole list, so the search below has one candidate.
  if (const char* c = std::getenv("BENCH_REF_CHUNK")) chunks = {std::strtoul(c, nullptr, 10)};
  // The reference gets its best chunk size first; then both sides get the same number of
  // alternating runs, and the best run of each counts (the machine may be shared).
  auto timeRefWrite = [&](size_t chunk) {
    auto t0 = Clock::now();
    ReferenceWrite(plain, ref, chunk);
    return Seconds(t0, Clock::now());
  };
  auto timeRefRead = [&](size_t chunk) {
    auto t0 = Clock::now();
    uint64_t got = ReferenceRead(ref, chunk);
    double t = Seconds(t0, Clock::now());
    // A wrong length turns into a huge time, so a failed read can never be chosen as the best one.
    return got == plain.size() ? t : 1e9;
  };
  size_t refWChunk = chunks[0], refRChunk = chunks[0];
  double bw = 1e9, br = 1e9;
  // Each size is tried twice, write before read, because the read needs the file that the write
  // has just left at ref.
  for (int r = 0; r < 2; ++r) {
    for (size_t chunk : chunks) {
      if (double t = timeRefWrite(chunk); t < bw) bw = t, refWChunk = chunk;
      if (double t = timeRefRead(chunk); t < br) br = t, refRChunk = chunk;
    }
  }
  double bestOursW = 1e9, bestRefW = 1e9, bestOursR = 1e9, bestRefR = 1e9;
  // Within a round each side writes and then reads its own file, so both reads follow a fresh
  // write of the same stream.
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto w = rw::WriteToFile(rw::MemoryReader(plain), kKey, ours);
    auto t1 = Clock::now();
    if (!w.ok()) {
      std::fprintf(stderr, "%s\n", w.err.text().c_str());
      return 1;
    }
    bestOursW = std::min(bestOursW, Seconds(t0, t1));
    bestRefW = std::min(bestRefW, timeRefWrite(refWChunk));
    t0 = Clock::now();
    // The sink touches one byte per piece, like the reference reader, and returns an empty Error
    // to report success.
    auto n = rw::ReadFromFile(ours, kKey, [](std::span<const uint8_t> d) {
      gSink += d[0];
      return base::Error();
    });
    t1 = Clock::now();
    if (!n.ok() || n.value != plain.size()) {
      std::fprintf(stderr, "read back failed\n");
      return 1;
    }
    bestOursR = std::min(bestOursR, Seconds(t0, t1));
    bestRefR = std::min(bestRefR, timeRefRead(refRChunk));
  }
  // Both files have to go first, since rmdir removes only an empty directory.
  std::remove(ours.c_str());
  std::remove(ref.c_str());
  ::rmdir(tmpl.c_str());
  const double mb = static_cast<double>(plain.size()) / (1 << 20);
  std::printf("stream %.0f MiB in %s, best of %d rounds\n", mb, dir.c_str(), rounds);
  // The ratio is reference time over our time, so above 1 means ours is faster: 0.10 s against
  // 0.08 s prints 1.25.
  std::printf("WriteToFile   %7.1f MiB/s   reference %7.1f MiB/s (chunk %zu KiB)   ratio %.2f\n",
              mb / bestOursW, mb / bestRefW, refWChunk >> 10, bestRefW / bestOursW);
  std::printf("ReadFromFile  %7.1f MiB/s   reference %7.1f MiB/s (chunk %zu KiB)   ratio %.2f\n",
              mb / bestOursR, mb / bestRefR, refRChunk >> 10, bestRefR / bestOursR);
  return 0;
}

/*
 * Stores byte streams as AES-ECB files with PKCS7 padding and reads them back as plain bytes. Both
 * directions wrap a source Reader in an adapter that passes on whole 16-byte blocks and carries
 * the odd bytes over to its next call. When writing, the copy loop runs until the source reports
 * its end; then GetRemainingData makes the padded last block and completes the SHA-1 digests of
 * the plain and the encrypted bytes. When reading, the file size tells the adapter which step
 * holds the last block, whose padding it cuts off.
 */
#include "res/rw/rw.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <span>

#include "base/hex.h"

namespace rw {

struct CipherState {
  EVP_CIPHER_CTX* cipher = nullptr;
  EVP_MD_CTX* sha1 = nullptr;
  EVP_MD_CTX* sha1cry = nullptr;
  // The OpenSSL free functions accept null, so a state whose set-up failed half-way, or one made
  // without digests, is released the same way.
  ~CipherState() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MD_CTX_free(sha1);
    EVP_MD_CTX_free(sha1cry);
  }
};

namespace {

constexpr size_t kBlock = 16;

// errno as an operating-system error text: "open /x: no such file or directory".
std::string SysErr(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return fmt::format("{} {}: {}", op, path, text);
}

// The key length in bytes picks AES-128, AES-192 or AES-256. Null for other lengths becomes the
// invalid key size error in NewCipherState.
const EVP_CIPHER* CipherFor(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: return nullptr;
  }
}

base::Result<std::unique_ptr<CipherState>> NewCipherState(std::span<const uint8_t> key,
                                                          bool encrypt, bool withDigests) {
  const EVP_CIPHER* type = CipherFor(key.size());
  if (type == nullptr)
    return base::Error(fmt::format("crypto/aes: invalid key size {}", key.size()));
  auto st = std::make_unique<CipherState>();
  st->cipher = EVP_CIPHER_CTX_new();
  if (st->cipher == nullptr ||
      EVP_CipherInit_ex(st->cipher, type, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    return base::Error("crypto/aes: cipher set-up failed");
  }
  // Padding is part of the file format and done by hand, block by block.
  EVP_CIPHER_CTX_set_padding(st->cipher, 0);
  // Only the writing side needs digests; a reading state leaves both contexts null, so they must
  // not be used there.
  if (withDigests) {
    st->sha1 = EVP_MD_CTX_new();
    st->sha1cry = EVP_MD_CTX_new();
    if (st->sha1 == nullptr || st->sha1cry == nullptr ||
        EVP_DigestInit_ex(st->sha1, EVP_sha1(), nullptr) != 1 ||
        EVP_DigestInit_ex(st->sha1cry, EVP_sha1(), nullptr) != 1) {
      return base::Error("crypto/sha1: digest set-up failed");
    }
  }
  return st;
}

// ECB over whole blocks, in place (OpenSSL allows out == in).
void Crypt(EVP_CIPHER_CTX* ctx, uint8_t* data, size_t n) {
  // n must be a multiple of 16: with padding off, the update then puts out as many bytes as it
  // takes in, nothing stays behind in the context, and no final call is needed.
  int outl = 0;
  EVP_CipherUpdate(ctx, data, &outl, data, static_cast<int>(n));
}

// Ends the digest: the context takes no more updates afterwards unless it is initialised again.
std::string FinalHex(EVP_MD_CTX* md) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, d, &len);
  return base::HexEncode(std::span<const uint8_t>(d, len));
}

base::Error WriteAll(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    // write() may take only part of the data, so the loop moves on by what was accepted. With n =
    // 0 no call is made, which makes flushing an empty buffer harmless.
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Error(SysErr("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Syscalls, not the cipher, dominate 10,240-byte steps on small machines. Writing, the steps
// stay as they are and their output reaches the file in larger pieces; reading, six steps are
// deciphered at once and handed on step by step, which gives the writer exactly the pieces of
// 10,240-byte steps.
constexpr size_t kFileChunk = 64 * 1024;
constexpr size_t kStepsPerRead = 6;

// The descriptor is borrowed, not owned: it must stay open for as long as the returned reader is
// used.
Reader FdReader(int fd, const std::string& path) {
  return [fd, path](std::span<uint8_t> buf) -> ReadOut {
    size_t got = 0;
    // Fill the buffer like a run of full steps would; only the end of the file is short.
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      // The end comes together with the bytes read so far. If the file ends exactly where the
      // buffer is full, it is reported by the next call, with zero bytes.
      if (n == 0) return {got, true, {}};
      if (errno != EINTR) {
        // Bytes already read are handed out first, without the error; a lasting error shows up
        // again on the next call, when nothing has been read yet.
        if (got > 0) break;
        return {0, false, base::Error(SysErr("read", path, errno))};
      }
    }
    return {got, false, {}};
  };
}

// Collects the copy steps' output and writes it in larger pieces.
class BufferedFile {
 public:
  // Only a reference to the path is kept, so the string must outlive this object.
  BufferedFile(int fd, const std::string& path) : fd_(fd), path_(path) { buf_.reserve(kFileChunk); }
  base::Error Append(const uint8_t* p, size_t n) {
    // Flushing before the buffer would overflow keeps the output in order. With 10,240-byte steps,
    // six fit (61,440 bytes); the seventh would make 71,680, above 65,536, so the six are written
    // first.
    if (buf_.size() + n > kFileChunk) {
      if (auto e = Flush()) return e;
    }
    if (n >= kFileChunk) return WriteAll(fd_, p, n, path_);
    buf_.insert(buf_.end(), p, p + n);
    return {};
  }
  base::Error Flush() {
    base::Error e = WriteAll(fd_, buf_.data(), buf_.size(), path_);
    buf_.clear();
    return e;
  }

 private:
  int fd_;
  const std::string& path_;
  std::vector<uint8_t> buf_;
};

// Reads after the carried-over bytes, puts them in front and keeps the part that does not fill
// a block for the next call. Returns the whole-block count; `in` is the source's answer (with
// n = 0 when there is nothing to hand out).
size_t GatherBlocks(const Reader& reader, std::span<uint8_t> b, uint8_t* remaining,
                    size_t& remainingLen, ReadOut& in) {
  // For example, with 5 bytes carried over and 30 read, t is 35: 32 bytes are returned as two
  // blocks and the last 3 are kept for the next call.
  const size_t r = remainingLen;
  if (b.size() <= r) {
    in = {0, false, base::Error("short read buffer")};
    return 0;
  }
  in = reader(b.subspan(r));
  // With nothing read, the source's end or error goes to the caller unchanged and the carried
  // bytes stay where they are.
  if (in.n == 0) return 0;
  std::memcpy(b.data(), remaining, r);
  const size_t t = r + in.n;
  const size_t c = t - t % kBlock;
  remainingLen = t - c;
  std::memcpy(remaining, b.data() + c, remainingLen);
  // The callers return `in` as it is when no block is complete, so its count must not show bytes
  // that were only put aside. Its end and error marks stay valid.
  in.n = 0;
  return c;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::vector<uint8_t> PKCS7Padding(std::vector<uint8_t> data, size_t blockSize) {
  // k runs from 1 to blockSize, so padding is added even to data that already fills its blocks.
  // With 16-byte blocks, 3 bytes get 13 bytes of value 13, and 16 bytes get a whole block of value
  // 16. The reader can thus rely on the last byte being a count.
  size_t k = blockSize - data.size() % blockSize;
  data.insert(data.end(), k, static_cast<uint8_t>(k));
  return data;
}

// Defined here because the destructor and moves need the complete CipherState, which only this
// file defines.
WriteFileIoReader::~WriteFileIoReader() = default;
WriteFileIoReader::WriteFileIoReader(WriteFileIoReader&&) noexcept = default;
WriteFileIoReader& WriteFileIoReader::operator=(WriteFileIoReader&&) noexcept = default;

base::Result<std::unique_ptr<WriteFileIoReader>> NewWriteFileIoReader(
    Reader reader, std::span<const uint8_t> key) {
  auto st = NewCipherState(key, true, true);
  if (!st.ok()) return st.err;
  std::unique_ptr<WriteFileIoReader> r(new WriteFileIoReader());
  r->reader_ = std::move(reader);
  r->st_ = std::move(st.value);
  return r;
}

// Encrypts in place and hands out whole blocks only. A result of zero bytes without an end or
// error is normal when the source gave too little for a block, so callers must go on reading.
ReadOut WriteFileIoReader::Read(std::span<uint8_t> b) {
  ReadOut in;
  const size_t c = GatherBlocks(reader_, b, remaining_, remainingLen_, in);
  if (c == 0) return in;
  // Hashing the plain bytes first lets the encryption work in place: same digests, no copy.
  EVP_DigestUpdate(st_->sha1, b.data(), c);
  Crypt(st_->cipher, b.data(), c);
  EVP_DigestUpdate(st_->sha1cry, b.data(), c);
  readBytes_ += c;
  return {c, in.eof, std::move(in.err)};
}

// Call this once, after Read has reported the end. For 35 plain bytes, Read has handed out 32; the
// last 3 are hashed here and padded to a 16-byte block. sha1 then covers 35 bytes, without
// padding, and sha1cry covers the 48 encrypted ones.
std::vector<uint8_t> WriteFileIoReader::GetRemainingData() {
  if (remainingLen_ > 0) {
    readBytes_ += remainingLen_;
    EVP_DigestUpdate(st_->sha1, remaining_, remainingLen_);
  }
  std::vector<uint8_t> block =
      PKCS7Padding(std::vector<uint8_t>(remaining_, remaining_ + remainingLen_), kBlock);
  remainingLen_ = 0;
  Crypt(st_->cipher, block.data(), block.size());
  EVP_DigestUpdate(st_->sha1cry, block.data(), block.size());
  sha1_ = FinalHex(st_->sha1);
  sha1cry_ = FinalHex(st_->sha1cry);
  return block;
}

ReadFileIoReader::~ReadFileIoReader() = default;
ReadFileIoReader::ReadFileIoReader(ReadFileIoReader&&) noexcept = default;
ReadFileIoReader& ReadFileIoReader::operator=(ReadFileIoReader&&) noexcept = default;

base::Result<std::unique_ptr<ReadFileIoReader>> NewReadFileIoReader(Reader reader,
                                                                    std::span<const uint8_t> key,
                                                                    uint64_t fileSize) {
  auto st = NewCipherState(key, false, false);
  if (!st.ok()) return st.err;
  std::unique_ptr<ReadFileIoReader> r(new ReadFileIoReader());
  r->reader_ = std::move(reader);
  // This must be the encrypted size, padding included, because Read compares its running count
  // with it to find the last block.
  r->fileSize_ = fileSize;
  r->st_ = std::move(st.value);
  return r;
}

ReadOut ReadFileIoReader::Read(std::span<uint8_t> b) {
  ReadOut in;
  const size_t c = GatherBlocks(reader_, b, remaining_, remainingLen_, in);
  if (c == 0) return in;
  Crypt(st_->cipher, b.data(), c);
  // For a 48-byte file holding 35 plain bytes, a first step of 32 stays below the size and passes
  // whole. The next 16 reach 48, the count byte is 13, and 3 bytes remain.
  if (readBytes_ + c >= fileSize_) {
    // The last block carries the padding count. A count outside 1..16, or larger than what
    // this step deciphered, means a damaged file or a wrong key: never cut with it.
    const size_t k = b[c - 1];
    if (k == 0 || k > kBlock || k > c) {
      return {0, false,
              base::Error(fmt::format("bad padding count {} in the last block (damaged file or "
                                      "wrong key)",
                                      k))};
    }
    const size_t u = c - k;
    // The step held nothing but padding, as when the plain length is a multiple of 16 and the last
    // block arrives alone.
    if (u == 0) return {0, in.eof, std::move(in.err)};
    readBytes_ += u;
    return {u, in.eof, std::move(in.err)};
  }
  readBytes_ += c;
  return {c, in.eof, std::move(in.err)};
}

// On an error the file stays at `path` with whatever was written so far; removing it is left to
// the caller.
base::Result<WriteResult> WriteToFile(const Reader& reader, std::span<const uint8_t> key,
                                      const std::string& path) {
  // A link planted under the name must not redirect the write out of the store.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return base::Error(
        fmt::format("[WriteToFile] create {} failed: {}", path, SysErr("open", path, errno)));
  }
  FdCloser closer(fd);
  auto adapter = NewWriteFileIoReader(reader, key);
  if (!adapter.ok()) {
    return base::Error(
        fmt::format("[WriteToFile] create WriteFileIoReader failed: {}", adapter.err.text()));
  }
  WriteFileIoReader& w = *adapter.value;
  std::vector<uint8_t> buf(kCopyStep);
  BufferedFile file(fd, path);
  for (;;) {
    ReadOut out = w.Read(buf);
    // Bytes are handled before the error and end marks, since a single answer can carry both.
    if (out.n > 0) {
      if (auto e = file.Append(buf.data(), out.n)) {
        return base::Error(fmt::format("[WriteToFile] io copy failed: {}", e.text()));
      }
    }
    if (out.err)
      return base::Error(fmt::format("[WriteToFile] io copy failed: {}", out.err.text()));
    if (out.eof) break;
  }
  // The buffer must be emptied before the last block, which goes straight to the descriptor and
  // would otherwise land ahead of the buffered data.
  if (auto e = file.Flush()) {
    return base::Error(fmt::format("[WriteToFile] io copy failed: {}", e.text()));
  }
  // This has to come before the result is built: it adds the tail to the byte count and sets both
  // digests.
  std::vector<uint8_t> last = w.GetRemainingData();
  if (auto e = WriteAll(fd, last.data(), last.size(), path)) {
    return base::Error(
        fmt::format("[WriteToFile] {} write remaining data failed: {}", path, e.text()));
  }
  return WriteResult{w.ReadBytes(), w.Sha1Hex(), w.Sha1cryHex()};
}

base::Result<uint64_t> ReadFromFile(const std::string& path, std::span<const uint8_t> key,
                                    const Writer& writer) {
  struct stat stbuf {};
  if (::stat(path.c_str(), &stbuf) != 0) {
    return base::Error(
        fmt::format("[ReadFromFile] stat {} failed: {}", path, SysErr("stat", path, errno)));
  }
  const auto size = static_cast<uint64_t>(stbuf.st_size);
  // Padding makes each stored file a whole number of blocks, so another size means it was cut
  // short or damaged.
  if (size % kBlock != 0) {
    return base::Error(fmt::format("[ReadFromFile] file {} size not right: {}", path, size));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Error(
        fmt::format("[ReadFromFile] open {} failed: {}", path, SysErr("open", path, errno)));
  }
  FdCloser closer(fd);
  auto adapter = NewReadFileIoReader(FdReader(fd, path), key, size);
  if (!adapter.ok()) {
    return base::Error(
        fmt::format("[ReadFromFile] create NewReadFileIoReader failed: {}", adapter.err.text()));
  }
  ReadFileIoReader& r = *adapter.value;
  std::vector<uint8_t> buf(kCopyStep * kStepsPerRead);
  for (;;) {
    ReadOut out = r.Read(buf);
    // Only the last piece of a read can be shorter than a step.
    for (size_t off = 0; off < out.n; off += kCopyStep) {
      const size_t n = std::min(kCopyStep, out.n - off);
      if (auto e = writer(std::span<const uint8_t>(buf.data() + off, n))) {
        return base::Error(fmt::format("[ReadFromFile] io copy failed: {}", e.text()));
      }
    }
    // The writer may already have received data by now: a wrong key shows only at the padding
    // check in the last step. Its output counts as complete only when this function succeeds.
    if (out.err)
      return base::Error(fmt::format("[ReadFromFile] io copy failed: {}", out.err.text()));
    if (out.eof) break;
  }
  return r.ReadBytes();
}

PlainFileReader::~PlainFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

ReadOut PlainFileReader::Read(std::span<uint8_t> buf) {
  ReadOut out = reader_->Read(buf);
  if (out.err)
    out.err = base::Error(fmt::format("[ReadFromFile] io copy failed: {}", out.err.text()));
  return out;
}

base::Result<std::unique_ptr<PlainFileReader>> OpenFileInDir(const std::string& dir,
                                                             const std::string& name,
                                                             std::span<const uint8_t> key) {
  const std::string path = dir + "/" + name;
  // The name must stay a single entry of `dir`; a slash or \"..\" would let the lookup leave it.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return base::Error(fmt::format("[ReadFromFile] open {} failed: not a plain file name", path));
  // O_NOFOLLOW on the directory too: a resource directory swapped for a link must not lead
  // the reader out of the store.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0)
    return base::Error(
        fmt::format("[ReadFromFile] open {} failed: {}", path, SysErr("open", dir, errno)));
  FdCloser dirCloser(dirFd);
  struct stat stbuf {};
  if (::fstatat(dirFd, name.c_str(), &stbuf, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Error(
        fmt::format("[ReadFromFile] stat {} failed: {}", path, SysErr("stat", path, errno)));
  // O_NONBLOCK keeps a FIFO planted under the name from holding the caller in open(); it has
  // no effect on reading a regular file.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return base::Error(
        fmt::format("[ReadFromFile] open {} failed: {}", path, SysErr("open", path, errno)));
  std::unique_ptr<PlainFileReader> r(new PlainFileReader());
  // Handing the descriptor over at once lets the destructor close it on the error returns below.
  r->fd_ = fd;
  // Asks the open descriptor, not the name, so the type and size checked belong to the file that
  // will be read even if the name has been replaced since the first stat.
  if (::fstat(fd, &stbuf) != 0)
    return base::Error(
        fmt::format("[ReadFromFile] stat {} failed: {}", path, SysErr("stat", path, errno)));
  if (!S_ISREG(stbuf.st_mode))
    return base::Error(fmt::format("[ReadFromFile] open {} failed: not a regular file", path));
  const auto size = static_cast<uint64_t>(stbuf.st_size);
  if (size % kBlock != 0)
    return base::Error(fmt::format("[ReadFromFile] file {} size not right: {}", path, size));
  auto adapter = NewReadFileIoReader(FdReader(fd, path), key, size);
  if (!adapter.ok())
    return base::Error(
        fmt::format("[ReadFromFile] create NewReadFileIoReader failed: {}", adapter.err.text()));
  r->reader_ = std::move(adapter.value);
  return r;
}

Reader MemoryReader(std::span<const uint8_t> data) {
  // The position is shared between copies of the reader, so they continue one another. The data
  // itself is not copied and must outlive them.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](std::span<uint8_t> buf) -> ReadOut {
    size_t n = std::min(buf.size(), data.size() - *pos);
    if (n > 0) std::memcpy(buf.data(), data.data() + *pos, n);
    *pos += n;
    // The end is reported along with the last bytes: 20 bytes read through a 16-byte buffer give
    // 16 without the end, then 4 with it. Empty data gives the end at once.
    return {n, *pos == data.size(), {}};
  };
}

}  // namespace rw

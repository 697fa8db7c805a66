#pragma once
// The encrypted at-rest file format: AES-ECB blocks of the PKCS#7-padded plain stream.
// No header, no IV, no tag: the file is the cipher text and nothing else.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace rw {

// A plain byte source: fills the buffer, returns the count (0 with no error = nothing yet),
// and reports end of input as `eof` = true (with or without bytes in the same call).
struct ReadOut {
  size_t n = 0;
  bool eof = false;
  base::Error err;
};
using Reader = std::function<ReadOut(std::span<uint8_t> buf)>;

// A byte sink: writes all of `data` or fails.
using Writer = std::function<base::Error(std::span<const uint8_t> data)>;

// The size of one copy step of WriteToFile and ReadFromFile; peers receive segments in
// pieces of this size.
inline constexpr size_t kCopyStep = 10240;

std::vector<uint8_t> PKCS7Padding(std::vector<uint8_t> data, size_t blockSize);

struct CipherState;  // OpenSSL contexts, kept out of this header

// Pull adapter: wraps a plain source and hands out cipher text, hashing both sides.
class WriteFileIoReader {
 public:
  ~WriteFileIoReader();
  WriteFileIoReader(WriteFileIoReader&&) noexcept;
  WriteFileIoReader& operator=(WriteFileIoReader&&) noexcept;

  // Fills the front of `b` with whole cipher blocks; may return 0 bytes while fewer than
  // 16 plain bytes are pending. The source's end of input and errors pass through.
  ReadOut Read(std::span<uint8_t> b);
  // The final, padded cipher block (always 16 bytes).
  std::vector<uint8_t> GetRemainingData();

  uint64_t ReadBytes() const { return readBytes_; }
  // Lowercase hex digests; set by GetRemainingData.
  const std::string& Sha1Hex() const { return sha1_; }
  const std::string& Sha1cryHex() const { return sha1cry_; }

 private:
  friend base::Result<std::unique_ptr<WriteFileIoReader>> NewWriteFileIoReader(
      Reader reader, std::span<const uint8_t> key);
  WriteFileIoReader() = default;

  Reader reader_;
  uint64_t readBytes_ = 0;
  std::unique_ptr<CipherState> st_;
  uint8_t remaining_[16] = {};
  size_t remainingLen_ = 0;
  std::string sha1_;
  std::string sha1cry_;
};

base::Result<std::unique_ptr<WriteFileIoReader>> NewWriteFileIoReader(Reader reader,
                                                                      std::span<const uint8_t> key);

// Pull adapter: wraps an encrypted file and hands out plain text, dropping the padding.
class ReadFileIoReader {
 public:
  ~ReadFileIoReader();
  ReadFileIoReader(ReadFileIoReader&&) noexcept;
  ReadFileIoReader& operator=(ReadFileIoReader&&) noexcept;

  ReadOut Read(std::span<uint8_t> b);
  uint64_t ReadBytes() const { return readBytes_; }

 private:
  friend base::Result<std::unique_ptr<ReadFileIoReader>> NewReadFileIoReader(
      Reader reader, std::span<const uint8_t> key, uint64_t fileSize);
  ReadFileIoReader() = default;

  Reader reader_;
  uint64_t fileSize_ = 0;
  uint64_t readBytes_ = 0;
  std::unique_ptr<CipherState> st_;
  uint8_t remaining_[16] = {};
  size_t remainingLen_ = 0;
};

base::Result<std::unique_ptr<ReadFileIoReader>> NewReadFileIoReader(Reader reader,
                                                                    std::span<const uint8_t> key,
                                                                    uint64_t fileSize);

struct WriteResult {
  uint64_t size = 0;
  std::string sha1;
  std::string sha1cry;
};
// Encrypts the stream into `path` (created or truncated, written in place).
base::Result<WriteResult> WriteToFile(const Reader& reader, std::span<const uint8_t> key,
                                      const std::string& path);

// Streams the decrypted content into `writer`, one call per copy step of the file (at most
// kCopyStep bytes each, none empty). Part of the content may have reached the writer when
// an error is returned.
base::Result<uint64_t> ReadFromFile(const std::string& path, std::span<const uint8_t> key,
                                    const Writer& writer);

// The decrypted content of one file, pulled in steps by a caller that cannot wait for a whole
// copy (a sender that pauses while its channel is full). Owns the open file.
class PlainFileReader {
 public:
  ~PlainFileReader();
  // At most `buf.size()` plain bytes; eof once the content is exhausted. Errors carry the
  // "[ReadFromFile] io copy failed: " text of ReadFromFile.
  ReadOut Read(std::span<uint8_t> buf);
  uint64_t ReadBytes() const { return reader_->ReadBytes(); }

 private:
  friend base::Result<std::unique_ptr<PlainFileReader>> OpenFileInDir(const std::string& dir,
                                                                      const std::string& name,
                                                                      std::span<const uint8_t> key);
  PlainFileReader() = default;
  int fd_ = -1;
  std::unique_ptr<ReadFileIoReader> reader_;
};

// Opens the regular file `name` directly inside `dir` for ReadFromFile-style reading, never
// following a symbolic link, neither at the file nor at the directory's last component, and
// never opening a device or FIFO. `name` must be a plain name without "/". Error texts are
// those of ReadFromFile, naming dir + "/" + name.
base::Result<std::unique_ptr<PlainFileReader>> OpenFileInDir(const std::string& dir,
                                                             const std::string& name,
                                                             std::span<const uint8_t> key);

// A Reader over bytes held in memory (description files, tests).
Reader MemoryReader(std::span<const uint8_t> data);

}  // namespace rw

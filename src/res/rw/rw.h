#pragma once
// The encrypted at-rest file format: AES-ECB blocks of the PKCS#7-padded plain stream.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace rw {

// A plain byte source: fills the buffer, returns the count (0 with no error = nothing yet),
// and reports end of input as `eof` = true.
struct ReadOut {
  size_t n = 0;
  bool eof = false;
  base::Error err;
};
using Reader = std::function<ReadOut(std::span<uint8_t> buf)>;

// A byte sink: writes all of `data` or fails.
using Writer = std::function<base::Error(std::span<const uint8_t> data)>;

std::vector<uint8_t> PKCS7Padding(std::vector<uint8_t> data, size_t blockSize);

struct WriteResult {
  uint64_t size = 0;
  std::string sha1;
  std::string sha1cry;
};
base::Result<WriteResult> WriteToFile(const Reader& reader, std::span<const uint8_t> key,
                                      const std::string& path);

// Streams the decrypted content into `writer` in pieces of at most 10,240 bytes, none empty.
base::Result<uint64_t> ReadFromFile(const std::string& path, std::span<const uint8_t> key,
                                    const Writer& writer);

}  // namespace rw

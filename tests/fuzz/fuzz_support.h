#pragma once
// What several fuzz targets share: a logger that formats every line and writes none (the
// formatting of hostile values is part of what is fuzzed), and a private temporary directory.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace fuzz {

// Reads a fuzzer's input as a sequence of small fields; past its end every field is empty or 0,
// so a target never has to check the length itself.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  uint16_t U16() { return static_cast<uint16_t>((Byte() << 8) | Byte()); }
  std::vector<uint8_t> Bytes(size_t n) {
    n = take(n);
    std::vector<uint8_t> out(p_, p_ + n);
    p_ += n;
    return out;
  }
  std::string Text(size_t n) {
    n = take(n);
    std::string out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return out;
  }

 private:
  size_t take(size_t n) const { return std::min<size_t>(n, static_cast<size_t>(end_ - p_)); }
  const uint8_t* p_;
  const uint8_t* end_;
};

inline void QuietLogger() {
  logger::SetWriter([](std::string_view) { return base::Error(); });
  logger::SetLevel(logger::Level::Trace);
}

// A directory under $TMPDIR (or /tmp) that lives as long as the process (removed at exit; the
// name is never destroyed, so the exit handler can still read it).
inline const std::string& ProcessTempDir() {
  static const std::string* dir = [] {
    const char* base = std::getenv("TMPDIR");
    auto* d = new std::string(std::string(base && *base ? base : "/tmp") + "/edgeseed-fuzz-XXXXXX");
    if (!mkdtemp(d->data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return d;
  }();
  return *dir;
}

// A broken property: says which one on standard error, then stops as a crash would.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  __builtin_trap();
}

// Replaces the file's contents with the input, as a damaged or hostile file on disk.
inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz

#pragma once
// What several fuzz targets share: a logger that formats every line and writes none (the
// formatting of hostile values is part of what is fuzzed), and a private temporary directory.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace fuzz {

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

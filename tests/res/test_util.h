/*
 * Gives tests throwaway directories, reproducible byte buffers, whole-file reads and writes, hex
 * digests and shell output. Failures come back as empty values rather than exceptions or error
 * codes, so a caller that cares has to check the result. The text and digest helpers are thin
 * layers: WriteText goes through WriteFile, and the digest functions meet in DigestHex and Hex.
 */
#pragma once
// Small helpers shared by the store's tests.
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace restest {

using Bytes = std::vector<uint8_t>;

inline std::string MakeTempDir(const std::string& tag) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / ("edgeseed-" + tag + "-XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable local string; on
  // success that same string holds the real path.
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

class TempDir {
 public:
  explicit TempDir(const std::string& tag) : path_(MakeTempDir(tag)) {}
  ~TempDir() {
    // The error_code overload reports a failed removal through ec, which keeps a filesystem error
    // from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Deterministic, not block-periodic content.
inline Bytes Pattern(size_t n, uint32_t seed = 1) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of this generator, taken modulo 2^32, repeat
    // quickly: the lowest byte has a period of at most 256.
    b[i] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
  WriteFile(path, Bytes(text.begin(), text.end()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

inline std::string DigestHex(const EVP_MD* md, const void* p, size_t n) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(p, n, d, &len, md, nullptr);
  // EVP_Digest sets len to the real digest size, so SHA-1 gives 40 hex digits although the buffer
  // is larger.
  return Hex(d, len);
}
inline std::string Sha1Hex(const Bytes& b) {
  return DigestHex(EVP_sha1(), b.data(), b.size());
}
inline std::string Sha1Hex(const std::string& s) {
  return DigestHex(EVP_sha1(), s.data(), s.size());
}
inline std::string Md5Hex(const std::string& s) {
  return DigestHex(EVP_md5(), s.data(), s.size());
}

// Runs a shell command and returns its standard output.
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace restest

#pragma once
// A control server made of bare sockets, for tests that need to send what no WebSocket library
// would buffer for them: a frame header announcing megabytes, then its payload a slice at a time,
// so the server side itself never holds the message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"

namespace ws_test {

class RawWsServer {
 public:
  RawWsServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawWsServer() {
    CloseClient();
    close(listen_);
  }

  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // Takes the next connection and completes its upgrade; false when none came in time.
  bool Accept(int timeout_ms) {
    CloseClient();
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    fd_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) return false;
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) req += c;
    const std::string name = "Sec-WebSocket-Key: ";
    const size_t at = req.find(name);
    if (at == std::string::npos) return false;
    const std::string key = req.substr(at + name.size(), req.find("\r\n", at) - at - name.size());
    const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(magic.data()), magic.size(), digest);
    return SendAll(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        base::Base64Encode(std::span<const uint8_t>(digest, sizeof digest)) + "\r\n\r\n");
  }

  // The header of one unmasked text frame carrying `size` bytes.
  bool SendTextHeader(uint64_t size) {
    std::string h = {static_cast<char>(0x81), static_cast<char>(127)};
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((size >> shift) & 0xFF);
    return SendAll(h);
  }

  bool SendAll(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The next frame from the client, unmasked: opcode and payload; nothing once the connection
  // ends or `timeout_ms` passes without a byte.
  struct Frame {
    int opcode;
    std::string payload;
  };
  std::optional<Frame> ReadFrame(int timeout_ms) {
    uint8_t h[2];
    if (!ReadExact(h, 2, timeout_ms)) return std::nullopt;
    uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
      uint8_t ext[8];
      const size_t n = len == 126 ? 2 : 8;
      if (!ReadExact(ext, n, timeout_ms)) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    uint8_t mask[4] = {};
    if ((h[1] & 0x80) != 0 && !ReadExact(mask, 4, timeout_ms)) return std::nullopt;
    std::string payload(len, '\0');
    if (!ReadExact(reinterpret_cast<uint8_t*>(payload.data()), len, timeout_ms))
      return std::nullopt;
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return Frame{h[0] & 0x0F, std::move(payload)};
  }

  // Ends the connection both ways while another thread may still be sending on it.
  void Shutdown() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }

  void CloseClient() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool ReadExact(uint8_t* out, size_t n, int timeout_ms) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) return false;
      const ssize_t r = recv(fd_, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  int listen_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace ws_test

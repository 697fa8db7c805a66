#pragma once
// What an own offer holds until its answer arrives: one UDP socket per local address, all on
// one port number, and the server-reflexive address a STUN Binding found for each. A node keeps
// an offer outstanding for every stored resource, most of them never answered; an ICE agent for
// each (about 24 KiB, two descriptors and a socket source the loop watches) is made only when
// the answer comes, on the port these sockets held for it. Loop thread only.
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/rtc_sdp/sdp.h"
#include "platform/stun/message.h"

namespace rtc::detail {

struct StunServer;

class OfferReservation {
 public:
  // Binds one port number on every address. With a STUN server, asks it for each socket's
  // mapped address; gathering ends once every answer came or the last request timed out
  // (Gathered(), and the OnReadable or OnTimer call that returns true). The socket watches and
  // the timer find the reservation through the connection's `handle`.
  static base::Result<std::unique_ptr<OfferReservation>> Create(
      uintptr_t handle, const std::optional<StunServer>& stun,
      const std::vector<std::string>& addresses);
  ~OfferReservation();
  OfferReservation(const OfferReservation&) = delete;
  OfferReservation& operator=(const OfferReservation&) = delete;

  uint16_t Port() const { return port_; }
  bool Gathered() const { return pending_ == 0; }
  // Host candidates, and server-reflexive ones found so far.
  void AddCandidates(std::vector<IceCandidate>& out) const;

  // Reached through the connection's handle; each returns true when gathering just ended.
  bool OnReadable(size_t socket);
  bool OnTimer();

 private:
  struct Socket {
    std::string address;
    int fd = -1;
    GSource* watch = nullptr;
    std::optional<stun::Message> request;  // the Binding in flight
    int sent = 0;
    std::optional<IceCandidate> reflexive;
  };
  OfferReservation() = default;
  void StartBindings(const StunServer& stun);
  void Send(Socket& s);
  void Finish(Socket& s);

  uintptr_t handle_ = 0;
  uint16_t port_ = 0;
  std::vector<Socket> sockets_;
  std::vector<uint8_t> server_;  // sockaddr of the STUN server
  int pending_ = 0;              // Bindings neither answered nor given up
  guint timer_ = 0;
};

}  // namespace rtc::detail

#pragma once
// One probe connection to a STUN server: an IPv4 UDP socket on a system-chosen port and the
// listener task that decodes whatever arrives on it and hands it over, one message at a time.
#include <memory>
#include <string>
#include <thread>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "platform/stun/message.h"
#include "ws/natprobe/udp_addr.h"

namespace natprobe {

using MessageQueue = base::BoundedQueue<stun::Message>;

class stunServerConn {
 public:
  stunServerConn() = default;
  stunServerConn(const stunServerConn&) = delete;
  stunServerConn& operator=(const stunServerConn&) = delete;
  ~stunServerConn() { Close(); }

  // Sends `request` with a fresh transaction id to `dst` and waits up to 3 s for its response.
  // `timedOut`, when given, tells a time-out from the other failures.
  base::Result<stun::Message> roundTrip(stun::Message& request, const UdpAddr& dst,
                                        bool* timedOut = nullptr);

  // Closes the socket and ends the listener, also one still waiting to hand over a message.
  // A second call does nothing.
  void Close();

  int conn = -1;
  UdpAddr LocalAddr;
  UdpAddr RemoteAddr;
  UdpAddr OtherAddr;
  std::shared_ptr<MessageQueue> messageChan;

 private:
  friend base::Result<std::unique_ptr<stunServerConn>> connect(const std::string& addr);

  // Starts the listener task on `conn`; the queue closes when the listener ends.
  std::shared_ptr<MessageQueue> listen();

  int stop_ = -1;  // eventfd that wakes the listener out of poll when the connection closes
  std::thread listener_;
};

base::Result<std::unique_ptr<stunServerConn>> connect(const std::string& addr);

}  // namespace natprobe

#pragma once
// One probe connection to a STUN server: an IPv4 UDP socket on a system-chosen port and the
// listener task that decodes whatever arrives on it and hands it over, one message at a time.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "platform/stun/message.h"
#include "ws/natprobe/udp_addr.h"

namespace natprobe {

using MessageQueue = base::BoundedQueue<stun::Message>;

// Raised when a probe's results no longer matter (a newer server address was set): every round
// trip of the probe's connections, waiting now or started later, fails at once.
class Stop {
 public:
  void Raise();
  bool Raised() const;
  // Closes `queue` when the stop is raised, at once when it already is.
  void Watch(const std::shared_ptr<MessageQueue>& queue);

 private:
  mutable std::mutex mu_;
  bool raised_ = false;
  std::vector<std::weak_ptr<MessageQueue>> queues_;
};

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
  friend base::Result<std::unique_ptr<stunServerConn>> connect(const std::string& addr,
                                                               std::shared_ptr<Stop> stop);

  // Starts the listener task on `conn`; the queue closes when the listener ends.
  base::Result<std::shared_ptr<MessageQueue>> listen();

  std::shared_ptr<Stop> probeStop_;

  int stop_ = -1;  // eventfd that wakes the listener out of poll when the connection closes
  std::thread listener_;
};

// `stop`, when given, ends the connection's round trips early once it is raised.
base::Result<std::unique_ptr<stunServerConn>> connect(const std::string& addr,
                                                      std::shared_ptr<Stop> stop = nullptr);

}  // namespace natprobe

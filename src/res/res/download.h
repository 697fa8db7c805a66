#pragma once
// One HTTP(S) GET whose body is pulled by the encrypting writer as the network delivers it.
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "res/rw/rw.h"

namespace res {

// Lets another task end a running download at once: the transfer stops at its next step and
// Read reports the error "cancelled". One token may serve several downloads in turn.
class CancelToken {
 public:
  void Cancel();
  bool Cancelled() const;

 private:
  friend class Download;
  void Attach(void* multi);
  void Detach();

  mutable std::mutex mu_;
  bool cancelled_ = false;
  void* multi_ = nullptr;  // the running transfer's multi handle, woken by Cancel
};

class Download {
 public:
  ~Download();
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // Sends the request and waits for the answer's status. A transport failure or a status
  // outside 2xx is an error; nothing of the body has been consumed then.
  static base::Result<std::unique_ptr<Download>> Start(
      const std::string& url, std::shared_ptr<CancelToken> cancel = nullptr);

  // The body, decoded, as a pull source; a transfer that breaks or stalls ends in an error.
  rw::ReadOut Read(std::span<uint8_t> buf);

  struct State;

 private:
  explicit Download(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

// Limits of one download (before the time divisor): connection set-up, and the longest time
// without a byte arriving. A slow transfer that still moves is never cut.
inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kStallSeconds = 60;

}  // namespace res

namespace res {
// Downloads one segment into the resource's directory and appends its record to `record`.
base::Error resAddSeg(struct ResInfo& record, uint64_t id, const std::string& location,
                      const std::shared_ptr<CancelToken>& cancel = nullptr);
}  // namespace res

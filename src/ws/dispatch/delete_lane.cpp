#include "ws/dispatch/delete_lane.h"

#include "base/thread_start.h"
#include "logger/logger.h"

namespace dispatch {

base::Error DeleteLane::Reserve(size_t bytes) {
  std::lock_guard lock(mu_);
  if (jobs_ >= kDeleteLaneJobs || (jobs_ > 0 && bytes_ + bytes > kDeleteLaneBytes)) {
    return base::Error("[msgResSegDel] too many deletes waiting (" + std::to_string(jobs_) +
                       " orders, " + std::to_string(bytes_) + " bytes; limits " +
                       std::to_string(kDeleteLaneJobs) + " orders, " +
                       std::to_string(kDeleteLaneBytes) + " bytes), try again later");
  }
  ++jobs_;
  bytes_ += bytes;
  return {};
}

void DeleteLane::Release(size_t bytes) {
  std::lock_guard lock(mu_);
  --jobs_;
  bytes_ -= bytes;
}

size_t DeleteLane::QueuedBytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

base::Error DeleteLane::Start() {
  std::lock_guard lock(mu_);
  if (started_) return {};
  // A start the system refuses fails this text only; the next delete tries again.
  if (base::Error err = base::StartDetachedThread("ws-slowreq", [this] { Run(); })) {
    base::Error refusal("[msgResSegDel] " + err.text());
    logger::Error("{}", refusal.text());
    return refusal;
  }
  started_ = true;
  return {};
}

bool DeleteLane::Started() {
  std::lock_guard lock(mu_);
  return started_;
}

base::Error DeleteLane::Push(size_t bytes, Job job) {
  base::Error err = Start();
  // Room was booked, so the queue has a free place.
  if (!err && !queue_.TryPut({bytes, std::move(job)}))
    err = base::Error("[msgResSegDel] delete queue full");
  if (err) Release(bytes);
  return err;
}

void DeleteLane::Run() {
  while (auto item = queue_.Get()) {
    item->second();
    // The job's texts and tickets go before the booking is given back.
    item->second = nullptr;
    Release(item->first);
  }
}

DeleteLane& Lane() {
  static auto* lane = new DeleteLane();
  return *lane;
}

}  // namespace dispatch

#include "ws/dispatch/delete_lane.h"

#include <pthread.h>

#include <system_error>
#include <thread>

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
  if (!start_error_.empty()) return base::Error(start_error_);
  try {
    std::thread([this] { Run(); }).detach();
    started_ = true;
    return {};
  } catch (const std::system_error& e) {
    // Logged once; every later delete is refused with the same text.
    start_error_ = std::string("[msgResSegDel] start delete task failed: ") + e.what();
    logger::Error("{}", start_error_);
    return base::Error(start_error_);
  }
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
  pthread_setname_np(pthread_self(), "ws-slowreq");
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

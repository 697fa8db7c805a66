// Stand-in for the catalogue until its package is in the tree: the in-memory map only.
#include <mutex>

#include "res/res/res.h"

namespace res {
namespace {
std::string store_root;
}  // namespace

// The shared lock is held for the whole walk, so `f` must not call Set or Del on this map: they
// would wait for an exclusive lock that cannot be granted until the walk ends.
void ResSafeMap::Range(const std::function<void(const ResInfo&)>& f) const {
  std::shared_lock lock(mu_);
  for (const auto& [rid, r] : items_) f(r);
}
// The record is copied out under the lock; an unknown id gives a default record and false.
std::pair<ResInfo, bool> ResSafeMap::Get(const std::string& rid) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(rid);
  if (it == items_.end()) return {ResInfo{}, false};
  return {it->second, true};
}
void ResSafeMap::Set(const std::string& rid, ResInfo record) {
  std::unique_lock lock(mu_);
  items_[rid] = std::move(record);
}
void ResSafeMap::Del(const std::string& rid) {
  std::unique_lock lock(mu_);
  items_.erase(rid);
}

ResSafeMap& Catalogue() {
  static ResSafeMap m;
  return m;
}

void SetStoreRoot(std::string dir) { store_root = std::move(dir); }
const std::string& StoreRoot() { return store_root; }

// Works on copies, so blanking Filename and Sha1cry in each segment for a report leaves the
// catalogue unchanged.
std::vector<ResInfo> GetRess(bool for_report) {
  std::vector<ResInfo> out;
  Catalogue().Range([&](const ResInfo& r) {
    ResInfo c = r;
    if (for_report)
      for (auto& s : c.Segments) s.Filename.clear(), s.Sha1cry.clear();
    out.push_back(std::move(c));
  });
  return out;
}
}  // namespace res

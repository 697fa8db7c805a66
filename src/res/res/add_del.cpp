// Carrying out add and delete orders on the store.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "logger/logger.h"
#include "res/res/download.h"
#include "res/res/fsutil.h"
#include "res/res/index_files.h"
#include "res/res/res.h"
#include "res/rw/rw.h"

namespace res {

namespace {

// An add and a delete of the same resource each read the record, change their copy and store
// it back; holding the resource's lock from the first Get to the last file change keeps them
// from overlapping. The delete wins: it cancels a running download of that resource and takes
// the lock as soon as the add lets go, ahead of any add still waiting. Different resources
// never wait for each other. Lock order: resource lock, index file lock, catalogue.
class ResourceLocks {
 public:
  void LockForAdd(const std::string& rid, std::shared_ptr<CancelToken> token) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_.contains(rid) && !deleting_.contains(rid); });
    busy_.emplace(rid, std::move(token));
  }
  void LockForDelete(const std::string& rid) {
    std::unique_lock lock(mu_);
    ++deleting_[rid];
    if (auto it = busy_.find(rid); it != busy_.end() && it->second) it->second->Cancel();
    cv_.wait(lock, [&] { return !busy_.contains(rid); });
    busy_.emplace(rid, nullptr);
  }
  void Unlock(const std::string& rid, bool deleting) {
    {
      std::lock_guard lock(mu_);
      busy_.erase(rid);
      if (deleting) {
        if (--deleting_[rid] == 0) deleting_.erase(rid);
      }
    }
    cv_.notify_all();
  }
  // Returns once no delete of the resource is waiting or running.
  void WaitNoDelete(const std::string& rid) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !deleting_.contains(rid); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<CancelToken>> busy_;  // holder's token (adds only)
  std::map<std::string, int> deleting_;                       // deletes waiting or running
};

ResourceLocks& Locks() {
  static ResourceLocks locks;
  return locks;
}

class ResourceGuard {
 public:
  // An add passes its token, by which a delete of the same resource cancels it.
  ResourceGuard(std::string rid, std::shared_ptr<CancelToken> add_token) : rid_(std::move(rid)) {
    Locks().LockForAdd(rid_, std::move(add_token));
  }
  explicit ResourceGuard(std::string rid) : rid_(std::move(rid)), deleting_(true) {
    Locks().LockForDelete(rid_);
  }
  ~ResourceGuard() { Release(); }
  void Release() {
    if (held_) Locks().Unlock(rid_, deleting_);
    held_ = false;
  }
  ResourceGuard(const ResourceGuard&) = delete;
  ResourceGuard& operator=(const ResourceGuard&) = delete;

 private:
  std::string rid_;
  bool deleting_ = false;
  bool held_ = true;
};

bool IsHttpUrl(const std::string& s) {
  return s.starts_with("http://") || s.starts_with("https://");
}

// File names come from our own records; anything that could step out of the resource's
// directory is refused rather than unlinked.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

uint64_t NowSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void UnlinkSegmentFiles(const std::string& url, const std::string& dir,
                        const std::vector<SegmentInfo>& gone) {
  for (const auto& seg : gone) {
    const std::string path = dir + "/" + seg.Filename;
    if (!IsPlainName(seg.Filename)) {
      logger::Error("[ResDel] remove {} seg id {} file({}) failed: {}", url, seg.ID, path,
                    "not a file name of this resource");
    } else if (::unlink(path.c_str()) != 0) {
      logger::Error("[ResDel] remove {} seg id {} file({}) failed: {}", url, seg.ID, path,
                    fsutil::SysErr("remove", path, errno));
    }
  }
}

// `gone`: segments whose files the order named (their removal is logged one by one).
void RemoveWhole(const std::string& rid, const std::string& dir, const std::string& url = {},
                 const std::vector<SegmentInfo>& gone = {}) {
  Catalogue().Del(rid);
  // The index stops naming it first, then its files go, then the description and the rest: a
  // crash half-way leaves at most a directory that nothing names (ignored at start-up), never
  // an index entry without its description or files.
  if (auto e = SaveIndex()) logger::Error("{}", e.text());
  UnlinkSegmentFiles(url, dir, gone);
  ::unlink((dir + "/.sindex").c_str());
  fsutil::RemoveAll(dir);
}

// Makes the segment just downloaded (the record's last) part of the store: description
// first, then the index for a resource new to it, and only then the catalogue that reports
// and peers read. Anything that cannot be written (a full partition) takes the segment back
// out, so memory, reports and disk always agree and a crash never loses what was reported.
base::Error CommitSegment(ResInfo& record, bool& indexed) {
  const std::string dir = StoreRoot() + "/" + record.Rid;
  base::Error err = SaveSindex(record);
  if (!err && !indexed) {
    err = SaveIndexWith(record);
    // Still unnamed by the index: nothing else of it is recorded, so its description goes.
    if (err) ::unlink((dir + "/.sindex").c_str());
    indexed = !err;
  } else if (!err) {
    Catalogue().Set(record.Rid, record);
  }
  if (err) {
    ::unlink((dir + "/" + record.Segments.back().Filename).c_str());
    record.Segments.pop_back();
  }
  return err;
}

}  // namespace

base::Error resAddSeg(ResInfo& record, uint64_t id, const std::string& location,
                      const std::shared_ptr<CancelToken>& cancel) {
  std::string url;
  if (IsHttpUrl(location)) {
    url = location;
  } else {
    auto pos = record.Url.rfind('/');
    if (pos == std::string::npos)
      return base::Error(fmt::format("[resAddSeg] {} is wrong", record.Url));
    url = record.Url.substr(0, pos) + "/" + location;
  }
  logger::Info("[resAddSeg] begin download {}", url);
  auto dl = Download::Start(url, cancel);
  if (!dl.ok())
    return base::Error(fmt::format("[resAddSeg] {} download failed: {}", url, dl.err.text()));

  // Only the id names the file (digits only), so no order can place it elsewhere.
  const std::string filename = SegmentFileName(id);
  const std::string path = StoreRoot() + "/" + record.Rid + "/" + filename;
  const auto key = SegmentKey(record.Url, filename);
  Download& body = *dl.value;
  auto w = rw::WriteToFile([&](std::span<uint8_t> buf) { return body.Read(buf); }, key, path);
  // No record names the file yet; a broken one would only hold space (all of it, when the
  // partition ran full).
  if (!w.ok()) {
    ::unlink(path.c_str());
    return w.err;
  }
  // The segment is recorded only once its bytes are on the device.
  if (auto e = fsutil::SyncFile(path)) {
    ::unlink(path.c_str());
    return base::Error(fmt::format("[resAddSeg] {}", e.text()));
  }
  logger::Info("[resAddSeg] end download {}", url);

  SegmentInfo seg;
  seg.ID = id;
  seg.Location = location;
  seg.Size = w.value.size;
  seg.Sha1 = w.value.sha1;
  seg.Ts = NowSeconds();
  seg.Filename = filename;
  seg.Sha1cry = w.value.sha1cry;
  record.Segments.push_back(std::move(seg));
  return {};
}

AddResult ResAdd(const ResInfo& order) {
  if (!IsHttpUrl(order.Url)) return {};
  auto [ih, rid] = GetInfoHash(order.Url);
  auto cancel = std::make_shared<CancelToken>();
  ResourceGuard guard(rid, cancel);
  auto [record, found] = Catalogue().Get(rid);
  const std::string dir = StoreRoot() + "/" + rid;
  if (found) {
    record.Name = order.Name;
  } else {
    record = ResInfo{};
    record.Url = order.Url;
    record.Name = order.Name;
    record.InfoHash = ih;
    record.Rid = rid;
    if (auto e = fsutil::MkdirAll(dir, 0755)) {
      logger::Error("[ResAdd] mkdir {} failed: {}", dir, e.text());
      return {};
    }
    // A description left by an add that never finished (killed before the index named the
    // resource) is stale: its segment files are about to be rewritten.
    ::unlink((dir + "/.sindex").c_str());
  }
  bool added = false;
  bool indexed = found;
  for (const auto& seg : order.Segments) {
    if (cancel->Cancelled()) break;
    const bool have = std::any_of(record.Segments.begin(), record.Segments.end(),
                                  [&](const SegmentInfo& s) { return s.ID == seg.ID; });
    if (have) continue;
    if (auto e = resAddSeg(record, seg.ID, seg.Location, cancel)) {
      if (!cancel->Cancelled()) logger::Error("{}", e.text());
      continue;
    }
    if (auto e = CommitSegment(record, indexed)) {
      logger::Error("{}", e.text());
      continue;
    }
    added = true;
  }
  if (!cancel->Cancelled()) return {!found, added};

  // A delete of this resource stopped the order. A directory this add made and nothing names
  // goes with it; the rest is the delete's. The caller hears back only once the delete is
  // done, so that nothing it reports or announces brings the resource back.
  logger::Warn("[ResAdd] {} cancelled by a delete", order.Url);
  if (!indexed) fsutil::RemoveAll(dir);
  guard.Release();
  Locks().WaitNoDelete(rid);
  return {!found, added};
}

DelResult ResDel(const ResBriefInfo& order) {
  auto [ih, rid] = GetInfoHash(order.Url);
  ResourceGuard guard(rid);
  auto [record, found] = Catalogue().Get(rid);
  if (!found) {
    logger::Warn("[ResDel] {} not found", order.Url);
    return {};
  }
  const std::string dir = StoreRoot() + "/" + rid;
  if (order.SegmentIDs.empty()) {
    RemoveWhole(rid, dir);
    return {true, true, ih};
  }
  bool changed = false;
  std::vector<SegmentInfo> gone;
  for (uint64_t id : order.SegmentIDs) {
    auto it = std::find_if(record.Segments.begin(), record.Segments.end(),
                           [&](const SegmentInfo& s) { return s.ID == id; });
    if (it == record.Segments.end()) continue;
    gone.push_back(*it);
    record.Segments.erase(it);
    changed = true;
  }
  if (record.Segments.empty()) {
    RemoveWhole(rid, dir, order.Url, gone);
    return {true, changed, ih};
  }
  Catalogue().Set(rid, record);
  // The files go only once the description no longer names them; while it still does (it
  // could not be rewritten), they stay, so a restart finds every file its record names.
  if (auto e = SaveSindex(record)) {
    logger::Error("{}", e.text());
    return {false, changed, ih};
  }
  UnlinkSegmentFiles(order.Url, dir, gone);
  return {false, changed, ih};
}

}  // namespace res

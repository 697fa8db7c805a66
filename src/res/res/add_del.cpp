// Carrying out add and delete orders on the store.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <tuple>

#include "logger/logger.h"
#include "res/res/download.h"
#include "res/res/fsutil.h"
#include "res/res/index_files.h"
#include "res/res/res.h"
#include "res/res/sequence.h"
#include "res/rw/rw.h"

namespace res {

namespace {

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

// Removes the segment files; a file already gone counts as removed (logged). Returns the ids
// whose files are still there, with the first error.
std::pair<std::set<uint64_t>, base::Error> UnlinkSegmentFiles(
    const std::string& url, const std::string& dir, const std::vector<SegmentInfo>& gone) {
  std::set<uint64_t> kept;
  base::Error first;
  for (const auto& seg : gone) {
    const std::string path = dir + "/" + seg.Filename;
    std::string why;
    bool stays = true;
    if (!IsPlainName(seg.Filename)) {
      why = "not a file name of this resource";
    } else if (::unlink(path.c_str()) != 0) {
      why = fsutil::SysErr("remove", path, errno);
      stays = errno != ENOENT;
    } else {
      continue;
    }
    std::string text =
        fmt::format("[ResDel] remove {} seg id {} file({}) failed: {}", url, seg.ID, path, why);
    logger::Error("{}", text);
    if (!stays) continue;
    kept.insert(seg.ID);
    if (!first) first = base::Error(std::move(text));
  }
  return {kept, first};
}

// `gone`: segments whose files the order named (their removal is logged one by one).
void RemoveWhole(const std::string& rid, const std::string& dir, const std::string& url = {},
                 const std::vector<SegmentInfo>& gone = {}) {
  Catalogue().Del(rid);
  // The index stops naming it first, then its files go, then the description and the rest: a
  // crash half-way leaves at most a directory that nothing names (removed at the next start),
  // never an index entry without its description or files.
  base::Error indexErr = SaveIndex();
  UnlinkSegmentFiles(url, dir, gone);
  ::unlink((dir + "/.sindex").c_str());
  fsutil::RemoveAll(dir);
  // On a full partition the new index fits only once the files are gone. Until it is written
  // the old one names a resource whose directory is gone, which a start skips with an error.
  if (indexErr) indexErr = SaveIndex();
  if (indexErr) logger::Error("{}", indexErr.text());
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
  // No record names the file (recorded ids are skipped): whatever is there, a link planted
  // under the name included, goes, and the new file is made afresh, never through a link.
  ::unlink(path.c_str());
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

AddResult ResAdd(const ResInfo& order, Ticket ticket) {
  if (!IsHttpUrl(order.Url)) return {};
  auto [ih, rid] = GetInfoHash(order.Url);
  if (!ticket) ticket = TakeAddTicket(order.Url);
  SequencedOp& op = ticket.op();
  Sequence& seq = ResourceSequence();
  if (!seq.BeginAdd(op)) {
    logger::Warn("[ResAdd] {} cancelled by a delete", order.Url);
    return {};
  }
  const std::string dir = StoreRoot() + "/" + rid;
  ResInfo record;
  bool found = false;
  {
    RecordLock lock(rid);
    std::tie(record, found) = Catalogue().Get(rid);
    if (found) {
      record.Name = order.Name;
    } else {
      record = ResInfo{};
      record.Url = order.Url;
      record.Name = order.Name;
      record.InfoHash = ih;
      record.Rid = rid;
      if (auto e = fsutil::MkdirOwn(dir, 0755)) {
        logger::Error("[ResAdd] mkdir {} failed: {}", dir, e.text());
        return {};
      }
      // A description left by an add that never finished (killed before the index named the
      // resource) is stale: its segment files are about to be rewritten.
      ::unlink((dir + "/.sindex").c_str());
    }
  }
  bool added = false;
  bool indexed = found;
  for (const auto& seg : order.Segments) {
    if (op.cancel->Cancelled()) break;
    // A later partial delete named it: storing it now would undo that delete.
    if (!seq.MayStore(op, seg.ID)) continue;
    const bool have = std::any_of(record.Segments.begin(), record.Segments.end(),
                                  [&](const SegmentInfo& s) { return s.ID == seg.ID; });
    if (have) continue;
    ResInfo target;
    target.Url = record.Url;
    target.Rid = rid;
    if (auto e = resAddSeg(target, seg.ID, seg.Location, op.cancel)) {
      if (!op.cancel->Cancelled()) logger::Error("{}", e.text());
      continue;
    }
    RecordLock lock(rid);
    if (!seq.MayStore(op, seg.ID)) {
      ::unlink((dir + "/" + target.Segments.back().Filename).c_str());
      continue;
    }
    // A partial delete may have changed the record while the segment downloaded.
    if (indexed) {
      auto [current, still] = Catalogue().Get(rid);
      if (still) {
        current.Name = order.Name;
        record = std::move(current);
      }
    }
    record.Segments.push_back(std::move(target.Segments.back()));
    if (auto e = CommitSegment(record, indexed)) {
      logger::Error("{}", e.text());
      continue;
    }
    added = true;
  }
  if (!op.cancel->Cancelled()) return {!found, added};

  // A delete of this resource stopped the order. A directory this add made and nothing names
  // goes with it; the rest is the delete's. The caller hears back only once the delete is
  // done, so that nothing it reports or announces brings the resource back.
  logger::Warn("[ResAdd] {} cancelled by a delete", order.Url);
  if (!indexed) {
    RecordLock lock(rid);
    fsutil::RemoveAll(dir);
  }
  const uint64_t by = seq.Finish(op);
  if (by != 0) seq.WaitDone(rid, by);
  return {!found, added};
}

namespace {

DelResult RemoveSegments(const ResBriefInfo& order, const SequencedOp& op, const InfoHash& ih,
                         const std::string& rid) {
  const std::string dir = StoreRoot() + "/" + rid;
  for (;;) {
    std::optional<RecordLock> lock(std::in_place, rid);
    auto [record, found] = Catalogue().Get(rid);
    if (!found) {
      logger::Warn("[ResDel] {} not found", order.Url);
      return {};
    }
    bool changed = false;
    std::vector<SegmentInfo> gone;
    std::vector<SegmentInfo> left = record.Segments;
    for (uint64_t id : order.SegmentIDs) {
      auto it =
          std::find_if(left.begin(), left.end(), [&](const SegmentInfo& s) { return s.ID == id; });
      if (it == left.end()) continue;
      gone.push_back(*it);
      left.erase(it);
      changed = true;
    }
    if (left.empty()) {
      // The directory goes with the last segment; a running add still writes into it.
      if (ResourceSequence().RunningAddBefore(op)) {
        lock.reset();
        ResourceSequence().WaitRunningAddsBefore(op);
        continue;
      }
      RemoveWhole(rid, dir, order.Url, gone);
      return {true, changed, ih, {}};
    }
    // The files go first: on a full partition the new description fits only in the space
    // they free. A crash before it is written leaves a description naming files that are
    // gone, and a start drops such segments.
    auto unlinked = UnlinkSegmentFiles(order.Url, dir, gone);
    const auto& kept = unlinked.first;
    std::erase_if(record.Segments, [&](const SegmentInfo& s) {
      return std::any_of(gone.begin(), gone.end(),
                         [&](const SegmentInfo& g) { return g.ID == s.ID; }) &&
             !kept.contains(s.ID);
    });
    if (kept.size() == gone.size()) changed = false;
    Catalogue().Set(rid, record);
    if (auto e = SaveSindex(record)) logger::Error("{}", e.text());
    return {false, changed, ih, unlinked.second};
  }
}

}  // namespace

DelResult ResDel(const ResBriefInfo& order, Ticket ticket) {
  auto [ih, rid] = GetInfoHash(order.Url);
  if (!ticket) ticket = TakeDelTicket(order);
  SequencedOp& op = ticket.op();
  Sequence& seq = ResourceSequence();
  if (!order.SegmentIDs.empty()) {
    seq.BeginPartialDelete(op);
    return RemoveSegments(order, op, ih, rid);
  }
  seq.BeginWholeDelete(op);
  auto [record, found] = Catalogue().Get(rid);
  if (!found) {
    logger::Warn("[ResDel] {} not found", order.Url);
    return {};
  }
  RemoveWhole(rid, StoreRoot() + "/" + rid);
  return {true, true, ih, {}};
}

}  // namespace res

// The index file (plain JSON list of rids) and the per-resource description files.
#include "res/res/index_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "logger/logger.h"
#include "res/res/fsutil.h"
#include "res/res/res.h"
#include "res/rw/rw.h"

namespace res {

namespace {

constexpr const char* kIndexName = ".index";
constexpr const char* kSindexName = ".sindex";

// Two tasks (an add and a delete of different resources) may rewrite the index at once;
// taking the snapshot and replacing the file under one lock keeps the newest snapshot last.
std::mutex& IndexFileMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

namespace {

// Reads the index file whole. `absent`: there is none (a store nothing was ever added to).
// Only a regular file of bounded size is read: a FIFO under the name would hold start-up for
// ever, a huge file would be held in memory whole.
base::Result<std::string> ReadIndexText(bool& absent) {
  absent = false;
  const std::string path = StoreRoot() + "/" + kIndexName;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    absent = errno == ENOENT;
    return base::Error(fmt::format("[LoadIndex] index file {} read failed: {}", path,
                                   fsutil::SysErr("open", path, errno)));
  }
  struct stat st {};
  base::Error err;
  std::string text;
  if (::fstat(fd, &st) != 0) {
    err = base::Error(fmt::format("[LoadIndex] index file {} read failed: {}", path,
                                  fsutil::SysErr("stat", path, errno)));
  } else if (!S_ISREG(st.st_mode)) {
    err = base::Error(fmt::format("[LoadIndex] index file {} is not a regular file", path));
  } else if (static_cast<uint64_t>(st.st_size) > kMaxIndexBytes) {
    err = base::Error(fmt::format("[LoadIndex] index file {} too large: {} bytes, limit {}", path,
                                  st.st_size, kMaxIndexBytes));
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::Error(fmt::format("[LoadIndex] index file {} read failed: {}", path,
                                      fsutil::SysErr("read", path, errno)));
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kMaxIndexBytes) {
        err = base::Error(
            fmt::format("[LoadIndex] index file {} too large: limit {}", path, kMaxIndexBytes));
        break;
      }
    }
  }
  ::close(fd);
  if (err) return err;
  return text;
}

base::Result<std::vector<IndexInfo>> ParseIndex(const std::string& text) {
  try {
    base::Json j = base::Json::parse(text);
    std::vector<IndexInfo> out;
    if (j.is_null()) return out;
    if (!j.is_array()) {
      throw std::runtime_error(fmt::format(
          "json: cannot unmarshal {} into value of type []res.IndexInfo", j.type_name()));
    }
    for (const auto& e : j) {
      IndexInfo info;
      if (!e.is_null()) {
        if (!e.is_object()) {
          throw std::runtime_error(fmt::format(
              "json: cannot unmarshal {} into value of type res.IndexInfo", e.type_name()));
        }
        auto it = e.find("rid");
        if (it != e.end() && !it->is_null()) {
          if (!it->is_string()) {
            throw std::runtime_error(fmt::format(
                "json: cannot unmarshal {} into field rid of type string", it->type_name()));
          }
          info.Rid = it->get<std::string>();
        }
      }
      out.push_back(std::move(info));
    }
    return out;
  } catch (const std::exception& e) {
    return base::Error(fmt::format("[LoadIndex] index file parse failed: {}", e.what()));
  }
}

// Reads and parses the index. `trusted`: the result is the whole truth about the store (read
// and parsed, or no index at all), so a directory it does not name belongs to nothing.
base::Result<std::vector<IndexInfo>> LoadIndexChecked(bool& trusted) {
  bool absent = false;
  auto text = ReadIndexText(absent);
  trusted = absent;
  if (absent) return std::vector<IndexInfo>{};
  if (!text.ok()) return text.err;
  auto parsed = ParseIndex(text.value);
  trusted = parsed.ok();
  return parsed;
}

}  // namespace

base::Result<std::vector<IndexInfo>> LoadIndex() {
  bool trusted = false;
  auto index = LoadIndexChecked(trusted);
  // A file that cannot be read counts as no index (the catalogue starts empty).
  if (!index.ok() && !index.err.text().starts_with("[LoadIndex] index file parse failed:"))
    return std::vector<IndexInfo>{};
  return index;
}

namespace {

// Called with the index file lock held.
base::Error WriteIndex(const std::vector<std::string>& rids) {
  const std::string path = StoreRoot() + "/" + kIndexName;
  std::string text;
  // The text is built completely before the file is touched, so an encoding failure leaves the old
  // index as it was.
  try {
    base::Json j = base::JsonArray();
    for (const auto& rid : rids) {
      base::Json e = base::JsonObject();
      e["rid"] = rid;
      j.push_back(std::move(e));
    }
    text = base::JsonEncode(j);
  } catch (const std::exception& e) {
    return base::Error(fmt::format("[SaveIndex] json marshal for {} failed: {}", path, e.what()));
  }
  if (auto e = fsutil::ReplaceFile(path, text, 0644)) {
    return base::Error(fmt::format("[SaveIndex] index file {} save failed: {}", path, e.text()));
  }
  return {};
}

}  // namespace

// Rewrites the whole index from the catalogue. The index lock is taken before the catalogue's,
// inside Range; calling this from a Range callback would reverse that order and could deadlock.
base::Error SaveIndex() {
  std::lock_guard lock(IndexFileMutex());
  std::vector<std::string> rids;
  Catalogue().Range([&](const ResInfo& r) { rids.push_back(r.Rid); });
  return WriteIndex(rids);
}

base::Error SaveIndexWith(const ResInfo& record) {
  std::lock_guard lock(IndexFileMutex());
  std::vector<std::string> rids;
  Catalogue().Range([&](const ResInfo& r) {
    // A record already in the catalogue under this rid is skipped, so adding it again still gives
    // one index entry.
    if (r.Rid != record.Rid) rids.push_back(r.Rid);
  });
  rids.push_back(record.Rid);
  // On failure the catalogue is left unchanged.
  if (auto e = WriteIndex(rids)) return e;
  // Only now may reports see it; any later index snapshot includes it too.
  Catalogue().Set(record.Rid, record);
  return {};
}

base::Result<ResInfo> LoadSindex(const std::string& rid) {
  const std::string dir = StoreRoot() + "/" + rid;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Error(
        fmt::format("[LoadSindex] {} not exist: {}", dir, fsutil::SysErr("stat", dir, errno)));
  }
  if (!S_ISDIR(st.st_mode))
    return base::Error(fmt::format("[LoadSindex] {} is not a directory", dir));
  const std::string path = dir + "/" + kSindexName;
  // Opened without following a link and only as a regular file (never a FIFO or device).
  auto file = rw::OpenFileInDir(dir, kSindexName, SindexKey(rid));
  if (!file.ok()) return file.err;
  std::string text;
  std::vector<uint8_t> buf(rw::kCopyStep);
  for (;;) {
    rw::ReadOut out = file.value->Read(buf);
    text.append(reinterpret_cast<const char*>(buf.data()), out.n);
    if (out.err) return out.err;
    if (text.size() > kMaxSindexBytes) {
      return base::Error(
          fmt::format("[LoadSindex] sindex file {} too large: limit {}", path, kMaxSindexBytes));
    }
    if (out.eof) break;
  }
  try {
    auto r = ResInfoFromJson(base::Json::parse(text));
    if (!r.ok()) throw std::runtime_error(r.err.text());
    return r;
  } catch (const std::exception& e) {
    return base::Error(fmt::format("[LoadSindex] sindex file {} parse failed: {}", path, e.what()));
  }
}

base::Error SaveSindex(const ResInfo& record) {
  const std::string path = StoreRoot() + "/" + record.Rid + "/" + kSindexName;
  std::string text;
  try {
    text = base::JsonEncode(ToJson(record));
  } catch (const std::exception& e) {
    return base::Error(fmt::format("[SaveSindex] json marshal for {} failed: {}", path, e.what()));
  }
  // A description over the limit would never load again.
  if (text.size() > kMaxSindexBytes) {
    return base::Error(fmt::format("[SaveSindex] sindex file {} save failed: {} bytes, limit {}",
                                   path, text.size(), kMaxSindexBytes));
  }
  // Written beside the final name and swapped in whole: a crash never leaves a half file.
  const std::string tmp = fsutil::TempName(path);
  // Made afresh: a left-over file, or a link planted under the name, is not written through.
  ::unlink(tmp.c_str());
  auto key = SindexKey(record.Rid);
  auto w = rw::WriteToFile(
      rw::MemoryReader({reinterpret_cast<const uint8_t*>(text.data()), text.size()}), key, tmp);
  base::Error err = w.err;
  if (!err) err = fsutil::SyncAndReplace(tmp, path);
  if (err) {
    return base::Error(
        fmt::format("[SaveSindex] sindex file {} save failed: {}", path, err.text()));
  }
  return {};
}

namespace {

bool IsRid(const std::string& s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A crash between a partial delete's file removals and its description rewrite leaves the
// description naming files that are gone; such segments are not stored.
void DropMissingSegments(ResInfo& record) {
  const std::string dir = StoreRoot() + "/" + record.Rid;
  std::erase_if(record.Segments, [&](const SegmentInfo& seg) {
    struct stat st {};
    const std::string path = dir + "/" + seg.Filename;
    if (!seg.Filename.empty() && seg.Filename.find('/') == std::string::npos &&
        ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return false;
    logger::Warn("[Load] {} seg id {} dropped: file {} missing", record.Url, seg.ID, path);
    return true;
  });
}

// Directories (or links) under resource names that the index does not name are what a crash
// left of an add that never got indexed or of a whole delete half done.
void RemoveUnnamed(const std::set<std::string>& named) {
  std::error_code ec;
  std::vector<std::string> stale;
  for (std::filesystem::directory_iterator it(StoreRoot(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsRid(name) || named.contains(name)) continue;
    struct stat st {};
    const std::string path = StoreRoot() + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) stale.push_back(path);
  }
  for (const auto& path : stale) {
    logger::Warn("[Load] remove {}: no index entry names it", path);
    fsutil::RemoveAll(path);
  }
}

}  // namespace

void Load() {
  bool trusted = false;
  auto index = LoadIndexChecked(trusted);
  if (!index.ok()) {
    logger::Error("{}", index.err.text());
    return;
  }
  std::set<std::string> named;
  for (const auto& entry : index.value) {
    // The rid names a directory under the store root: anything but 40 hex digits could name
    // another place.
    if (!IsRid(entry.Rid)) {
      logger::Warn("[Load] skip index entry with invalid rid {}", base::JsonEncode(entry.Rid));
      continue;
    }
    named.insert(entry.Rid);
    auto r = LoadSindex(entry.Rid);
    if (!r.ok()) {
      logger::Error("[Load] load {} failed: {}", entry.Rid, r.err.text());
      continue;
    }
    ResInfo record = std::move(r.value);
    auto [ih, rid] = GetInfoHash(record.Url);
    record.InfoHash = ih;
    record.Rid = rid;
    if (rid != entry.Rid) {
      logger::Error("[Load] rid abnormal: {}", entry.Rid);
      continue;
    }
    DropMissingSegments(record);
    if (record.Segments.empty()) {
      logger::Warn("[Load] {} skipped: no segment file left", record.Url);
      continue;
    }
    Catalogue().Set(rid, std::move(record));
  }
  if (trusted) RemoveUnnamed(named);
}

}  // namespace res

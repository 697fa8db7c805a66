// The index file (plain JSON list of rids) and the per-resource description files.
#include "res/res/index_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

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

// A file that is absent or can't be read counts as an empty index; only content of the wrong form
// is an error. A null element, or an object without a rid, still yields an entry with an empty
// Rid: [{"rid":"ab"},null] gives two entries, "ab" and "".
base::Result<std::vector<IndexInfo>> LoadIndex() {
  const std::string path = StoreRoot() + "/" + kIndexName;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::vector<IndexInfo>{};
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::vector<IndexInfo>{};
  try {
    base::Json j = base::Json::parse(ss.str());
    std::vector<IndexInfo> out;
    if (j.is_null()) return out;
    if (!j.is_array()) {
      // Thrown rather than returned so that wrong types and syntax errors share the catch below
      // and its message prefix.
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
  // Checked separately so that a missing resource directory gets its own message, distinct from an
  // unreadable description file.
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Error(
        fmt::format("[LoadSindex] {} not exist: {}", dir, fsutil::SysErr("stat", dir, errno)));
  }
  const std::string path = dir + "/" + kSindexName;
  std::string text;
  auto key = SindexKey(rid);
  // Collects the decrypted content piece by piece; the empty Error returned tells the reader that
  // the piece was accepted. Parsing waits until the whole text is there.
  auto n = rw::ReadFromFile(path, key, [&](std::span<const uint8_t> data) {
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return base::Error();
  });
  if (!n.ok()) return n.err;
  try {
    auto r = ResInfoFromJson(base::Json::parse(text));
    // Turned into an exception so that a decoding error gets the same message, with the path, as a
    // parse error.
    if (!r.ok()) throw std::runtime_error(r.err.text());
    return r;
  } catch (const std::exception& e) {
    return base::Error(fmt::format("[LoadSindex] sindex file {} parse failed: {}", path, e.what()));
  }
}

// Encrypts the record's JSON with the key derived from its rid and swaps it in. The resource's
// directory is not created here, so it must exist beforehand.
base::Error SaveSindex(const ResInfo& record) {
  const std::string path = StoreRoot() + "/" + record.Rid + "/" + kSindexName;
  std::string text;
  try {
    text = base::JsonEncode(ToJson(record));
  } catch (const std::exception& e) {
    return base::Error(fmt::format("[SaveSindex] json marshal for {} failed: {}", path, e.what()));
  }
  // Written beside the final name and swapped in whole: a crash never leaves a half file.
  const std::string tmp = fsutil::TempName(path);
  auto key = SindexKey(record.Rid);
  auto w = rw::WriteToFile(
      rw::MemoryReader({reinterpret_cast<const uint8_t*>(text.data()), text.size()}), key, tmp);
  base::Error err = w.err;
  // The swap happens only after a complete write; if that failed, the previous description stays
  // in place.
  if (!err) err = fsutil::SyncAndReplace(tmp, path);
  if (err) {
    return base::Error(
        fmt::format("[SaveSindex] sindex file {} save failed: {}", path, err.text()));
  }
  return {};
}

// Fills the catalogue from disk. An index that doesn't parse loads nothing, whereas a bad entry is
// logged and skipped so that the others still load. Skipped entries are not removed from the index
// file here, but the next SaveIndex writes only what the catalogue holds.
void Load() {
  auto index = LoadIndex();
  if (!index.ok()) {
    logger::Error("{}", index.err.text());
    return;
  }
  for (const auto& entry : index.value) {
    auto r = LoadSindex(entry.Rid);
    if (!r.ok()) {
      logger::Error("[Load] load {} failed: {}", entry.Rid, r.err.text());
      continue;
    }
    ResInfo record = std::move(r.value);
    auto [ih, rid] = GetInfoHash(record.Url);
    record.InfoHash = ih;
    record.Rid = rid;
    // The rid computed from the stored URL must equal the one in the index, which also names the
    // directory. Otherwise lookups by URL and paths built from the rid would point to different
    // places.
    if (rid != entry.Rid) {
      logger::Error("[Load] rid abnormal: {}", entry.Rid);
      continue;
    }
    // rid is a separate copy, so moving the record in the same call doesn't affect the key.
    Catalogue().Set(rid, std::move(record));
  }
}

}  // namespace res

// Stand-in for the content store while its branch has not landed: the catalogue in memory and
// segment files stored in the clear. Only the calls the peer service and its tests make.
#include <openssl/sha.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "res/res/res.h"
#include "res/rw/rw.h"
#include "webtorrent/infohash.h"

namespace res {

// The shared lock is held while f runs, so f must not call Set or Del on the same map: they would
// wait for a lock this thread holds.
void ResSafeMap::Range(const std::function<void(const ResInfo&)>& f) const {
  std::shared_lock l(mu_);
  for (const auto& [k, v] : items_) f(v);
}
// Returns a copy, which stays valid after a later Set or Del; the bool tells a missing record from
// an empty one.
std::pair<ResInfo, bool> ResSafeMap::Get(const std::string& rid) const {
  std::shared_lock l(mu_);
  auto it = items_.find(rid);
  if (it == items_.end()) return {ResInfo{}, false};
  return {it->second, true};
}
void ResSafeMap::Set(const std::string& rid, ResInfo record) {
  std::unique_lock l(mu_);
  items_[rid] = std::move(record);
}
void ResSafeMap::Del(const std::string& rid) {
  std::unique_lock l(mu_);
  items_.erase(rid);
}
ResSafeMap& Catalogue() {
  static ResSafeMap m;
  return m;
}

namespace {
// Empty until SetStoreRoot is called. StoreRoot hands out a reference to this same string, so a
// later change shows through it.
std::string& Root() {
  static std::string r;
  return r;
}
}  // namespace
void SetStoreRoot(std::string dir) { Root() = std::move(dir); }
const std::string& StoreRoot() { return Root(); }

std::pair<InfoHash, std::string> GetInfoHash(const std::string& url) {
  std::string material = "2" + url;
  InfoHash ih{};
  SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), ih.data());
  return {ih, webtorrent::InfohashHex(ih)};
}

std::vector<InfoHash> GetInfoHashes() {
  std::vector<InfoHash> out;
  Catalogue().Range([&](const ResInfo& r) { out.push_back(r.InfoHash); });
  return out;
}
base::Result<ResInfo> ResGetWithRid(const std::string& rid) {
  auto [r, ok] = Catalogue().Get(rid);
  if (!ok) return base::Error(fmt::format("[ResGetWithRid] {} not found", rid));
  return r;
}
base::Result<ResInfo> ResGetWithUrl(const std::string& url) {
  auto [r, ok] = Catalogue().Get(GetInfoHash(url).second);
  if (!ok) return base::Error(fmt::format("[ResGetWithUrl] {} not found", url));
  return r;
}
// Scans in catalogue order, so the first of two segments with the same ID wins.
base::Result<SegmentInfo> ResGetSeg(const std::string& url, uint64_t id) {
  auto r = ResGetWithUrl(url);
  if (!r.ok()) return base::Error(fmt::format("[ResGetSeg] {} not found", url));
  for (const auto& s : r.value.Segments)
    if (s.ID == id) return s;
  return base::Error(fmt::format("[ResGetSeg] {} has no seg id {}", url, id));
}

}  // namespace res

namespace rw {

// The key is ignored and the bytes are written as they come. A reader error leaves the file with
// what was written before it.
base::Result<WriteResult> WriteToFile(const Reader& reader, std::span<const uint8_t>, const std::string& path) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return base::Error("open " + path + " failed");
  WriteResult out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = reader(buf);
    if (r.err) return r.err;
    // Written before eof is looked at, because the reader may return its last bytes together with
    // eof.
    f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(r.n));
    out.size += r.n;
    if (r.eof) break;
  }
  return out;
}

base::Result<uint64_t> ReadFromFile(const std::string& path, std::span<const uint8_t>, const Writer& writer) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Error("open " + path + ": no such file or directory");
  std::vector<uint8_t> buf(10240);
  uint64_t total = 0;
  // A short last read fails the stream but still counts its bytes: 25000 bytes reach the writer as
  // 10240, 10240 and 4520. After an exact multiple, or for an empty file, the next read gives 0
  // and the writer gets no empty chunk.
  while (f) {
    f.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<size_t>(f.gcount());
    if (n == 0) break;
    if (auto err = writer({buf.data(), n})) return err;
    total += n;
  }
  return total;
}

}  // namespace rw

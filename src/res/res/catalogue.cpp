/*
 * Keeps the process-wide table of resources in memory and derives the names and keys under which
 * they are stored. A resource's URL is hashed to its infohash, and the hex form of that, the rid,
 * is the table's key, so a lookup by URL hashes first and then searches by rid. Readers share the
 * map's lock and receive copies, while writers take it alone; a result therefore stays usable
 * after a concurrent delete, but may be out of date.
 */
#include <fmt/format.h>
#include <openssl/evp.h>

#include <mutex>

#include "base/hex.h"
#include "res/res/res.h"

namespace res {

namespace {

// Hashes a followed directly by b. The caller's out must hold the whole digest: 20 bytes for
// SHA-1, 16 for MD5.
void Digest(const EVP_MD* md, std::string_view a, std::string_view b, uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
}

std::string& RootStorage() {
  static std::string root;
  return root;
}

}  // namespace

// f runs with the shared lock held, so it must not call Set or Del on the same map: they would
// wait for that lock forever.
void ResSafeMap::Range(const std::function<void(const ResInfo&)>& f) const {
  std::shared_lock lock(mu_);
  for (const auto& [rid, record] : items_) {
    ResInfo copy = record;  // callers get their own segment list
    f(copy);
  }
}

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
  static ResSafeMap catalogue;
  return catalogue;
}

void SetStoreRoot(std::string dir) {
  RootStorage() = std::move(dir);
}
const std::string& StoreRoot() {
  return RootStorage();
}

std::pair<InfoHash, std::string> GetInfoHash(const std::string& url) {
  InfoHash ih{};
  // The "2" is part of what is hashed. Changing it changes the rid of each URL, and stored
  // directories and index entries would no longer match.
  Digest(EVP_sha1(), "2", url, ih.data());
  return {ih, base::HexEncode(ih)};
}

std::string SegmentFileName(uint64_t id) {
  return fmt::format("{:04d}", id);
}

std::array<uint8_t, 16> SegmentKey(const std::string& url, const std::string& filename) {
  std::array<uint8_t, 16> key{};
  Digest(EVP_md5(), url, filename, key.data());
  return key;
}

std::array<uint8_t, 16> SindexKey(const std::string& rid) {
  std::array<uint8_t, 16> key{};
  Digest(EVP_md5(), rid, "", key.data());
  return key;
}

std::vector<ResInfo> GetRess(bool for_report) {
  std::vector<ResInfo> out;
  Catalogue().Range([&](const ResInfo& r) {
    out.push_back(r);
    if (for_report) {
      // Clears the fields in the copy just pushed, not in the catalogue; the JSON encoder then
      // leaves out both keys.
      for (auto& s : out.back().Segments) {
        s.Filename.clear();
        s.Sha1cry.clear();
      }
    }
  });
  return out;
}

std::vector<InfoHash> GetInfoHashes() {
  std::vector<InfoHash> out;
  Catalogue().Range([&](const ResInfo& r) { out.push_back(r.InfoHash); });
  return out;
}

base::Result<ResInfo> ResGetWithRid(const std::string& rid) {
  auto [record, found] = Catalogue().Get(rid);
  if (!found) return base::Error(fmt::format("[ResGetWithRid] {} not found", rid));
  return record;
}

base::Result<ResInfo> ResGetWithUrl(const std::string& url) {
  auto [record, found] = Catalogue().Get(GetInfoHash(url).second);
  if (!found) return base::Error(fmt::format("[ResGetWithUrl] {} not found", url));
  return record;
}

base::Result<SegmentInfo> ResGetSeg(const std::string& url, uint64_t id) {
  auto r = ResGetWithUrl(url);
  if (!r.ok()) return r.err;
  // Searches in list order, so the first of several segments with the same id wins.
  for (const auto& s : r.value.Segments) {
    if (s.ID == id) return s;
  }
  return base::Error(fmt::format("[ResGetSeg] {} has no seg id {}", url, id));
}

}  // namespace res

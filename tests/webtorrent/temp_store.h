/*
 * Builds segment files whose contents a test can recompute from the id and size alone, and
 * registers them in the catalogue that the code under test reads. Constructing the store sets the
 * store root, so it has to exist before resources are used. Destroying it withdraws its entries
 * and then deletes the directory.
 */
#pragma once
// A store root in a temporary directory with resources whose segments hold known bytes.
#include <openssl/sha.h>

#include <filesystem>
#include <string>
#include <vector>

#include "res/res/res.h"
#include "res/rw/rw.h"

namespace testing_peer {

// The i / 251 term stops the pattern from repeating every 256 bytes, so misplaced chunks show up:
// for id 1, byte 0 is 7 but byte 256 is 8. Ids that differ by a multiple of 256 give identical
// bytes.
inline std::string SegmentBytes(uint64_t id, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + id * 7 + i / 251) & 0xFF);
  return s;
}

inline std::string Sha1Hex(const std::string& s) {
  unsigned char d[20];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

class TempStore {
 public:
  TempStore() {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/peer-store-XXXXXX";
    root_ = mkdtemp(tmpl);
    res::SetStoreRoot(root_);
  }
  ~TempStore() {
    for (const auto& rid : rids_) res::Catalogue().Del(rid);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Adds (or replaces) a resource whose segment i has id ids[i] and size sizes[i].
  res::ResInfo Add(const std::string& url, const std::string& name,
                   const std::vector<uint64_t>& ids, const std::vector<size_t>& sizes) {
    auto [ih, rid] = res::GetInfoHash(url);
    std::filesystem::create_directories(root_ + "/" + rid);
    res::ResInfo r;
    r.Url = url;
    r.Name = name;
    r.InfoHash = ih;
    r.Rid = rid;
    for (size_t i = 0; i < ids.size(); ++i) {
      res::SegmentInfo s;
      s.ID = ids[i];
      s.Size = sizes[i];
      s.Filename = std::to_string(ids[i]);
      std::string plain = SegmentBytes(ids[i], sizes[i]);
      auto key = res::SegmentKey(url, s.Filename);
      size_t off = 0;
      // Each call continues where the last one stopped, through the captured off. The end is
      // reported together with the final bytes: 15 bytes read through a 10-byte buffer give 10,
      // then 5 with eof. An empty segment gives 0 bytes with eof at once.
      auto reader = [&](std::span<uint8_t> buf) {
        rw::ReadOut o;
        o.n = std::min(buf.size(), plain.size() - off);
        std::copy_n(plain.data() + off, o.n, buf.data());
        off += o.n;
        o.eof = off == plain.size();
        return o;
      };
      auto w = rw::WriteToFile(reader, key, root_ + "/" + rid + "/" + s.Filename);
      if (w.ok()) s.Sha1 = w.value.sha1;
      r.Segments.push_back(s);
    }
    res::Catalogue().Set(rid, r);
    rids_.push_back(rid);
    return r;
  }

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::vector<std::string> rids_;
};

}  // namespace testing_peer

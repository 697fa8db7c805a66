#pragma once
// The resource catalogue, its index files, and adding/deleting resources.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/jsondec.h"

namespace res {

using InfoHash = std::array<uint8_t, 20>;

struct SegmentInfo {
  uint64_t ID = 0;
  std::string Location;
  uint64_t Size = 0;
  std::string Sha1;
  uint64_t Ts = 0;
  std::string Filename;  // left out of JSON when empty
  std::string Sha1cry;   // left out of JSON when empty
};

struct ResInfo {
  std::string Url;
  std::string Name;
  std::vector<SegmentInfo> Segments;
  res::InfoHash InfoHash{};  // derived from Url, never serialised
  std::string Rid;           // InfoHash in lowercase hex, never serialised
};

struct ResBriefInfo {
  std::string Url;
  std::vector<uint64_t> SegmentIDs;
};

struct IndexInfo {
  std::string Rid;
};

// The one process-wide catalogue. Every record handed out is a deep copy.
class ResSafeMap {
 public:
  void Range(const std::function<void(const ResInfo&)>& f) const;
  std::pair<ResInfo, bool> Get(const std::string& rid) const;
  void Set(const std::string& rid, ResInfo record);
  void Del(const std::string& rid);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ResInfo> items_;
};

ResSafeMap& Catalogue();

// The store root: set once at start-up to the storage directory.
void SetStoreRoot(std::string dir);
const std::string& StoreRoot();

std::pair<InfoHash, std::string> GetInfoHash(const std::string& url);

// Segment files: the id zero-padded to four digits ("0007", "10000"), keyed by
// MD5(resource URL + file name). Description files are keyed by MD5(rid).
std::string SegmentFileName(uint64_t id);
std::array<uint8_t, 16> SegmentKey(const std::string& url, const std::string& filename);
std::array<uint8_t, 16> SindexKey(const std::string& rid);

// The records' JSON forms (keys in field order; "filename"/"sha1cry" left out when empty). The
// field tables below are the only description of these keys: the description files, the control
// messages and the local command interface all write and read the records through them.
base::Json ToJson(const SegmentInfo& seg);
base::Json ToJson(const ResInfo& record);
base::Json ToJson(const ResBriefInfo& brief);
// Fills a record from decoded JSON by key (the control messages' decoding rules); InfoHash and
// Rid are derived from "url".
base::Result<ResInfo> ResInfoFromJson(const base::Json& j);

void Load();
base::Result<std::vector<IndexInfo>> LoadIndex();
base::Error SaveIndex();
base::Result<ResInfo> LoadSindex(const std::string& rid);
base::Error SaveSindex(const ResInfo& record);

std::vector<ResInfo> GetRess(bool for_report);
std::vector<InfoHash> GetInfoHashes();
base::Result<ResInfo> ResGetWithRid(const std::string& rid);
base::Result<ResInfo> ResGetWithUrl(const std::string& url);
base::Result<SegmentInfo> ResGetSeg(const std::string& url, uint64_t id);

// A request's place in the order of effects on one resource, taken when the request arrives.
// Adds and deletes of one resource take effect in the order of their tickets, whichever tasks
// carry them out (sequence.h). A ticket never used is given back when it goes.
struct SequencedOp;
class Ticket {
 public:
  Ticket() = default;
  explicit Ticket(std::shared_ptr<SequencedOp> op);
  Ticket(Ticket&&) noexcept;
  Ticket& operator=(Ticket&&) noexcept;
  ~Ticket();
  explicit operator bool() const { return op_ != nullptr; }
  SequencedOp& op() const { return *op_; }

 private:
  void Release();
  std::shared_ptr<SequencedOp> op_;
};
Ticket TakeAddTicket(const std::string& url);
Ticket TakeDelTicket(const ResBriefInfo& order);

struct AddResult {
  bool isNew = false;
  bool added = false;
};
// Without a ticket, the operation takes its place when it is called.
AddResult ResAdd(const ResInfo& order, Ticket ticket = {});

struct DelResult {
  bool removed = false;
  bool changed = false;
  InfoHash infohash{};
  // A segment file that could not be removed: that segment stays stored, and this is the
  // error the request fails with.
  base::Error err;
};
DelResult ResDel(const ResBriefInfo& order, Ticket ticket = {});

// Trust roots for https downloads, a setting of the store like its root: a PEM bundle, or empty
// for the file named by EDGESEED_CA_FILE, else the system's. Verification always stays on.
void SetDownloadCaFile(std::string path);

}  // namespace res

template <>
struct base::JsonRecord<res::SegmentInfo> {
  static const base::JsonFields<res::SegmentInfo>& Fields();
};
template <>
struct base::JsonRecord<res::ResInfo> {
  static const base::JsonFields<res::ResInfo>& Fields();
};
template <>
struct base::JsonRecord<res::ResBriefInfo> {
  static const base::JsonFields<res::ResBriefInfo>& Fields();
};

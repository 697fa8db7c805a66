/*
 * Turns device figures, catalogue entries and error texts into the JSON text of op 1 uploads. The
 * records are gathered first, encoded to a document, and wrapped by MsgUploadGen in the type and
 * data envelope. Reports that carry the full resource list go through UploadWithList, which has a
 * placeholder encoded in the list's place and then splices in the list's text. The one shared
 * state is the Deps value that Init sets and ReadFlags reads.
 */
#include "ws/msg/builders.h"

#include <algorithm>
#include <ctime>

#include "base/given.h"
#include "base/hex.h"
#include "base/random.h"
#include "devinfo/devinfo.h"
#include "osys/osys.h"
#include "res/res/res.h"
#include "stor/stor.h"

namespace msg {
namespace {

NodeFlags ReadFlags() {
  const auto& reader = base::Given<Deps>().nodeFlags;
  return reader ? reader() : NodeFlags{};
}

bool SystemRandom(uint8_t* buf, size_t n) {
  return base::RandomBytes(std::span(buf, n));
}

}  // namespace

std::string_view Pver() {
  return EDGESEED_VERSION;
}

void Init(Deps deps) {
  base::Given<Deps>() = std::move(deps);
}

std::string MsgGenIDFrom(const std::function<bool(uint8_t*, size_t)>& fill) {
  // Ten bytes give 20 hex digits. The fallback has the same length, so the format holds, but
  // repeated failures yield equal identifiers.
  uint8_t bytes[10];
  if (!fill(bytes, sizeof bytes)) return "adb77428fea745684231";
  return base::HexEncode(bytes);
}

std::string MsgGenID() {
  return MsgGenIDFrom(SystemRandom);
}

base::Result<std::string> MsgUploadGen(std::string_view type, Json record) {
  // Built around the record rather than from a copy of it: a login report of a large store is
  // tens of megabytes as a document.
  Json data = base::JsonEncodeRecord(OpUploadStruct{std::string(type), nullptr});
  // The data key is already there as null, so this fills its slot by a move and the record's tree
  // is not duplicated.
  data["data"] = std::move(record);
  MsgStruct m{kOpUpload, std::move(data)};
  try {
    return EncodeMsg(std::move(m));
  } catch (const std::exception& e) {
    return base::Error("[MsgUploadGen] json.Marshal failed: " + std::string(e.what()) + ". {" +
                       std::to_string(kOpUpload) + " " + base::JsonGoValue(m.D) + "}");
  }
}

std::string ListPlaceholder() {
  return "list-" + MsgGenID() + MsgGenID();
}

// Each record's document is a temporary, gone before the next one is built, so only the text
// grows. No items give [], and a comma precedes each item but the first.
std::string EncodeResourceList(const std::vector<res::ResInfo>& items) {
  std::string list = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) list += ',';
    list += base::JsonEncode(base::JsonEncodeRecord(items[i]));
  }
  list += ']';
  return list;
}

bool SpliceList(std::string& text, const std::string& placeholder, const std::string& list) {
  // Encoding the placeholder adds its quotes, and these must go with it: "resources":"list-ab" has
  // to become "resources":[...], not a string that holds a list. Only the first match is replaced.
  const std::string quoted = base::JsonEncode(Json(placeholder));
  size_t at = text.find(quoted);
  if (at == std::string::npos) return false;
  text.replace(at, quoted.size(), list);
  return true;
}

namespace {

// An upload of `head` whose list field `key` holds `items`, written record by record: with
// 10,000 resources the list as one JSON document alone would cost over 100 MB.
base::Result<std::string> UploadWithList(std::string_view type, Json head, const char* key,
                                         const std::vector<res::ResInfo>& items) {
  // Kept in a variable because SpliceList must look for the very string that was encoded, and a
  // second call would normally give another.
  const std::string placeholder = ListPlaceholder();
  head[key] = placeholder;
  auto text = MsgUploadGen(type, std::move(head));
  if (!text.ok()) return text;
  if (!SpliceList(text.value, placeholder, EncodeResourceList(items)))
    return base::Error("[MsgUploadGen] list placeholder lost");
  return text;
}

}  // namespace

EdgeDevInfo GetEdgeDevInfo() {
  EdgeDevInfo d;
  d.PeerID = devinfo::PeerID();
  d.DevType = devinfo::DevType();
  d.DevVendor = devinfo::Vendor();
  d.DevModel = devinfo::Model();
  d.RamSize = devinfo::RamSize();
  // A failed memory or storage query does not fail the report: the figures keep their initial 0,
  // so 0 can also mean unknown.
  if (auto mem = osys::GetMemInfo(); mem.ok()) d.RamAvail = mem.value.Available;
  if (auto usage = stor::GetStorUsage(); usage.ok()) {
    d.StorageSize = usage.value.Total;
    d.StorageAvail = usage.value.Available;
  }
  d.Pver = std::string(Pver());
  NodeFlags flags = ReadFlags();
  d.Enabled = flags.enabled;
  d.IsSleep = flags.is_sleep;
  return d;
}

EdgeInfo GetEdgeInfo(bool brief) {
  EdgeInfo info;
  static_cast<EdgeDevInfo&>(info) = GetEdgeDevInfo();
  info.Resources = res::GetRess(brief);
  return info;
}

EdgeResInfo GetEdgeResInfo() {
  return EdgeResInfo{devinfo::PeerID(), res::GetRess(true)};
}

EdgeResBriefInfo GetEdgeResBriefInfo() {
  EdgeResBriefInfo info;
  info.PeerID = devinfo::PeerID();
  for (const auto& r : res::GetRess(true)) {
    res::ResBriefInfo b;
    b.Url = r.Url;
    for (const auto& s : r.Segments) b.SegmentIDs.push_back(s.ID);
    // Puts the identifiers in ascending order, whatever order the catalogue holds the segments in.
    std::stable_sort(b.SegmentIDs.begin(), b.SegmentIDs.end());
    info.Resources.push_back(std::move(b));
  }
  return info;
}

base::Result<std::string> MsgGenEdgeInitInfo() {
  EdgeInfo head;
  // Resources stays empty in the head; UploadWithList overwrites that key with the placeholder,
  // and the real list goes in as text.
  static_cast<EdgeDevInfo&>(head) = GetEdgeDevInfo();
  return UploadWithList("edgeInitInfo", base::JsonEncodeRecord(head), "resources",
                        res::GetRess(true));
}

base::Result<std::string> MsgGenEdgeDevInfo() {
  return MsgUploadGen("edgeDevInfo", base::JsonEncodeRecord(GetEdgeDevInfo()));
}

base::Result<std::string> MsgGenEdgeResInfo() {
  return UploadWithList("edgeResInfo", base::JsonEncodeRecord(EdgeResInfo{devinfo::PeerID(), {}}),
                        "resources", res::GetRess(true));
}

base::Result<std::string> MsgGenEdgeErrInfo(std::string_view text) {
  EdgeErrInfo e{devinfo::PeerID(), std::string(text), static_cast<uint64_t>(std::time(nullptr))};
  return MsgUploadGen("edgeErrInfo", base::JsonEncodeRecord(e));
}

base::Result<std::string> MsgGenEdgeUploadInfo(const EdgeUploadInfo& record) {
  return MsgUploadGen("edgeUploadInfo", base::JsonEncodeRecord(record));
}

}  // namespace msg

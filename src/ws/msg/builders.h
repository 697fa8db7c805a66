#pragma once
// The node's reports and the request identifier. Builders keep no state: each call reads the
// device identity, the memory and storage figures, the node flags and the catalogue as they are.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ws/msg/records.h"

namespace msg {

// The program's version, also the build information's version.
std::string_view Pver();

// The node's enabled and sleep flags, owned by the peer-service lifecycle.
struct NodeFlags {
  bool enabled = false;
  bool is_sleep = false;
};

// What the builders read beyond the device, the store and the memory figures, given once by
// start-up before the first report; without a reader both flags are false.
struct Deps {
  std::function<NodeFlags()> nodeFlags;
};
void Init(Deps deps);

// A new request identifier: 20 lower-case hex digits from 10 random bytes, or the fixed
// "adb77428fea745684231" when the random source fails.
std::string MsgGenID();
// The same with another random source (tests); `fill` returns false on failure.
std::string MsgGenIDFrom(const std::function<bool(uint8_t*, size_t)>& fill);

// An upload (op 1) of `type` carrying `record`, as JSON text.
// `record` is moved into the envelope, never copied.
base::Result<std::string> MsgUploadGen(std::string_view type, Json record);

// Large lists (a big store's resources) are written into the text record by record instead of
// as one JSON document: the document stands a unique placeholder string where the list goes,
// and the list's text replaces it once the document is encoded.
std::string ListPlaceholder();
std::string EncodeResourceList(const std::vector<res::ResInfo>& items);
// Replaces the placeholder's JSON string in `text` by `list`; false when it is not there.
bool SpliceList(std::string& text, const std::string& placeholder, const std::string& list);

base::Result<std::string> MsgGenEdgeInitInfo();
base::Result<std::string> MsgGenEdgeDevInfo();
base::Result<std::string> MsgGenEdgeResInfo();
base::Result<std::string> MsgGenEdgeErrInfo(std::string_view text);
base::Result<std::string> MsgGenEdgeUploadInfo(const EdgeUploadInfo& record);

EdgeDevInfo GetEdgeDevInfo();
EdgeInfo GetEdgeInfo(bool brief);
EdgeResInfo GetEdgeResInfo();
EdgeResBriefInfo GetEdgeResBriefInfo();

}  // namespace msg

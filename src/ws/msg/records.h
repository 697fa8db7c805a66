#pragma once
// The control protocol's records: the envelope, requests and responses, uploads (reports) and
// the payloads they carry. Each record's JSON keys are declared once, in records.cpp, and serve
// both directions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/jsondec.h"
#include "res/res/res.h"
#include "webtorrent/upload_info.h"

namespace msg {

using base::Json;
using webtorrent::EdgeUploadInfo;

// Operation codes of the envelope.
inline constexpr uint64_t kOpUpload = 1;
inline constexpr uint64_t kOpReq = 2;
inline constexpr uint64_t kOpRsp = 3;
inline constexpr uint64_t kOpBatchReq = 4;
inline constexpr uint64_t kOpBatchRsp = 5;

struct MsgStruct {
  uint64_t Op = 0;  // "op"
  Json D;           // "d": null when absent
};

struct OpReqStruct {
  std::string Method;  // "method"
  std::string Id;      // "id"
  Json Mdata;          // "mdata": null when absent
};

struct OpRspStruct {
  std::string Method;  // "method"
  std::string Id;      // "id", left out when empty
  int64_t Code = 0;    // "code"
  std::string Msg;     // "msg"
  Json Result;         // "result", left out when null
};

struct OpBatchReqStruct {
  std::string Id;                     // "id"
  std::vector<OpReqStruct> Requests;  // "requests"
};

struct OpBatchRspStruct {
  std::string Id;                    // "id"
  std::vector<OpRspStruct> Results;  // "results"
};

struct OpUploadStruct {
  std::string Type;  // "type"
  Json Data;         // "data"
};

struct EdgeDevInfo {
  std::string PeerID;         // "peer_id"
  std::string DevType;        // "dev_type"
  std::string DevVendor;      // "dev_vendor"
  std::string DevModel;       // "dev_model"
  uint64_t RamSize = 0;       // "ram_size"
  uint64_t RamAvail = 0;      // "ram_avail"
  uint64_t StorageSize = 0;   // "storage_size"
  uint64_t StorageAvail = 0;  // "storage_avail"
  std::string Pver;           // "pver"
  bool Enabled = false;       // "enabled"
  bool IsSleep = false;       // "is_sleep"
};

// The device keys and "resources" side by side in one object.
struct EdgeInfo : EdgeDevInfo {
  std::vector<res::ResInfo> Resources;  // "resources"
};

struct EdgeResInfo {
  std::string PeerID;                   // "peer_id"
  std::vector<res::ResInfo> Resources;  // "resources"
};

struct EdgeResBriefInfo {
  std::string PeerID;                        // "peer_id"
  std::vector<res::ResBriefInfo> Resources;  // "resources"
};

struct EdgeErrInfo {
  std::string PeerID;  // "peer_id"
  std::string Errmsg;  // "errmsg"
  uint64_t Ts = 0;     // "ts"
};

struct SvrConf {
  std::string Stun;     // "stun"
  std::string Tracker;  // "tracker"
};

struct SchConf {
  uint64_t MinStorageBytes = 0;  // "min_storage_bytes"
  uint64_t MinMemBytes = 0;      // "min_mem_bytes"
};

struct EnabledConf {
  bool Enabled = false;  // "enabled"
};

struct ResSegAddStruct {
  std::vector<res::ResInfo> Resources;  // "resources"
};

struct ResSegDelStruct {
  std::vector<res::ResBriefInfo> Resources;  // "resources"
};

// Reads a control message's envelope: "op" strictly as an unsigned 64-bit integer, "d" as a
// generic value. The error is the parser's description (callers add their own context).
base::Result<MsgStruct> DecodeMsg(std::string_view text);

// The envelope as compact JSON under the node's encoding rules.
std::string EncodeMsg(const MsgStruct& m);
// The same, with `d` moved into the envelope rather than copied (replies and reports can be
// large documents).
std::string EncodeMsg(MsgStruct&& m);
// A reply as its JSON object, its result moved in rather than copied.
Json EncodeRsp(OpRspStruct&& rsp);

}  // namespace msg

// Field tables (records.cpp; the resource records' own are in res/res). Keys in the order
// they are written.
#define MSG_DECLARE_JSON_RECORD(T)              \
  template <>                                   \
  struct base::JsonRecord<T> {                  \
    static const base::JsonFields<T>& Fields(); \
  };
MSG_DECLARE_JSON_RECORD(webtorrent::EdgeUploadInfo)
MSG_DECLARE_JSON_RECORD(msg::MsgStruct)
MSG_DECLARE_JSON_RECORD(msg::OpReqStruct)
MSG_DECLARE_JSON_RECORD(msg::OpRspStruct)
MSG_DECLARE_JSON_RECORD(msg::OpBatchReqStruct)
MSG_DECLARE_JSON_RECORD(msg::OpBatchRspStruct)
MSG_DECLARE_JSON_RECORD(msg::OpUploadStruct)
MSG_DECLARE_JSON_RECORD(msg::EdgeDevInfo)
MSG_DECLARE_JSON_RECORD(msg::EdgeInfo)
MSG_DECLARE_JSON_RECORD(msg::EdgeResInfo)
MSG_DECLARE_JSON_RECORD(msg::EdgeResBriefInfo)
MSG_DECLARE_JSON_RECORD(msg::EdgeErrInfo)
MSG_DECLARE_JSON_RECORD(msg::SvrConf)
MSG_DECLARE_JSON_RECORD(msg::SchConf)
MSG_DECLARE_JSON_RECORD(msg::EnabledConf)
MSG_DECLARE_JSON_RECORD(msg::ResSegAddStruct)
MSG_DECLARE_JSON_RECORD(msg::ResSegDelStruct)
#undef MSG_DECLARE_JSON_RECORD

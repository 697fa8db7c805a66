/*
 * Maps the protocol's records to and from JSON. Each Fields() returns a table that pairs keys with
 * member pointers, built on the first call and kept for the life of the program. DecodeMsg and
 * EncodeMsg handle the outer op and d envelope and leave d as a generic value, to be read by
 * whoever knows the op. EncodeRsp turns one reply into an object that can be placed in such an
 * envelope.
 */
#include "ws/msg/records.h"

using base::JsonField;
using base::JsonFields;

namespace {
// For a key that is dropped when its value is empty. Fields without it are written even when zero,
// so a reply with code 0 still shows its code.
constexpr base::JsonFieldOpts kOmitEmpty{.omit_empty = true};
}  // namespace

const JsonFields<webtorrent::EdgeUploadInfo>&
base::JsonRecord<webtorrent::EdgeUploadInfo>::Fields() {
  using R = webtorrent::EdgeUploadInfo;
  // A function-local static is initialised once, even if several threads make the first call
  // together, and the returned reference stays valid afterwards.
  static const JsonFields<R> f = {
      JsonField("peer_id", &R::PeerID),           JsonField("res_name", &R::ResName),
      JsonField("res_url", &R::ResUrl),           JsonField("segment_id", &R::SegmentID),
      JsonField("upload_bytes", &R::UploadBytes), JsonField("ts", &R::Ts),
      JsonField("to_peer_id", &R::ToPeerId),
  };
  return f;
}

const JsonFields<msg::MsgStruct>& base::JsonRecord<msg::MsgStruct>::Fields() {
  using R = msg::MsgStruct;
  static const JsonFields<R> f = {JsonField("op", &R::Op), JsonField("d", &R::D)};
  return f;
}

const JsonFields<msg::OpReqStruct>& base::JsonRecord<msg::OpReqStruct>::Fields() {
  using R = msg::OpReqStruct;
  static const JsonFields<R> f = {JsonField("method", &R::Method), JsonField("id", &R::Id),
                                  JsonField("mdata", &R::Mdata)};
  return f;
}

const JsonFields<msg::OpRspStruct>& base::JsonRecord<msg::OpRspStruct>::Fields() {
  using R = msg::OpRspStruct;
  // Two keys can disappear here: an empty id and a null result. EncodeRsp relies on the second
  // while it holds the result aside.
  static const JsonFields<R> f = {
      JsonField("method", &R::Method),
      JsonField("id", &R::Id, kOmitEmpty),
      JsonField("code", &R::Code),
      JsonField("msg", &R::Msg),
      JsonField("result", &R::Result, kOmitEmpty),
  };
  return f;
}

const JsonFields<msg::OpBatchReqStruct>& base::JsonRecord<msg::OpBatchReqStruct>::Fields() {
  using R = msg::OpBatchReqStruct;
  static const JsonFields<R> f = {JsonField("id", &R::Id), JsonField("requests", &R::Requests)};
  return f;
}

const JsonFields<msg::OpBatchRspStruct>& base::JsonRecord<msg::OpBatchRspStruct>::Fields() {
  using R = msg::OpBatchRspStruct;
  static const JsonFields<R> f = {JsonField("id", &R::Id), JsonField("results", &R::Results)};
  return f;
}

const JsonFields<msg::OpUploadStruct>& base::JsonRecord<msg::OpUploadStruct>::Fields() {
  using R = msg::OpUploadStruct;
  static const JsonFields<R> f = {JsonField("type", &R::Type), JsonField("data", &R::Data)};
  return f;
}

const JsonFields<msg::EdgeDevInfo>& base::JsonRecord<msg::EdgeDevInfo>::Fields() {
  using R = msg::EdgeDevInfo;
  static const JsonFields<R> f = {
      JsonField("peer_id", &R::PeerID),
      JsonField("dev_type", &R::DevType),
      JsonField("dev_vendor", &R::DevVendor),
      JsonField("dev_model", &R::DevModel),
      JsonField("ram_size", &R::RamSize),
      JsonField("ram_avail", &R::RamAvail),
      JsonField("storage_size", &R::StorageSize),
      JsonField("storage_avail", &R::StorageAvail),
      JsonField("pver", &R::Pver),
      JsonField("enabled", &R::Enabled),
      JsonField("is_sleep", &R::IsSleep),
  };
  return f;
}

const JsonFields<msg::EdgeInfo>& base::JsonRecord<msg::EdgeInfo>::Fields() {
  using R = msg::EdgeInfo;
  // Built by a lambda because the inherited device keys have to go in first. A change to the
  // EdgeDevInfo table therefore shows up here as well, and resources stays last.
  static const JsonFields<R> f = [] {
    JsonFields<R> t;
    base::JsonEmbed(t, base::JsonRecord<msg::EdgeDevInfo>::Fields());
    t.push_back(JsonField("resources", &R::Resources));
    return t;
  }();
  return f;
}

const JsonFields<msg::EdgeResInfo>& base::JsonRecord<msg::EdgeResInfo>::Fields() {
  using R = msg::EdgeResInfo;
  static const JsonFields<R> f = {JsonField("peer_id", &R::PeerID),
                                  JsonField("resources", &R::Resources)};
  return f;
}

const JsonFields<msg::EdgeResBriefInfo>& base::JsonRecord<msg::EdgeResBriefInfo>::Fields() {
  using R = msg::EdgeResBriefInfo;
  // Same two keys as EdgeResInfo, but the elements are brief records, so the keys alone do not
  // tell the two reports apart.
  static const JsonFields<R> f = {JsonField("peer_id", &R::PeerID),
                                  JsonField("resources", &R::Resources)};
  return f;
}

const JsonFields<msg::EdgeErrInfo>& base::JsonRecord<msg::EdgeErrInfo>::Fields() {
  using R = msg::EdgeErrInfo;
  static const JsonFields<R> f = {JsonField("peer_id", &R::PeerID), JsonField("errmsg", &R::Errmsg),
                                  JsonField("ts", &R::Ts)};
  return f;
}

const JsonFields<msg::SvrConf>& base::JsonRecord<msg::SvrConf>::Fields() {
  using R = msg::SvrConf;
  static const JsonFields<R> f = {JsonField("stun", &R::Stun), JsonField("tracker", &R::Tracker)};
  return f;
}

const JsonFields<msg::SchConf>& base::JsonRecord<msg::SchConf>::Fields() {
  using R = msg::SchConf;
  static const JsonFields<R> f = {JsonField("min_storage_bytes", &R::MinStorageBytes),
                                  JsonField("min_mem_bytes", &R::MinMemBytes)};
  return f;
}

const JsonFields<msg::EnabledConf>& base::JsonRecord<msg::EnabledConf>::Fields() {
  using R = msg::EnabledConf;
  static const JsonFields<R> f = {JsonField("enabled", &R::Enabled)};
  return f;
}

const JsonFields<msg::ResSegAddStruct>& base::JsonRecord<msg::ResSegAddStruct>::Fields() {
  using R = msg::ResSegAddStruct;
  static const JsonFields<R> f = {JsonField("resources", &R::Resources)};
  return f;
}

const JsonFields<msg::ResSegDelStruct>& base::JsonRecord<msg::ResSegDelStruct>::Fields() {
  using R = msg::ResSegDelStruct;
  // The elements are ResBriefInfo, while the add payload has full ResInfo records under the same
  // key.
  static const JsonFields<R> f = {JsonField("resources", &R::Resources)};
  return f;
}

namespace msg {

base::Result<MsgStruct> DecodeMsg(std::string_view text) {
  auto parsed = base::JsonParse(text);
  if (!parsed.ok()) return parsed.err;
  const Json& v = parsed.value;
  MsgStruct m;
  // The text null is accepted and gives op 0 with a null d; 0 is none of the declared operation
  // codes.
  if (v.is_null()) return m;
  // Any other value that is not an object is refused by kind: [1] gives "json: cannot unmarshal
  // array into Go value of type msg.MsgStruct".
  if (!v.is_object()) {
    std::string_view kind = v.is_array()     ? "array"
                            : v.is_string()  ? "string"
                            : v.is_boolean() ? "bool"
                                             : "number";
    return base::Error("json: cannot unmarshal " + std::string(kind) +
                       " into Go value of type msg.MsgStruct");
  }
  if (auto err = base::JsonStrictUint64(v, "op", "MsgStruct.op", m.Op)) return err;
  // A missing d leaves D null, just as an explicit null does, so callers cannot tell the two
  // apart.
  if (const Json* d = base::JsonFindKey(v, "d")) m.D = *d;
  return m;
}

std::string EncodeMsg(const MsgStruct& m) {
  return base::JsonEncode(base::JsonEncodeRecord(m));
}

std::string EncodeMsg(MsgStruct&& m) {
  // The envelope is encoded with a null d so that both keys stand in order; the payload then moves
  // into that slot.
  Json envelope = base::JsonEncodeRecord(MsgStruct{m.Op, nullptr});
  envelope["d"] = std::move(m.D);
  return base::JsonEncode(envelope);
}

Json EncodeRsp(OpRspStruct&& rsp) {
  // The result is taken out first because encoding the record with it inside would copy it. With
  // Result null the key is omitted, and it is added back only when there is a value.
  Json result = std::move(rsp.Result);
  rsp.Result = nullptr;
  Json out = base::JsonEncodeRecord(rsp);
  if (!result.is_null()) out["result"] = std::move(result);  // the last key, left out when null
  return out;
}

}  // namespace msg

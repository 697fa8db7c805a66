// The records' JSON forms, shared by the description files and the control messages: one field
// table per record serves the encoder and the decoder of both.
#include "res/res/res.h"

using base::JsonField;
using base::JsonFields;

namespace {
// Makes a key disappear when its value is empty; this is how the fields cleared by GetRess for a
// report stay out of the message.
constexpr base::JsonFieldOpts kOmitEmpty{.omit_empty = true};
}  // namespace

const JsonFields<res::SegmentInfo>& base::JsonRecord<res::SegmentInfo>::Fields() {
  using R = res::SegmentInfo;
  // Built once, on the first call, and shared from then on. The strings are the stored format: a
  // renamed key would no longer match description files already written.
  static const JsonFields<R> f = {
      JsonField("id", &R::ID),
      JsonField("location", &R::Location),
      JsonField("size", &R::Size),
      JsonField("sha1", &R::Sha1),
      JsonField("ts", &R::Ts),
      JsonField("filename", &R::Filename, kOmitEmpty),
      JsonField("sha1cry", &R::Sha1cry, kOmitEmpty),
  };
  return f;
}

const JsonFields<res::ResInfo>& base::JsonRecord<res::ResInfo>::Fields() {
  using R = res::ResInfo;
  // InfoHash and Rid are left out on purpose of the format: they are recomputed from the URL on
  // decoding, so a file can't carry values that disagree with it.
  static const JsonFields<R> f = {JsonField("url", &R::Url), JsonField("name", &R::Name),
                                  JsonField("segments", &R::Segments)};
  return f;
}

const JsonFields<res::ResBriefInfo>& base::JsonRecord<res::ResBriefInfo>::Fields() {
  using R = res::ResBriefInfo;
  static const JsonFields<R> f = {JsonField("url", &R::Url),
                                  JsonField("segment_ids", &R::SegmentIDs)};
  return f;
}

namespace res {

base::Json ToJson(const SegmentInfo& seg) {
  return base::JsonEncodeRecord(seg);
}
base::Json ToJson(const ResInfo& record) {
  return base::JsonEncodeRecord(record);
}
base::Json ToJson(const ResBriefInfo& brief) {
  return base::JsonEncodeRecord(brief);
}

base::Result<ResInfo> ResInfoFromJson(const base::Json& j) {
  ResInfo r;
  // A decoding error returns at once, so no partly filled record reaches the caller.
  if (base::Error err = base::JsonDecode(j, r)) return err;
  // Must follow the decoding, since the hash needs the URL just read.
  auto [ih, rid] = GetInfoHash(r.Url);
  r.InfoHash = ih;
  r.Rid = rid;
  return r;
}

}  // namespace res

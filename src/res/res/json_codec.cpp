// The records' JSON forms, shared by the description files and the control messages.
#include <fmt/format.h>

#include <stdexcept>

#include "res/res/res.h"

namespace res {

namespace {

// Mirrors the decoder's rules: a missing or null key leaves the zero value, a value of the
// wrong type is an error naming the key.
const base::Json* Field(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void Take(const base::Json& obj, const char* key, std::string& out) {
  const base::Json* v = Field(obj, key);
  if (v == nullptr) return;
  if (!v->is_string()) {
    throw std::runtime_error(
        fmt::format("json: cannot unmarshal {} into field {} of type string", v->type_name(), key));
  }
  out = v->get<std::string>();
}

void Take(const base::Json& obj, const char* key, uint64_t& out) {
  const base::Json* v = Field(obj, key);
  if (v == nullptr) return;
  if (!v->is_number_unsigned()) {
    throw std::runtime_error(
        fmt::format("json: cannot unmarshal {} {} into field {} of type uint64", v->type_name(),
                    v->dump(), key));
  }
  out = v->get<uint64_t>();
}

void RequireObject(const base::Json& j, const char* type) {
  if (!j.is_object()) {
    throw std::runtime_error(
        fmt::format("json: cannot unmarshal {} into value of type {}", j.type_name(), type));
  }
}

SegmentInfo SegmentFromJson(const base::Json& j) {
  SegmentInfo s;
  if (j.is_null()) return s;
  RequireObject(j, "res.SegmentInfo");
  Take(j, "id", s.ID);
  Take(j, "location", s.Location);
  Take(j, "size", s.Size);
  Take(j, "sha1", s.Sha1);
  Take(j, "ts", s.Ts);
  Take(j, "filename", s.Filename);
  Take(j, "sha1cry", s.Sha1cry);
  return s;
}

}  // namespace

base::Json ToJson(const SegmentInfo& seg) {
  base::Json j = base::JsonObject();
  j["id"] = seg.ID;
  j["location"] = seg.Location;
  j["size"] = seg.Size;
  j["sha1"] = seg.Sha1;
  j["ts"] = seg.Ts;
  if (!seg.Filename.empty()) j["filename"] = seg.Filename;
  if (!seg.Sha1cry.empty()) j["sha1cry"] = seg.Sha1cry;
  return j;
}

base::Json ToJson(const ResInfo& record) {
  base::Json j = base::JsonObject();
  j["url"] = record.Url;
  j["name"] = record.Name;
  base::Json segs = base::JsonArray();
  for (const auto& s : record.Segments) segs.push_back(ToJson(s));
  j["segments"] = std::move(segs);
  return j;
}

base::Json ToJson(const ResBriefInfo& brief) {
  base::Json j = base::JsonObject();
  j["url"] = brief.Url;
  j["segment_ids"] = base::JsonList(brief.SegmentIDs);
  return j;
}

base::Result<ResInfo> ResInfoFromJson(const base::Json& j) {
  try {
    ResInfo r;
    if (!j.is_null()) {
      RequireObject(j, "res.ResInfo");
      Take(j, "url", r.Url);
      Take(j, "name", r.Name);
      if (const base::Json* segs = Field(j, "segments")) {
        if (!segs->is_array()) {
          throw std::runtime_error(
              fmt::format("json: cannot unmarshal {} into field segments of type []res.SegmentInfo",
                          segs->type_name()));
        }
        for (const auto& s : *segs) r.Segments.push_back(SegmentFromJson(s));
      }
    }
    auto [ih, rid] = GetInfoHash(r.Url);
    r.InfoHash = ih;
    r.Rid = rid;
    return r;
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

}  // namespace res

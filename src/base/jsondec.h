#pragma once
// The node's one JSON reader for what outside parties send (control messages, local command
// payloads, settings records). It behaves like a two-step reader that peers of this node were
// written against:
//   1. the text is parsed into a generic value (JsonParse); an envelope's operation code can be
//      read strictly from it as an unsigned 64-bit integer (JsonStrictUint64);
//   2. records are filled from generic values by key (JsonDecode): a key matches a field exactly
//      or else without regard to letter case, unknown keys are ignored, missing or null keys
//      leave the field as it is, every number passes through double precision, a fraction put
//      into an integer field is dropped, and kind mismatches are collected into one error whose
//      wording follows the generic-map decoder our peers know ("1 error(s) decoding: ...").
//
// A record is described once by a field table (key, member, options) that serves both this
// decoder and the encoder (JsonEncodeRecord), so the key order written is the table order:
//
//   template <> struct base::JsonRecord<SchConf> {
//     static const base::JsonFields<SchConf>& Fields() {
//       static const base::JsonFields<SchConf> f = {base::JsonField("min_storage_bytes",
//       &SchConf::MinStorageBytes), ...}; return f;
//     }
//   };
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace base {

// Parses a whole JSON text into a generic value. Integers keep all their digits here; the
// double-precision rule applies when records are filled. Nesting deeper than `max_depth` arrays
// and objects is refused ("exceeded max depth") by a scan of the text before any value is built,
// so a deep text costs no more memory than a flat one.
inline constexpr int kJsonMaxDepth = 1000;
Result<Json> JsonParse(std::string_view text, int max_depth = kJsonMaxDepth);

// The value of `key` in `obj` (exact match first, else the first key equal without regard to
// letter case); nullptr when absent or when `obj` is not an object.
const Json* JsonFindKey(const Json& obj, std::string_view key);

// Reads `key` of the object `obj` as an unsigned 64-bit integer exactly as written in the text:
// a fraction or exponent, a minus sign, a text or a number beyond 64 bits is an error worded as
// "json: cannot unmarshal number -1 into Go struct field <go_field> of type uint64". A missing
// or null key leaves `out` unchanged.
Error JsonStrictUint64(const Json& obj, std::string_view key, std::string_view go_field,
                       uint64_t& out);

// The name of a generic value's type as the peers' language prints it (%T):
// "<nil>", "bool", "float64", "string", "[]interface {}", "map[string]interface {}".
std::string_view JsonGoType(const Json& v);

// A generic value in the peers' default text form (%v): maps as map[k:v ...] with sorted keys,
// lists as [a b], numbers as float64, null as <nil>.
std::string JsonGoValue(const Json& v);

// Collects the problems met while filling one record; field names are dotted paths with list
// indexes ("resources[0].segments[2].id").
class JsonDecoder {
 public:
  void Fail(std::string text) { errors_.push_back(std::move(text)); }
  // The error of the whole decode (empty when nothing failed).
  Error Result() const;

  // Leaf decoders; `name` is the path of the field being filled.
  void Decode(const Json& v, const std::string& name, std::string& out);
  void Decode(const Json& v, const std::string& name, uint64_t& out);
  void Decode(const Json& v, const std::string& name, int64_t& out);
  void Decode(const Json& v, const std::string& name, bool& out);
  void Decode(const Json& v, const std::string&, Json& out) { out = v; }

  // Checks for a list value; false (with the failure recorded) when `v` is something else.
  bool ExpectList(const Json& v, const std::string& name);
  // Checks for an object value; false (with the failure recorded) when `v` is something else.
  bool ExpectMap(const Json& v, const std::string& name);

 private:
  std::vector<std::string> errors_;
};

// Field options: `omit_empty` leaves the key out of the encoded object when the value is empty
// (an empty text, zero, false or an empty list; for a field of any JSON value: null).
struct JsonFieldOpts {
  bool omit_empty = false;
};

template <class R>
struct JsonFieldDef {
  std::string key;
  std::function<void(JsonDecoder&, const Json&, const std::string&, R&)> decode;
  std::function<void(const R&, Json&)> encode;  // adds the key to the object (or leaves it out)
};

template <class R>
using JsonFields = std::vector<JsonFieldDef<R>>;

// Specialise with `static const JsonFields<R>& Fields()` to make R a record.
template <class R>
struct JsonRecord;

template <class R>
concept JsonRecordType = requires {
  JsonRecord<R>::Fields();
};

// ---- encoding of field values ----
inline Json JsonEncodeValue(const std::string& v) {
  return v;
}
inline Json JsonEncodeValue(uint64_t v) {
  return v;
}
inline Json JsonEncodeValue(int64_t v) {
  return v;
}
inline Json JsonEncodeValue(bool v) {
  return v;
}
inline Json JsonEncodeValue(const Json& v) {
  return v;
}
template <JsonRecordType R>
Json JsonEncodeValue(const R& record);
template <class T>
Json JsonEncodeValue(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(JsonEncodeValue(i));
  return a;
}

// The record as an object, keys in table order.
template <JsonRecordType R>
Json JsonEncodeRecord(const R& record) {
  Json obj = Json::object();
  for (const auto& f : JsonRecord<R>::Fields()) f.encode(record, obj);
  return obj;
}
template <JsonRecordType R>
Json JsonEncodeValue(const R& record) {
  return JsonEncodeRecord(record);
}

// ---- decoding of field values ----
template <JsonRecordType R>
void JsonDecodeValue(JsonDecoder& d, const Json& v, const std::string& name, R& out);
template <class T>
void JsonDecodeValue(JsonDecoder& d, const Json& v, const std::string& name, T& out) {
  d.Decode(v, name, out);
}
template <class T>
void JsonDecodeValue(JsonDecoder& d, const Json& v, const std::string& name, std::vector<T>& out) {
  if (v.is_null() || !d.ExpectList(v, name)) return;
  out.clear();
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    JsonDecodeValue(d, v[i], name + "[" + std::to_string(i) + "]", out[i]);
}
template <JsonRecordType R>
void JsonDecodeValue(JsonDecoder& d, const Json& v, const std::string& name, R& out) {
  if (v.is_null() || !d.ExpectMap(v, name)) return;
  for (const auto& f : JsonRecord<R>::Fields()) {
    const Json* fv = JsonFindKey(v, f.key);
    if (fv == nullptr || fv->is_null()) continue;
    f.decode(d, *fv, name.empty() ? f.key : name + "." + f.key, out);
  }
}

// Fills `out` from a generic value (null leaves it as it is); the error lists every field that
// could not be filled.
template <JsonRecordType R>
Error JsonDecode(const Json& v, R& out) {
  JsonDecoder d;
  JsonDecodeValue(d, v, "", out);
  return d.Result();
}

bool JsonIsEmptyValue(const Json& v);

// One table entry for member `m` of R under `key`.
template <class R, class T>
JsonFieldDef<R> JsonField(std::string key, T R::*m, JsonFieldOpts opts = {}) {
  JsonFieldDef<R> f;
  f.key = key;
  f.decode = [m](JsonDecoder& d, const Json& v, const std::string& name, R& r) {
    JsonDecodeValue(d, v, name, r.*m);
  };
  f.encode = [m, key, opts](const R& r, Json& obj) {
    Json v = JsonEncodeValue(r.*m);
    if (opts.omit_empty) {
      // A field holding any JSON value counts as empty only when it holds nothing at all: an
      // empty object or list is still a value worth writing.
      if constexpr (std::is_same_v<T, Json>) {
        if (v.is_null()) return;
      } else if (JsonIsEmptyValue(v)) {
        return;
      }
    }
    obj[key] = std::move(v);
  };
  return f;
}

// The fields of a base record B, at the same level, in a table of the derived record D.
template <class D, class B>
void JsonEmbed(JsonFields<D>& into, const JsonFields<B>& from) {
  for (const auto& bf : from) {
    JsonFieldDef<D> f;
    f.key = bf.key;
    f.decode = [dec = bf.decode](JsonDecoder& d, const Json& v, const std::string& name, D& r) {
      dec(d, v, name, static_cast<B&>(r));
    };
    f.encode = [enc = bf.encode](const D& r, Json& obj) { enc(static_cast<const B&>(r), obj); };
    into.push_back(std::move(f));
  }
}

}  // namespace base

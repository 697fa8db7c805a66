#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/given.h"
#include "base/jsondec.h"
#include "logger/logger.h"
#include "rest/rest.h"

namespace rest {
namespace {

using Handler = base::Result<std::string> (*)(const std::string& body);

base::Error NotWired(const char* what) {
  return base::Error(std::string(what) + " not available");
}

base::Result<std::string> cmdEdgeInitInfoUpload(const std::string&) {
  const Deps& h = base::Given<Deps>();
  if (!h.edgeInitInfoUpload) return NotWired("edgeInitInfo");
  h.edgeInitInfoUpload();
  return std::string();
}

base::Result<std::string> cmdEdgeDevInfoUpload(const std::string&) {
  const Deps& h = base::Given<Deps>();
  if (!h.edgeDevInfoUpload) return NotWired("edgeDevInfo");
  h.edgeDevInfoUpload();
  return std::string();
}

base::Result<std::string> cmdEdgeResInfoUpload(const std::string&) {
  const Deps& h = base::Given<Deps>();
  if (!h.edgeResInfoUpload) return NotWired("edgeResInfo");
  h.edgeResInfoUpload();
  return std::string();
}

// Parses `body` as a JSON object; the parser's error text otherwise.
base::Result<nlohmann::json> ParseObject(const std::string& body) {
  // The library's exceptions end here, so callers deal only with a Result. Valid JSON of another
  // kind is refused too: "[1]" gives "cannot decode a JSON array into an object".
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return base::Error(e.what());
  }
  if (!j.is_object())
    return base::Error("cannot decode a JSON " + std::string(j.type_name()) + " into an object");
  return j;
}

base::Result<std::string> cmdEdgeUploadInfoUpload(const std::string& body) {
  // Parsing serves only as a check, made before the hook is looked at; the hook receives the
  // original text, not the parsed value.
  auto parsed = ParseObject(body);
  if (!parsed.ok()) return base::Error("invalid json: " + parsed.err.text());
  const Deps& h = base::Given<Deps>();
  if (!h.edgeUploadInfoUpload) return NotWired("edgeUploadInfo");
  if (base::Error err = h.edgeUploadInfoUpload(body))
    return base::Error("invalid json: " + err.text() + ", please check EdgeUploadInfo");
  return std::string();
}

base::Result<std::string> cmdEdgeErrInfoUpload(const std::string& body) {
  auto parsed = ParseObject(body);
  if (!parsed.ok()) return base::Error("invalid json: " + parsed.err.text());
  const auto& obj = parsed.value;
  auto it = obj.find("errmsg");
  if (it == obj.end()) return base::Error("invalid json: no errmsg");
  // A present errmsg that is not a text is refused rather than reported in some other form.
  if (!it->is_string()) return base::Error("invalid json: errmsg is not a string");
  const Deps& h = base::Given<Deps>();
  if (!h.edgeErrInfoUpload) return NotWired("edgeErrInfo");
  h.edgeErrInfoUpload(it->get<std::string>());
  return std::string();
}

base::Result<std::string> cmdCommReq(const std::string& body) {
  // The body goes on unparsed, and both the answer and the error of the hook are returned as they
  // are.
  const Deps& h = base::Given<Deps>();
  if (!h.msgHandle) return NotWired("commReq");
  return h.msgHandle(body);
}

// A decimal integer with an optional sign, nothing else (no spaces, no line breaks), within the
// native int of the target: 32 bits, as on the gateways, whatever the build host.
base::Result<int32_t> ParseDecimal(const std::string& s) {
  // "+7" gives 7; an empty text, "-" and "1 " are syntax errors; "2147483648" is out of range by
  // one.
  std::string quoted = "\"" + s + "\"";
  const base::Error syntax("strconv.Atoi: parsing " + quoted + ": invalid syntax");
  if (s.empty()) return syntax;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return syntax;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return syntax;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN)
    return base::Error("strconv.Atoi: parsing " + quoted + ": value out of range");
  return static_cast<int32_t>(v);
}

base::Result<std::string> cmdGC(const std::string& body) {
  int times = 1;
  if (!body.empty()) {
    auto n = ParseDecimal(body);
    if (!n.ok()) return base::Error("invalid number: " + n.err.text());
    // An empty body means one run, and zero or negative counts are raised to one.
    times = n.value < 1 ? 1 : n.value;
  }
  // A huge count would hold the request for hours; the collector runs at most its cap, and the
  // answer says how many ran.
  const Deps& h = base::Given<Deps>();
  if (h.runGC) times = h.runGC(times);
  return "run gc " + std::to_string(times) + " times";
}

// Built on first use. A new command needs a handler and an entry here; names match exactly,
// including case.
const std::map<std::string, Handler>& CommandTable() {
  static const std::map<std::string, Handler> table = {
      {"edgeInitInfo_upload", cmdEdgeInitInfoUpload},
      {"edgeDevInfo_upload", cmdEdgeDevInfoUpload},
      {"edgeResInfo_upload", cmdEdgeResInfoUpload},
      {"edgeUploadInfo_upload", cmdEdgeUploadInfoUpload},
      {"edgeErrInfo_upload", cmdEdgeErrInfoUpload},
      {"commReq", cmdCommReq},
      {"gc", cmdGC},
  };
  return table;
}

}  // namespace

void Init(Deps deps) {
  // Replaces the whole set of hooks, so it belongs before the first command. An upload or commReq
  // command whose hook is empty answers "not available".
  base::Given<Deps>() = std::move(deps);
}

bool IsQuickCommand(const std::string& command, const std::string& body) {
  if (CommandTable().count(command) == 0) return true;  // "invalid cmd"
  if (command != "commReq") return false;
  // Only a single request naming one of these methods is quick; a batch, or a text too long to
  // look into cheaply, takes the slow lane.
  static const std::set<std::string, std::less<>> quick = {"getStat", "svrConfGet", "schConfGet",
                                                           "enabledConfGet"};
  constexpr size_t kLookLimit = 4096;
  if (body.size() > kLookLimit) return false;
  auto parsed = base::JsonParse(body);
  if (!parsed.ok() || !parsed.value.is_object()) return false;
  const base::Json* op = base::JsonFindKey(parsed.value, "op");
  const base::Json* d = base::JsonFindKey(parsed.value, "d");
  if (op == nullptr || !op->is_number_integer() || op->get<int64_t>() != 2) return false;
  if (d == nullptr || !d->is_object()) return false;
  const base::Json* method = base::JsonFindKey(*d, "method");
  return method != nullptr && method->is_string() && quick.count(method->get<std::string>()) > 0;
}

std::string cmdHandle(const std::string& command, const std::string& body) {
  const auto& table = CommandTable();
  auto it = table.find(command);
  if (it == table.end()) return "invalid cmd\n";
  logger::Warn("[Rest] {} {}", command, body);
  auto r = it->second(body);
  if (!r.ok()) return r.err.text() + "\n";
  if (r.value.empty()) return "";
  // JSON answers are indented for reading. Text that is not JSON, such as "run gc 1 times", fails
  // that step and is sent unchanged.
  auto indented = IndentJson(r.value);
  return (indented.ok() ? indented.value : r.value) + "\n";
}

}  // namespace rest

#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace config {
namespace {

// The YAML tag a plain value resolves to, for the decode error's text.
std::string tagOf(const YAML::Node& n) {
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  // yaml-cpp gives an unquoted value the tag "?", so a quoted "8" skips these guesses and is
  // reported as !!str. Integer comes before float because 8 would pass as both.
  if (n.Tag() == "?") {
    long long i;
    double d;
    bool b;
    if (YAML::convert<long long>::decode(n, i)) return "!!int";
    if (YAML::convert<double>::decode(n, d)) return "!!float";
    if (YAML::convert<bool>::decode(n, b)) return "!!bool";
  }
  return "!!str";
}

// A decode failure that names where the value sits in the file and what it was.
base::Error typeError(const YAML::Node& node, const char* want) {
  // Mark counts lines from 0, hence the + 1.
  std::string text = "yaml: unmarshal errors:\n  line " + std::to_string(node.Mark().line + 1) +
                     ": cannot unmarshal " + tagOf(node);
  if (node.IsScalar()) text += " `" + node.Scalar() + "`";
  return base::Error(text + " into " + want);
}

// Each section is a mapping; any other non-null value cannot fill the record.
bool isAbsent(const YAML::Node& n) {
  // IsDefined has to be asked first: looking up a missing key in a const node gives an invalid
  // node, on which IsNull throws.
  return !n.IsDefined() || n.IsNull();
}

// Leaves out alone when the key is missing or null and when decoding fails, so the value already
// in the record stands. want is only the type name for the error text.
template <class T>
base::Error decodeScalar(const YAML::Node& section, const char* key, const char* want, T& out) {
  const YAML::Node n = section[key];
  if (isAbsent(n)) return {};
  if (!n.IsScalar()) return typeError(n, want);
  T v{};
  if (!YAML::convert<T>::decode(n, v)) return typeError(n, want);
  out = v;
  return {};
}

base::Error decodeList(const YAML::Node& section, const char* key, std::vector<std::string>& out) {
  const YAML::Node n = section[key];
  if (isAbsent(n)) return {};
  if (!n.IsSequence()) return typeError(n, "[]string");
  std::vector<std::string> v;
  for (const auto& item : n) {
    if (isAbsent(item)) {
      // A null item keeps its place as an empty string: [ext4, ~, vfat] gives three entries.
      v.emplace_back();
      continue;
    }
    if (!item.IsScalar()) return typeError(item, "string");
    v.push_back(item.Scalar());
  }
  out = std::move(v);
  return {};
}

// yaml-cpp nodes are references: assigning one node to another rewrites the document, so every
// section gets a fresh const handle.
base::Error section(const YAML::Node& root, const char* key,
                    const std::function<base::Error(const YAML::Node&)>& fill) {
  const YAML::Node s = root[key];
  if (isAbsent(s)) return {};
  if (!s.IsMap()) return typeError(s, "a mapping");
  return fill(s);
}

// Returns from the innermost function or lambda; an error inside a section's lambda leaves through
// section and is returned again by the ES_TRY around that call. The do/while makes the macro one
// statement.
#define ES_TRY(expr)                        \
  do {                                      \
    if (base::Error e_ = (expr)) return e_; \
  } while (0)

base::Error decode(const YAML::Node& root, configStruct& r) {
  if (isAbsent(root)) return {};
  if (!root.IsMap()) return typeError(root, "configStruct");
  ES_TRY(section(root, "wssconn", [&](const YAML::Node& s) {
    ES_TRY(decodeScalar(s, "addr", "string", r.WssConn.Addr));
    ES_TRY(decodeScalar(s, "client_id", "string", r.WssConn.ClientId));
    ES_TRY(decodeScalar(s, "sign_key", "string", r.WssConn.SignKey));
    return decodeScalar(s, "max_message_size", "int", r.WssConn.MaxMessageSize);
  }));
  ES_TRY(section(root, "stor", [&](const YAML::Node& s) {
    ES_TRY(decodeScalar(s, "partition", "string", r.Stor.Partition));
    ES_TRY(decodeList(s, "fstypes", r.Stor.Fstypes));
    ES_TRY(decodeScalar(s, "check_interval", "int64", r.Stor.CheckInterval));
    return decodeScalar(s, "dirname", "string", r.Stor.Dirname);
  }));
  ES_TRY(section(root, "gc", [&](const YAML::Node& s) {
    ES_TRY(decodeScalar(s, "interval", "int", r.GC.Interval));
    return decodeScalar(s, "runcnt", "int", r.GC.RunCnt);
  }));
  ES_TRY(section(root, "restapi", [&](const YAML::Node& s) {
    ES_TRY(decodeScalar(s, "enabled", "bool", r.RestApi.Enabled));
    return decodeScalar(s, "port", "int", r.RestApi.Port);
  }));
  ES_TRY(section(root, "webtorrent", [&](const YAML::Node& s) {
    WebtorrentConfig& w = r.Webtorrent;
    ES_TRY(decodeScalar(s, "conns_per_torrent", "int", w.ConnsPerTorrent));
    ES_TRY(decodeScalar(s, "max_conns", "int", w.MaxConns));
    ES_TRY(decodeScalar(s, "idle_timeout", "int", w.IdleTimeout));
    ES_TRY(decodeScalar(s, "offers_per_second", "int", w.OffersPerSecond));
    ES_TRY(decodeScalar(s, "answers_in_progress", "int", w.AnswersInProgress));
    ES_TRY(decodeScalar(s, "max_message_size", "int", w.MaxMessageSize));
    return decodeScalar(s, "max_candidates", "int", w.MaxCandidates);
  }));
  return section(root, "logger", [&](const YAML::Node& s) {
    ES_TRY(decodeScalar(s, "dir", "string", r.Logger.Dir));
    ES_TRY(decodeScalar(s, "name", "string", r.Logger.Name));
    ES_TRY(decodeScalar(s, "level", "string", r.Logger.Level));
    ES_TRY(decodeScalar(s, "max_size", "int", r.Logger.MaxSize));
    ES_TRY(decodeScalar(s, "max_backups", "int", r.Logger.MaxBackups));
    ES_TRY(decodeScalar(s, "max_age", "int", r.Logger.MaxAge));
    return decodeScalar(s, "stdout_enabled", "bool", r.Logger.StdoutEnabled);
  });
}

base::Error readWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error("open " + path + ": " + std::strerror(errno));
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is built before close, which may overwrite errno.
      base::Error err("read " + path + ": " + std::strerror(errno));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

// One row ties a key to its field through a member pointer, so check and default use the same
// numbers. Each min is above 0, which leaves 0 free to mean unset, and each fallback lies within
// its own range.
struct Bound {
  const char* key;
  int WebtorrentConfig::*field;
  int fallback;
  int min;
  int max;
};

// The ranges keep a gateway's memory in check at the top and the service usable at the bottom:
// an announce carrying an offer needs several KiB, an offer a handful of candidates.
constexpr Bound kWebtorrentBounds[] = {
    {"conns_per_torrent", &WebtorrentConfig::ConnsPerTorrent, 32, 1, 1024},
    {"max_conns", &WebtorrentConfig::MaxConns, 128, 1, 4096},
    {"idle_timeout", &WebtorrentConfig::IdleTimeout, 120, 5, 86400},
    {"offers_per_second", &WebtorrentConfig::OffersPerSecond, 10, 1, 1000},
    {"answers_in_progress", &WebtorrentConfig::AnswersInProgress, 8, 1, 256},
    {"max_message_size", &WebtorrentConfig::MaxMessageSize, 1048576, 16384, 16777216},
    {"max_candidates", &WebtorrentConfig::MaxCandidates, 32, 1, 1024},
};

}  // namespace

WebtorrentConfig withDefaults(WebtorrentConfig c) {
  for (const Bound& b : kWebtorrentBounds) {
    if (c.*b.field == 0) c.*b.field = b.fallback;
  }
  return c;
}

base::Error checkWebtorrent(const WebtorrentConfig& c) {
  for (const Bound& b : kWebtorrentBounds) {
    int v = c.*b.field;
    if (v == 0 || (v >= b.min && v <= b.max)) continue;
    return base::Error("webtorrent." + std::string(b.key) + " " + std::to_string(v) +
                       " is out of range " + std::to_string(b.min) + "-" + std::to_string(b.max) +
                       " (0 or absent: " + std::to_string(b.fallback) + ")");
  }
  // Compared with defaults filled in, since an absent value can clash too: max_conns 16 alone
  // meets the default of 32 per torrent and is refused.
  WebtorrentConfig full = withDefaults(c);
  if (full.ConnsPerTorrent > full.MaxConns) {
    return base::Error("webtorrent.conns_per_torrent " + std::to_string(full.ConnsPerTorrent) +
                       " is more than webtorrent.max_conns " + std::to_string(full.MaxConns));
  }
  return {};
}

// The largest real order (an add or delete of thousands of segments) is well under a MiB; the
// top keeps one message within what a 256 MB gateway can hold beside the store's work.
constexpr int kMinMessageSize = 65536;
constexpr int kMaxMessageSize = 16 * 1024 * 1024;

base::Error checkWssConn(const WssConnConfig& c) {
  const int v = c.MaxMessageSize;
  if (v == 0 || (v >= kMinMessageSize && v <= kMaxMessageSize)) return {};
  return base::Error("wssconn.max_message_size " + std::to_string(v) + " is out of range " +
                     std::to_string(kMinMessageSize) + "-" + std::to_string(kMaxMessageSize) +
                     " (0 or absent: " + std::to_string(WssConnConfig::kDefaultMaxMessageSize) +
                     ")");
}

int maxMessageSize(const WssConnConfig& c) {
  return c.MaxMessageSize == 0 ? WssConnConfig::kDefaultMaxMessageSize : c.MaxMessageSize;
}

base::Error loadConfig(const std::string& path, configStruct& record) {
  std::string text;
  if (base::Error err = readWhole(path, text)) return err;
  try {
    // Decode into a scratch record so that a failed load leaves the caller's record untouched.
    configStruct decoded = record;
    // The scratch record starts as a copy, so keys absent from the file keep what the caller had.
    // YAML::Load throws on malformed text, which the catch turns into an Error.
    if (base::Error err = decode(YAML::Load(text), decoded)) return err;
    record = std::move(decoded);
  } catch (const YAML::Exception& e) {
    return base::Error(e.what());
  }
  return {};
}

}  // namespace config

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
  std::string text = "yaml: unmarshal errors:\n  line " + std::to_string(node.Mark().line + 1) +
                     ": cannot unmarshal " + tagOf(node);
  if (node.IsScalar()) text += " `" + node.Scalar() + "`";
  return base::Error(text + " into " + want);
}

// Each section is a mapping; any other non-null value cannot fill the record.
bool isAbsent(const YAML::Node& n) {
  return !n.IsDefined() || n.IsNull();
}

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
    return decodeScalar(s, "sign_key", "string", r.WssConn.SignKey);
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

}  // namespace

base::Error loadConfig(const std::string& path, configStruct& record) {
  std::string text;
  if (base::Error err = readWhole(path, text)) return err;
  try {
    // Decode into a scratch record so that a failed load leaves the caller's record untouched.
    configStruct decoded = record;
    if (base::Error err = decode(YAML::Load(text), decoded)) return err;
    record = std::move(decoded);
  } catch (const YAML::Exception& e) {
    return base::Error(e.what());
  }
  return {};
}

}  // namespace config

/*
 * Writes whole lines to a file and, when the next one would pass the size limit, renames the file
 * to a stamped backup and starts an empty one. The first write opens the file; each write holds
 * the mutex, and the private helpers rely on that lock for the descriptor and the running size. A
 * descriptor of -1 means not open, also after a failed rotation, so the next write tries to open
 * again. Pruning recognises backups by their names, so the name builder and the stamp parser must
 * agree on the format.
 */
#include "logger/rotating_file.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace logger {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

constexpr size_t kStampLen = 23;  // 2006-01-02T15-04-05.000

std::string sysErr(const char* op, const std::string& path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

struct NameParts {
  std::string dir, prefix, ext;
};

// For ".log" the whole name is the extension, so its backups start with the hyphen.
NameParts splitName(const std::string& path) {
  fs::path p(path);
  std::string name = p.filename().string();
  size_t dot = name.rfind('.');
  NameParts parts;
  parts.dir = p.parent_path().string();
  if (parts.dir.empty()) parts.dir = ".";
  parts.prefix = dot == std::string::npos ? name : name.substr(0, dot);
  parts.ext = dot == std::string::npos ? "" : name.substr(dot);
  return parts;
}

// Reads a local-time stamp back into a time point. The trailing %c catches leftover text: exactly
// seven conversions means that the stamp ended after the milliseconds, while an eighth or a
// missing field rejects the name.
bool parseStamp(std::string_view s, TimePoint* out) {
  if (s.size() != kStampLen) return false;
  std::tm tm{};
  int ms = 0;
  char tail = 0;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &tail) != 7) {
    return false;
  }
  // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11; the -1 makes
  // mktime work out whether daylight saving time applies.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == -1) return false;
  *out = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Like `mkdir -p`, but only directories made here get 0755 (before the umask).
base::Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return base::Error(sysErr("mkdir", dir));
  }
  std::string parent = fs::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (base::Error err = mkdirAll(parent)) return err;
  }
  // EEXIST is accepted because another process may have created the directory since the stat.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Error(sysErr("mkdir", dir));
  return {};
}

}  // namespace

RotatingFile::RotatingFile(Options opts) : opts_(std::move(opts)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

TimePoint RotatingFile::now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

// For "logs/app.log" at 03:19:57.123 on 2026-12-15 the result is
// "logs/app-2026-12-15T03-19-57.123.log". The zero-padded fields keep the stamp at kStampLen
// characters, which prune relies on to recognise it.
std::string RotatingFile::BackupName(const std::string& path, TimePoint when) {
  NameParts parts = splitName(path);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(when));
  return fmt::format("{}/{}-{:%Y-%m-%dT%H-%M-%S}.{:03d}{}", parts.dir, parts.prefix, tm, ms,
                     parts.ext);
}

base::Error RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  const int64_t len = static_cast<int64_t>(line.size());
  // Checked before anything is opened or rotated: such a line would not fit even an empty file.
  if (len > opts_.max_bytes) {
    return base::Error(
        fmt::format("write length {} exceeds maximum file size {}", len, opts_.max_bytes));
  }
  if (fd_ < 0) {
    if (base::Error err = openExistingOrNew(line.size())) return err;
  }
  // A file may be filled exactly: with a limit of 100 and 90 bytes used, a 10-byte line stays and
  // an 11-byte line rotates.
  if (size_ + len > opts_.max_bytes) {
    if (base::Error err = rotate()) return err;
  }
  if (!writeAll(fd_, line)) return base::Error(sysErr("write", opts_.path));
  size_ += len;
  return {};
}

base::Error RotatingFile::openExistingOrNew(size_t write_len) {
  // Applies the limits at the first open too, so backups from an earlier run are trimmed without
  // waiting for a rotation.
  prune();
  struct stat st {};
  if (::stat(opts_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return base::Error("error getting log file info: " + sysErr("stat", opts_.path));
  }
  if (st.st_size + static_cast<int64_t>(write_len) > opts_.max_bytes) return rotate();
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file we cannot append to is set aside like a full one.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

base::Error RotatingFile::openNew() {
  NameParts parts = splitName(opts_.path);
  if (base::Error err = mkdirAll(parts.dir)) {
    return base::Error("can't make directories for new logfile: " + err.text());
  }
  mode_t mode = 0600;
  struct stat st {};
  bool existed = ::stat(opts_.path.c_str(), &st) == 0;
  if (existed) {
    mode = st.st_mode & 07777;
    // Two rotations in the same millisecond must not overwrite the earlier backup.
    TimePoint when = now();
    std::string backup = BackupName(opts_.path, when);
    while (::access(backup.c_str(), F_OK) == 0) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(opts_.path, when);
    }
    if (::rename(opts_.path.c_str(), backup.c_str()) != 0) {
      return base::Error("can't rename log file: " + sysErr("rename", opts_.path));
    }
  }
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Error("can't open new logfile: " + sysErr("open", opts_.path));
  // The mode given to open is cut by the umask, so fchmod sets the old bits again; it follows
  // fchown because a change of owner can clear the set-id bits.
  if (existed) {
    // The replacement keeps the owner and permission bits of the file it replaces.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) { /* only root may give files away */
    }
    ::fchmod(fd, mode);
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Error RotatingFile::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  base::Error err = openNew();
  // Runs after the rename, so that the new backup counts towards the limit.
  prune();
  return err;
}

void RotatingFile::prune() {
  if (opts_.max_backups <= 0 && opts_.max_age_days <= 0) return;
  NameParts parts = splitName(opts_.path);
  const std::string current = fs::path(opts_.path).filename().string();
  const std::string head = parts.prefix + "-";
  struct Backup {
    TimePoint when;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parts.dir, ec)) {
    std::string name = entry.path().filename().string();
    // The length test comes first because the offsets used below are only sure to be in range for
    // a name of exactly this length.
    if (name == current || name.size() != head.size() + kStampLen + parts.ext.size()) continue;
    if (name.compare(0, head.size(), head) != 0) continue;
    if (name.compare(name.size() - parts.ext.size(), parts.ext.size(), parts.ext) != 0) continue;
    TimePoint when;
    if (!parseStamp(std::string_view(name).substr(head.size(), kStampLen), &when)) continue;
    backups.push_back({when, entry.path()});
  }
  // Newest first, so the index tells how many backups rank ahead: with max_backups at 1, index 0
  // stays unless it is too old, and the rest are removed.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.when > b.when; });
  const TimePoint cutoff = now() - std::chrono::hours(24) * opts_.max_age_days;
  for (size_t i = 0; i < backups.size(); ++i) {
    bool surplus = opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups);
    bool stale = opts_.max_age_days > 0 && backups[i].when < cutoff;
    if (surplus || stale) fs::remove(backups[i].path, ec);
  }
}

}  // namespace logger

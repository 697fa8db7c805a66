#include "res/res/fsutil.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace res::fsutil {

std::string SysErr(const std::string& op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return fmt::format("{} {}: {}", op, path, text);
}

namespace {

base::Error SyncFd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return base::Error(SysErr("fsync", path, errno));
  return {};
}

// Gives "/a" for "/a/b", "/" for "/a" and "." for a bare name.
std::string DirOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace

// Staying in the target's directory keeps the rename within one file system. The name is fixed, so
// two writers of the same path must not overlap.
std::string TempName(const std::string& path) {
  return path + ".tmp";
}

base::Error SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Error(SysErr("open", path, errno));
  base::Error e = SyncFd(fd, path);
  ::close(fd);
  return e;
}

// The rename lives in the directory; without syncing that a power cut may undo it.
base::Error RenameDurably(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Error(SysErr("rename", tmp, errno));
  const std::string dir = DirOf(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on an error means that the new file is already in place but may not outlast a power
  // cut.
  if (dfd < 0) return base::Error(SysErr("open", dir, errno));
  base::Error e = SyncFd(dfd, dir);
  ::close(dfd);
  return e;
}

base::Error SyncAndReplace(const std::string& tmp, const std::string& path) {
  if (auto e = SyncFile(tmp)) return e;
  return RenameDurably(tmp, path);
}

base::Error ReplaceFile(const std::string& path, const std::string& data, int mode) {
  const std::string tmp = TempName(path);
  // A left-over temporary file (or anything planted under its name) goes; the new one is made
  // afresh, never through a link.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Error(SysErr("open", tmp, errno));
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Error(SysErr("write", tmp, err));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  base::Error e = SyncFd(fd, tmp);
  ::close(fd);
  if (e) return e;
  return RenameDurably(tmp, path);
}

base::Error MkdirAll(const std::string& dir, int mode) {
  if (dir.empty()) return base::Error("mkdir : no such file or directory");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error(SysErr("mkdir", dir, ENOTDIR));
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto e = MkdirAll(parent, mode)) return e;
  }
  // EEXIST is accepted because another task may have created the directory since the stat above.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return base::Error(SysErr("mkdir", dir, errno));
  }
  return {};
}

base::Error MkdirOwn(const std::string& dir, int mode) {
  if (auto e = MkdirAll(dir, mode)) return e;
  // The store root may be reached through links; what the store writes into may not.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Error(SysErr("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Error(SysErr("mkdir", dir, ENOTDIR));
  return {};
}

bool IsRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace res::fsutil

/*
 * Fills in missing settings on a copy, then installs a writer that sends each log line to a
 * rotating file and, if asked, to standard output as well.
 */
#include "logger/setup.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "logger/logger.h"
#include "logger/rotating_file.h"

namespace logger {
namespace {

void copyToStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Init(const config::LoggerConfig& settings, const std::string& storage_dir) {
  config::LoggerConfig s = settings;
  if (s.Dir.empty()) s.Dir = storage_dir;
  if (s.Name.empty()) s.Name = ".log";
  if (s.Level.empty()) s.Level = "info";
  if (s.MaxSize < 1) s.MaxSize = 10;
  if (s.MaxBackups < 1) s.MaxBackups = 1;
  if (s.MaxAge < 1) s.MaxAge = 30;

  SetLoggerLevel(s.Level);
  auto file = std::make_shared<RotatingFile>(RotatingFile::Options{
      .path = s.Dir + "/" + s.Name,
      .max_bytes = static_cast<int64_t>(s.MaxSize) * kMegabyte,
      .max_backups = s.MaxBackups,
      .max_age_days = s.MaxAge,
      .now = {},
  });
  const bool copy = s.StdoutEnabled;
  // The shared pointer is captured because std::function needs a copyable callable and
  // RotatingFile cannot be copied; it also keeps the file alive while the writer is installed. A
  // line the file refuses is not copied to standard output.
  SetWriter([file, copy](std::string_view line) {
    if (base::Error err = file->Write(line)) return err;
    if (copy) copyToStdout(line);
    return base::Error();
  });
}

}  // namespace logger

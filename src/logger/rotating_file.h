#pragma once
// A log file that is moved aside to a time-stamped backup before it would outgrow its size
// limit, so that a line is never split across two files; old backups are pruned by count and age.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace logger {

class RotatingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    std::string path;
    int64_t max_bytes = 0;
    int max_backups = 0;   // 0: keep every backup
    int max_age_days = 0;  // 0: no age limit
    Clock now;             // empty: the system clock
  };

  explicit RotatingFile(Options opts);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes `line` whole into the current file, rotating first when it would not fit.
  base::Error Write(std::string_view line);

  // The backup name for a rotation at `when`: "<dir>/<name without ext>-<local stamp><ext>".
  static std::string BackupName(const std::string& path,
                                std::chrono::system_clock::time_point when);

 private:
  base::Error openExistingOrNew(size_t write_len);
  base::Error openNew();
  base::Error rotate();
  void prune();
  std::chrono::system_clock::time_point now() const;

  Options opts_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace logger

#pragma once
// Gives the process-wide logger its file, level and standard-output copy (once, at start-up).
#include <string>

#include "config/config.h"

namespace logger {

// Defaults for empty or out-of-range settings: the storage directory, ".log", info, 10 MB,
// one backup, 30 days.
void Init(const config::LoggerConfig& settings, const std::string& storage_dir);

constexpr long long kMegabyte = 1048576;

}  // namespace logger

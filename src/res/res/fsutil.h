#pragma once
// File-system steps of the store that must survive a crash at any moment.
#include <string>

#include "base/error.h"

namespace res::fsutil {

// "op path: reason", the form in which system errors appear inside the store's messages.
std::string SysErr(const std::string& op, const std::string& path, int err);

// Flushes a finished file to the device.
base::Error SyncFile(const std::string& path);
// Puts a finished temporary file in place of `path` in one step and makes the rename durable,
// so a reader finds either the old complete file or the new complete file.
base::Error SyncAndReplace(const std::string& tmp, const std::string& path);
// Writes `data` whole to `path` through a temporary file and SyncAndReplace.
base::Error ReplaceFile(const std::string& path, const std::string& data, int mode);

// mkdir -p with the given permission bits.
base::Error MkdirAll(const std::string& dir, int mode);
// MkdirAll for a directory the store writes into: its last component must be a directory
// itself, not a link to one.
base::Error MkdirOwn(const std::string& dir, int mode);
// A directory that is not a symbolic link.
bool IsRealDir(const std::string& path);
// rm -r, never following a link (a link is removed, not what it names); errors are of no
// interest to the callers.
void RemoveAll(const std::string& path);

// The temporary name used for replacing `path`.
std::string TempName(const std::string& path);

}  // namespace res::fsutil

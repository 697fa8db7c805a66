#pragma once
// Index writes that the add and delete paths need beyond res.h.
#include "base/error.h"
#include "res/res/res.h"

namespace res {

// The largest index and description files read at start-up (and the largest description
// written, so that what is written always loads again).
inline constexpr uint64_t kMaxIndexBytes = 8u << 20;
inline constexpr uint64_t kMaxSindexBytes = 8u << 20;

// Writes the index naming `record` as well, then puts `record` into the catalogue, both under
// the index file lock: a new resource is never visible (reported, served) before the index
// names it, and no concurrent index write can drop it.
base::Error SaveIndexWith(const ResInfo& record);

}  // namespace res

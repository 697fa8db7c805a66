#pragma once
// Index writes that the add and delete paths need beyond res.h.
#include "base/error.h"
#include "res/res/res.h"

namespace res {

// Writes the index naming `record` as well, then puts `record` into the catalogue, both under
// the index file lock: a new resource is never visible (reported, served) before the index
// names it, and no concurrent index write can drop it.
base::Error SaveIndexWith(const ResInfo& record);

}  // namespace res

#pragma once
// The store the store-reading fuzz targets serve from.
#include <cstdlib>
#include <filesystem>

#include "webtorrent/temp_store.h"

namespace fuzz {

// A store root in a temporary directory that is removed when the process ends; the store lives
// as long as the process, as the node's does.
inline testing_peer::TempStore& ProcessStore() {
  static testing_peer::TempStore* store = [] {
    auto* s = new testing_peer::TempStore();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ProcessStore().root(), ec);
    });
    return s;
  }();
  return *store;
}

}  // namespace fuzz

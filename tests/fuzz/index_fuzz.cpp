// The store's `.index` file as start-up loads it, on a store root in a temporary directory
// that holds one well-formed resource the index may name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_store.h"
#include "fuzz/fuzz_support.h"
#include "res/res/res.h"

namespace {

void ClearCatalogue() {
  std::vector<std::string> rids;
  res::Catalogue().Range([&](const res::ResInfo& r) { rids.push_back(r.Rid); });
  for (const auto& rid : rids) res::Catalogue().Del(rid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing_peer::TempStore* store = [] {
    fuzz::QuietLogger();
    auto* s = &fuzz::ProcessStore();
    auto r = s->Add("http://content.example/v/index.m3u8", "video", {1, 2}, {10, 20});
    if (res::SaveSindex(r)) std::abort();
    return s;
  }();
  ClearCatalogue();
  fuzz::WriteFile(store->root() + "/.index", data, size);
  (void)res::LoadIndex();
  res::Load();
  for (const auto& r : res::GetRess(false)) {
    // Only records whose rid matches their URL may enter the catalogue.
    if (res::GetInfoHash(r.Url).second != r.Rid) fuzz::Fail("record under a foreign rid", r.Rid);
  }
  ClearCatalogue();
  return 0;
}

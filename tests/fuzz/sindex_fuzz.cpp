// A resource's `.sindex` description file. The first input byte picks what the rest is: the
// decrypted contents (encrypted here with the resource's key, as the store writes them), or the
// raw file bytes (cipher text the store must refuse cleanly when it is damaged).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "res/res/res.h"
#include "res/rw/rw.h"

namespace {

constexpr const char* kUrl = "http://content.example/v/index.m3u8";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string rid = [] {
    fuzz::QuietLogger();
    res::SetStoreRoot(fuzz::ProcessTempDir());
    std::string r = res::GetInfoHash(kUrl).second;
    std::filesystem::create_directories(fuzz::ProcessTempDir() + "/" + r);
    return r;
  }();
  if (size == 0) return 0;
  const std::string path = res::StoreRoot() + "/" + rid + "/.sindex";
  const bool plain = (data[0] & 1) == 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  if (plain) {
    auto key = res::SindexKey(rid);
    if (!rw::WriteToFile(rw::MemoryReader(body), key, path).ok()) std::abort();
  } else {
    fuzz::WriteFile(path, body.data(), body.size());
  }

  auto loaded = res::LoadSindex(rid);
  if (!loaded.ok()) return 0;
  (void)base::JsonEncode(res::ToJson(loaded.value));
  // What loads can be saved and reloads the same: rewriting a description loses nothing.
  if (loaded.value.Rid != rid) return 0;
  if (auto err = res::SaveSindex(loaded.value))
    fuzz::Fail("loaded record does not save", err.text());
  auto again = res::LoadSindex(rid);
  if (!again.ok() ||
      base::JsonEncode(res::ToJson(again.value)) != base::JsonEncode(res::ToJson(loaded.value)))
    fuzz::Fail("saved record reloads differently", again.ok() ? "" : again.err.text());
  return 0;
}

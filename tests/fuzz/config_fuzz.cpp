// The YAML configuration file, read the way start-up reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ProcessTempDir() + "/config.yml";
  fuzz::WriteFile(path, data, size);
  config::configStruct record;
  (void)config::loadConfig(path, record);
  return 0;
}

// A volume record in its JSON form: an accepted record writes a text that reads back the same.
#include "fuzz/fuzz_check.h"
#include "pkg/filesystem/volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto volume = filesystem::Volume::FromJSON(FuzzText(data, size));
  if (!volume.ok()) return 0;
  const std::string written = volume->ToJSON();
  auto again = filesystem::Volume::FromJSON(written);
  FUZZ_CHECK(again.ok() && *again == *volume, written);
  return 0;
}

// The kernel's mount table as volume discovery reads it, and the identifier readers that turn a
// file system's serial or the btrfs program's output into a volume identifier.
#include "fuzz/fuzz_check.h"
#include "pkg/filesystem/volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = FuzzText(data, size);
  for (const filesystem::mountInfoEntry& e : filesystem::parseMountInfoData(text)) {
    (void)filesystem::isReadOnly(e.Options);
  }
  (void)filesystem::parseMountInfoLine(text);
  (void)filesystem::vfatSerialToVolumeUUID(text);
  (void)filesystem::zfsGuidToVolumeUUID(text);
  (void)filesystem::parseBtrfsSubvolumeUUID(text);
  return 0;
}

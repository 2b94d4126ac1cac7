/*
 * Provides no storage side: the factory ignores both arguments and returns nullptr.
 */
#include "testing/backupservice/storage_side.h"

namespace testing_backupservice {

std::unique_ptr<StorageSide> MakeStorageSide(FakeBackupService&, const std::filesystem::path&) {
  return nullptr;
}

}  // namespace testing_backupservice

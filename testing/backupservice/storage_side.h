// The storage side of the backupservice program: whatever serves the storage listener.
#ifndef ORVEL_TESTING_BACKUPSERVICE_STORAGE_SIDE_H_
#define ORVEL_TESTING_BACKUPSERVICE_STORAGE_SIDE_H_

#include <filesystem>
#include <memory>

#include "testing/backupservice/fake_backup_service.h"

namespace testing_backupservice {

// Owns the storage side's services and their data for as long as the program serves.
class StorageSide {
 public:
  virtual ~StorageSide() = default;
};

// Makes the storage side for `service`, keeping its data under `data_dir`, and adds its services
// with service.AddStorageService (the program calls this before Start). nullptr: the storage
// listener serves authorization only.
std::unique_ptr<StorageSide> MakeStorageSide(FakeBackupService& service,
                                             const std::filesystem::path& data_dir);

}  // namespace testing_backupservice

#endif  // ORVEL_TESTING_BACKUPSERVICE_STORAGE_SIDE_H_

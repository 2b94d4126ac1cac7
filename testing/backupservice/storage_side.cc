#include "testing/backupservice/storage_side.h"

#include <cstdio>

#include "testing/backupservice/storage_service.h"

namespace testing_backupservice {
namespace {

class ImageStorageSide final : public StorageSide {
 public:
  explicit ImageStorageSide(std::unique_ptr<StorageService> storage)
      : storage_(std::move(storage)) {}

 private:
  std::unique_ptr<StorageService> storage_;
};

}  // namespace

std::unique_ptr<StorageSide> MakeStorageSide(FakeBackupService& service,
                                             const std::filesystem::path& data_dir) {
  auto storage = StorageService::Create({
      .data_dir = (data_dir / "storage").string(),
      .tokens = &service.storage_tokens(),
      .faults = &service.faults(),
  });
  if (!storage.ok()) {
    std::fprintf(stderr, "backupservice: storage side not started: %s\n",
                 storage.status().message().c_str());
    return nullptr;
  }
  service.AddStorageService(storage->get());
  return std::make_unique<ImageStorageSide>(std::move(*storage));
}

}  // namespace testing_backupservice

// Helpers for tests of the storage side: a started service with a plain generated client, and
// a builder of backup contents with the manifest they must produce.
#ifndef ORVEL_TESTING_BACKUPSERVICE_STORAGE_TEST_UTIL_H_
#define ORVEL_TESTING_BACKUPSERVICE_STORAGE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/datatransport/datatransport.grpc.pb.h"
#include "pkg/datatransport/packing.h"
#include "testing/backupservice/backup_service.h"
#include "testing/backupservice/image_store.h"
#include "testing/backupservice/storage_service.h"
#include "testing/backupservice/storage_token.h"
#include "testing/util/temp_dir.h"

namespace testing_backupservice {

namespace dt = datatransport;

inline constexpr char kAsset[] = "asset-1";
inline constexpr char kKey[] = "data-key";
inline constexpr char kGuid[] = "vol-1";
inline constexpr char kMount[] = "/mnt/vol";

// `size` bytes that differ with `seed`.
std::string Bytes(size_t size, uint32_t seed);

// An entry of a backup together with its whole data (regular files).
struct TestEntry {
  dt::File file;
  std::string data;
};
// A File as a backup sends it: `rel` is "." or "a/b".
dt::File MakeFile(const std::string& rel, dt::FileType type, uint64_t size, uint32_t mode = 0644,
                  int64_t mtime = 1700000000123456789);
// The manifest entry the image must hold for `e`.
ManifestEntry ExpectedEntry(const std::string& rel, const TestEntry& e);

// A storage service on a test backup service, with a generated client.
class StorageFixture : public ::testing::Test {
 protected:
  ~StorageFixture() override;
  // Starts the service (sink mode on request). Tests call it first.
  void StartStorage(bool sink = false);

  // A call context carrying a fresh token for `backup` (of `asset`).
  std::unique_ptr<grpc::ClientContext> Ctx(const std::string& backup,
                                           const std::string& asset = kAsset,
                                           base::Duration lifetime = std::chrono::hours(1));

  base::Result<dt::CreateBackupReply> CreateBackup(
      const std::string& backup, const std::map<std::string, std::string>& stamps);
  grpc::Status Stamp(const std::string& backup, const std::string& guid, const std::string& stamp);
  grpc::Status Finalize(const std::string& backup);
  // Sends the requests on one stream, then closes it. `*replies` counts the replies received.
  grpc::Status SendAll(const std::string& backup, const std::vector<dt::SendFilesRequest>& reqs,
                       int* replies = nullptr);
  // Packs entries (headers, then the blocks at `offsets` or every block when none are given).
  struct Item {
    dt::File file;
    std::string data;
    std::vector<uint64_t> offsets;
    bool all_blocks = true;
  };
  std::vector<dt::SendFilesRequest> Pack(const std::string& backup, const std::string& guid,
                                         const std::vector<Item>& items);
  // A whole backup of one volume: create, stamp, send, finalise.
  void RunBackup(const std::string& backup, const std::string& stamp_sent,
                 const std::string& new_stamp, const std::vector<Item>& items,
                 dt::BackupType want_type);

  // The asset the helpers above act for.
  std::string asset_ = kAsset;
  testing_util::TempDir dir_;
  StorageTokenIssuer tokens_;
  std::unique_ptr<StorageService> storage_;
  TestBackupService svc_;  // after storage_: it stops serving before storage_ goes
  std::unique_ptr<dt::DataStorage::Stub> stub_;
};

}  // namespace testing_backupservice

#endif  // ORVEL_TESTING_BACKUPSERVICE_STORAGE_TEST_UTIL_H_

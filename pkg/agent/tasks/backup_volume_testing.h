// Test fixture for whole backups of a real loop-mounted volume (root only) against the test backup
// service: the volume, the host paths that show only it, approvals from the commander, and the
// checks that the storage's image equals the volume and that the volume's tracking index is sound.
#ifndef ORVEL_PKG_AGENT_TASKS_BACKUP_VOLUME_TESTING_H_
#define ORVEL_PKG_AGENT_TASKS_BACKUP_VOLUME_TESTING_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/backup.h"
#include "pkg/agent/tasks/backup_approval.h"
#include "pkg/agent/tasks/backup_service_testing.h"
#include "pkg/agent/tasks/pipeline_testing.h"
#include "pkg/tree/index.h"
#include "testing/volumes/volumes.h"

namespace agent::tasks::testing {

using testing_volumes::IntegrityCheck;
using testing_volumes::ManifestDifference;

class BackupVolumeTest : public BackupServiceTest {
 protected:
  // The size of the test volume in MiB.
  explicit BackupVolumeTest(int volumeMegabytes = 64) : volume_megabytes_(volumeMegabytes) {}

  void SetUp() override {
    BackupServiceTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string missing = testing_volumes::MissingFacility("ext4");
    if (!missing.empty()) GTEST_SKIP() << missing;
    auto vol = testing_volumes::TestVolume::Create(dir_.Path("vol"), "ext4", volume_megabytes_);
    ASSERT_TRUE(vol.ok()) << vol.status().message();
    vol_ = std::move(*vol);
    host_.volumes = vol_->host();
    host_.snapshots.host = vol_->host();
    // No driver unless a test installs the stand-in.
    host_.snapshots.driver.controlDevice = dir_.Path("no-driver");
    auto found = filesystem::GetVolumes(vol_->host());
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    guid_ = (*found)[0].GUID;
  }
  void TearDown() override {
    BackupServiceTest::TearDown();
    vol_.reset();
  }

  // A new backup (or the resumption of `resume`) approved by the commander, for our volume only.
  BackupRequest Approve(const std::string& resume = "") {
    controlrpc::BackupPolicy policy;
    policy.add_inclusions(vol_->mountpoint());
    auto approval =
        RegisterBackup(base::Context(),
                       {.CommanderHost = Address(testing_backupservice::Side::kCommander),
                        .BackupID = resume,
                        .Policy = policy},
                       *factory_);
    EXPECT_TRUE(approval.ok()) << approval.status().message();
    if (!approval.ok()) return {};
    return {.CommanderHost = Address(testing_backupservice::Side::kCommander),
            .StorageHost = approval->StorageHost,
            .AccessToken = approval->AccessToken,
            .AgentID = asset_id_,
            .BackupID = approval->BackupID,
            .EncryptionKey = svc_.EncryptionKey(asset_id_).value_or("key"),
            .Policy = policy};
  }

  base::Status Run(const BackupRequest& req, const base::Context& ctx = base::Context()) {
    return Backup(ctx, req, notifier_, history_, *factory_, host_);
  }

  // The storage whose image the checks read: the fixture's own unless a test serves another.
  StorageService& Storage() { return active_storage_ != nullptr ? *active_storage_ : *storage_; }

  // The image of `guid` in `backup` equals the volume's content (or `want`). With `folderTimes`
  // false the times of folders are not compared: a folder whose times changed while its content
  // did not (an entry made and removed again between two backups) is not described again, so an
  // incremental image keeps its earlier times. A failure names each differing path with both
  // entries.
  void ExpectImageEqualsSource(
      const std::string& backup, const std::string& guid,
      std::optional<std::vector<testing_backupservice::ManifestEntry>> want = {},
      bool folderTimes = true) {
    auto image = Storage().store().ExportManifest(backup, guid);
    ASSERT_TRUE(image.ok()) << image.status().message();
    testing_volumes::SortByPath(*image);
    if (!want) {
      auto source = testing_volumes::ManifestOf(vol_->mountpoint());
      ASSERT_TRUE(source.ok()) << source.status().message();
      want = std::move(*source);
    }
    if (!folderTimes) {
      for (auto* m : {&*image, &*want}) {
        for (testing_backupservice::ManifestEntry& e : *m) {
          if (e.type == datatransport::DIRECTORY) e.mtime = e.atime = 0;
        }
      }
    }
    EXPECT_TRUE(*image == *want) << "image of backup " << backup << " differs from the source:\n"
                                 << ManifestDifference(*image, *want);
  }

  // The volume's tracking index passes SQLite's integrity check (needs the sqlite3 shell).
  void ExpectSoundIndex() {
    const std::string path = tree::GetTrackingIndexPath(vol_->mountpoint());
    EXPECT_EQ(IntegrityCheck(path), "ok") << "integrity check of " << path;
  }
  static bool HaveSqliteShell() { return std::system("sqlite3 -version >/dev/null 2>&1") == 0; }

  std::vector<controlrpc::FinalizeBackupRequest> CommanderFinalizes() {
    return svc_.server().Requests<controlrpc::FinalizeBackupRequest>(
        testing_backupservice::kFinalizeBackupMethod);
  }

  std::unique_ptr<tree::VolumeTreeIndex> OpenIndex() {
    auto index = tree::CreateSQLiteVolumeTreeIndex(vol_->mountpoint(), false);
    EXPECT_TRUE(index.ok()) << index.status().message();
    return index.ok() ? std::move(*index) : nullptr;
  }

  const int volume_megabytes_;
  std::unique_ptr<testing_volumes::TestVolume> vol_;
  BackupHost host_;
  std::string guid_;
  status::ImplStatusNotifier notifier_;
  CountingHistory history_;
  StorageService* active_storage_ = nullptr;
};

}  // namespace agent::tasks::testing

#endif  // ORVEL_PKG_AGENT_TASKS_BACKUP_VOLUME_TESTING_H_

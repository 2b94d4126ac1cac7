// The stored side of the test backup service's storage: backups, their volumes and stamps, the
// error reports, and one image per backup and volume (every entry with its metadata and data).
//
// Everything lives in the service's data folder, so a restore later in the test, or another run
// of the program on the same folder, sees what earlier runs stored:
//   catalogue.sqlite   backups, volumes, stamps, errors, images, entries and block references
//   blocks/xx/<sha256> block data, one file per distinct block (named by its content)
// The store survives a crash of the process that uses it (what it acknowledged stays exact), but
// it does not sync to the disk: a crash of the machine may lose recent writes.
//   telemetry/<id>.zip telemetry bundles (written by the storage service)
//
// An image is built while a backup runs: when a volume is stamped its working image starts
// empty (FULL) or as a copy of the volume's latest finalised image of the same asset, and every
// SendFilesRequest is applied to it as it arrives; finalising the backup makes its working images
// final. Applying a request twice in the same order leaves the image as applying it once.
//
// Entries are keyed by an order key under which plain byte order is post-order (children before
// their folder, siblings by name), so a download walks an image with simple range queries.
//
// Thread-safe: the catalogue serialises its writes.
#ifndef ORVEL_TESTING_BACKUPSERVICE_IMAGE_STORE_H_
#define ORVEL_TESTING_BACKUPSERVICE_IMAGE_STORE_H_

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/base/time.h"
#include "pkg/datatransport/datatransport.pb.h"
#include "pkg/sinkkit/sqlite.h"

namespace testing_backupservice {

inline constexpr uint64_t kImageBlockSize = 262144;

// A request was applied to a volume whose image is already final.
inline constexpr base::Kind kErrImageFinal{"the image is final"};

// The path of an entry relative to its volume as a backup names it (folder `dir` and `name`):
// "." for the volume's root, "a/b" for b in folder a. Error kInvalidArgument for a name that is
// empty or holds "/", "." outside the root, "..", or a folder that is absolute or has "." or ".."
// components.
base::Result<std::string> RelativeEntryPath(std::string_view dir, std::string_view name);

// The order key of a relative entry path (see the top of this file).
std::string OrderKey(std::string_view relative_path);

// One entry of an exported image.
struct ManifestEntry {
  std::string path;  // relative to the volume: "." for the root, "a/b" below it
  datatransport::FileType type = datatransport::REGULAR;
  uint64_t size = 0;
  std::string md5;       // of the stored data, regular files only (hex); empty otherwise
  bool complete = true;  // the stored data covers the whole size
  uint32_t mode = 0;     // the portable mode word
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t ctime = 0;  // nanoseconds since the epoch
  int64_t mtime = 0;
  int64_t atime = 0;
  std::map<std::string, std::string> xattrs;
  std::string acl;
  std::string link;

  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};
std::ostream& operator<<(std::ostream& os, const ManifestEntry& e);
// The manifest as JSON (an array of objects; binary values in hexadecimal).
nlohmann::json ManifestToJson(const std::vector<ManifestEntry>& manifest);
// The MD5 of `data` as hex, as ManifestEntry::md5 holds it.
std::string Md5HexOf(std::string_view data);

struct StoredBackup {
  std::string backup_uuid;
  std::string asset_uuid;
  std::string key;
  base::Time start;
  bool finalized = false;
};

struct StoredVolume {
  std::string guid;
  std::string fstype;
  std::string mountpoint;
  uint64_t size = 0;
  datatransport::BackupType type = datatransport::IGNORE;  // the latest decision
  std::optional<std::string> pending_stamp;                // the stamp UpdateVolumeHash recorded
};

// A finalised image, as a download reads it.
struct StoredImage {
  int64_t id = 0;
  std::string backup_uuid;
  std::string guid;
  std::string mountpoint;
};

// An entry of an image: its order key, relative path and record (`path` and `name` as sent).
struct StoredEntry {
  std::string key;
  std::string relative_path;
  datatransport::File file;
};

struct StoredBlock {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string md5;  // 16 bytes, or empty when the store did not record it
  std::string ref;  // the block file's name
};

class ImageStore {
 public:
  // Opens (creating) the store in `data_dir`. With `keep_data` false (the benchmark sink) no
  // image is built: backups, volumes, stamps and errors are still kept.
  static base::Result<std::unique_ptr<ImageStore>> Open(const std::string& data_dir,
                                                        bool keep_data = true);
  ~ImageStore();

  const std::string& data_dir() const { return dir_; }

  // Backups and volumes.
  base::Result<std::optional<StoredBackup>> FindBackup(std::string_view backup_uuid);
  // Records the backup when it is new (an existing one keeps its fields).
  base::Status AddBackup(const StoredBackup& backup);
  // The start of the latest finalised backup of the asset other than `except_backup`.
  base::Result<std::optional<base::Time>> PreviousStart(std::string_view asset_uuid,
                                                        std::string_view except_backup);
  // The stamp this store last accepted for the volume as seen from `backup_uuid` of
  // `asset_uuid`: the stamp the backup itself recorded for it, else the stamp recorded by the
  // asset's latest finalised backup of the volume. Another asset's backups of the same volume
  // count for nothing.
  base::Result<std::optional<std::string>> AcceptedStamp(std::string_view asset_uuid,
                                                         std::string_view backup_uuid,
                                                         std::string_view guid);
  // Records the volume's description and the type decided for it; a FULL decision empties the
  // working image at the next stamp.
  base::Status DecideVolume(std::string_view backup_uuid, const StoredVolume& volume);
  base::Result<std::optional<StoredVolume>> FindVolume(std::string_view backup_uuid,
                                                       std::string_view guid);
  base::Result<std::vector<StoredVolume>> Volumes(std::string_view backup_uuid);
  // Records the pending stamp and sets up the working image (see the top of this file).
  base::Status StampVolume(std::string_view backup_uuid, std::string_view guid,
                           std::string_view stamp);
  // Applies a request that has been checked already (the volume is stamped). Error
  // kErrImageFinal when the backup was finalised in the meantime.
  base::Status ApplyRequest(const datatransport::SendFilesRequest& request);
  // Makes the backup's working images final and their stamps accepted. A volume of the backup
  // without a working image gets a copy of its previous image. Finalising again changes nothing.
  base::Status Finalize(std::string_view backup_uuid);

  // Error reports of a volume of a backup, in order.
  base::Status AddErrors(std::string_view backup_uuid, std::string_view guid,
                         const std::vector<datatransport::Error>& errors, bool discard);
  base::Result<std::vector<datatransport::Error>> Errors(std::string_view backup_uuid,
                                                         std::string_view guid);

  // The final image of a volume of a backup, if there is one.
  base::Result<std::optional<StoredImage>> FinalImage(std::string_view backup_uuid,
                                                      std::string_view guid);
  // The final images of a backup, by mount point.
  base::Result<std::vector<StoredImage>> FinalImages(std::string_view backup_uuid);
  // Finalised backups of the asset started within [first, last] (an absent end is open), oldest
  // first.
  base::Result<std::vector<StoredBackup>> BackupsInRange(std::string_view asset_uuid,
                                                         std::optional<base::Time> first,
                                                         std::optional<base::Time> last);
  // Up to `limit` entries of an image whose order key comes after `after`, in order.
  base::Result<std::vector<StoredEntry>> Entries(int64_t image_id, std::string_view after,
                                                 int limit);
  // The stored blocks of an entry, by offset.
  base::Result<std::vector<StoredBlock>> Blocks(int64_t image_id, std::string_view key);
  base::Result<std::string> ReadBlock(const StoredBlock& block);
  // ReadBlock of each block, several side by side.
  base::Result<std::vector<std::string>> ReadBlocks(const std::vector<const StoredBlock*>& blocks);

  // The image of a volume of a backup as a manifest, by path.
  base::Result<std::vector<ManifestEntry>> ExportManifest(std::string_view backup_uuid,
                                                          std::string_view guid);

 private:
  class BlockWriters;
  // How many threads hash and write the blocks of one request.
  static constexpr size_t kBlockWriters = 8;

  ImageStore(std::string dir, bool keep_data, std::unique_ptr<sinkkit::SQLDatabase> db);
  base::Result<std::string> WriteBlock(std::string_view data);
  // Stores the data blocks of `request`; `refs` gets each block's file name, in order.
  base::Status WriteBlocks(const datatransport::SendFilesRequest& request,
                           std::vector<std::string>& refs);

  const std::string dir_;
  const bool keep_data_;
  std::unique_ptr<sinkkit::SQLDatabase> db_;
  std::atomic<uint64_t> tmp_seq_{0};  // names the temporary files of blocks being written
  std::unique_ptr<BlockWriters> writers_;
};

}  // namespace testing_backupservice

#endif  // ORVEL_TESTING_BACKUPSERVICE_IMAGE_STORE_H_

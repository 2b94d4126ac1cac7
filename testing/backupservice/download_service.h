// The restore side of the test storage: DownloadFiles over the finalised images of an ImageStore.
//
// The first message must carry the file selection. Its asset, backup and key must be those of
// the stored backup (and the backup the storage token names); with a first or last backup time
// that is not the zero time, the finalised backups of the asset started within that range are
// served one after another, else the selection's backup. An entry is selected when its absolute
// backed-up path (the volume's mount point joined with its path) is an include or lies below
// one (every entry when there are no includes) and is neither an exclude nor below one.
//
// The service sends a StatsReply (non-folder entries and the size of all selected entries),
// then the entries in post-order as FileReply batches with absolute `path`s. After each batch it
// reads the FileRequest (unless skip_requesting: then all data of the batch's requested entries
// comes unasked), sends DataReply messages of at most 2 MiB of data for entries asked with
// block=false, and for entries asked with block=true one BlockReply (the MD5 of every stored
// 256 KiB block), reads the BlockRequest and sends the data of the blocks it names. All replies
// of a batch come before the next FileReply; the stream ends OK after the last batch.
//
// A selection with last_file skips the entries before that path (in traversal order) and starts
// its data at the offset rounded down to 256 KiB; a path that is not found starts at the
// beginning.
#ifndef ORVEL_TESTING_BACKUPSERVICE_DOWNLOAD_SERVICE_H_
#define ORVEL_TESTING_BACKUPSERVICE_DOWNLOAD_SERVICE_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/datatransport/datatransport.grpc.pb.h"
#include "testing/backupservice/image_store.h"
#include "testing/backupservice/storage_token.h"

namespace testing_backupservice {

// Entries and blocks that a hostile storage might send. Entry kinds are added after the real
// entries of the first batch; block kinds add one DataReply with `hostile_blocks` copies of one
// block after the data of the first batch that has a requested entry with data (the "target"
// below).
enum class HostileEntry {
  kNone,
  kDotDotPath,        // regular file "dotdot-file" in folder "../../etc" (relative, with "..")
  kSlashInName,       // regular file named "evil/name" in the base folder
  kOutsideSelection,  // regular file "outside-file" in "/outside-selection"
  kFileBelowSymlink,  // symlink "hostile-link" (to hostile_link_target) in the base folder,
                      // then regular file "below-link" in <base>/hostile-link
  kBlockIndexOutsideBatch,  // block {syn = batch size, offset 0, data "x"}
  kBlockOffsetPastSize,     // block {syn = target, offset = first 256 KiB step past its size}
  kDataTooLong,             // block {syn = target, offset 0, 262145 bytes of 'x'}
  kBlockOffsetOffGrid,      // block {syn = target, offset 4096, data "x"}
};
// The data of the hostile regular files, served when asked.
inline constexpr char kHostileData[] = "hostile data\n";

struct DownloadKnobs {
  int batch_size = 100;
  // After this many DataReply messages the stream ends with `break_status` (-1: never).
  int break_after_data_replies = -1;
  grpc::Status break_status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream broken by test");
  // After this many replies of any kind nothing more is sent until the call ends (-1: never).
  int stall_after_replies = -1;
  HostileEntry hostile = HostileEntry::kNone;
  std::string hostile_link_target = "/tmp";
  int hostile_blocks = 1;  // copies of a hostile block kind's block, in one DataReply
  // Absolute backed-up path -> bytes of its data that are served (as if the rest were lost).
  std::map<std::string, uint64_t> partial_data;
};

// What one DownloadFiles stream received and sent.
struct DownloadRecord {
  datatransport::DownloadFilesRequest selection;
  std::vector<datatransport::DownloadFilesRequest> requests;  // file and block requests, in order
  std::vector<datatransport::DownloadFilesReply::FileReply> file_replies;
  int data_replies = 0;
  uint64_t data_bytes = 0;  // block data sent in DataReply messages
};

struct DownloadEnv {
  ImageStore* store = nullptr;
  StorageTokenClaims claims;
  DownloadKnobs knobs;
  // Applies a change to this stream's record (the service keeps the records).
  std::function<void(const std::function<void(DownloadRecord&)>&)> record;
};

grpc::Status ServeDownload(grpc::ServerContext* context,
                           grpc::ServerReaderWriter<datatransport::DownloadFilesReply,
                                                    datatransport::DownloadFilesRequest>* stream,
                           const DownloadEnv& env);

}  // namespace testing_backupservice

#endif  // ORVEL_TESTING_BACKUPSERVICE_DOWNLOAD_SERVICE_H_

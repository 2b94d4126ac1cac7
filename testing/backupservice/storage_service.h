// The storage side of the test backup service: datatransport.DataStorage over an ImageStore.
//
//   StorageService::Options opts{.data_dir = dir, .tokens = &issuer, .faults = &svc.faults()};
//   ASSIGN_OR_RETURN(auto storage, StorageService::Create(opts));
//   svc.AddService(storage.get());   // the owner wires it to a listener; it never does itself
//
// Every call needs a "storage-token" that the issuer verifies (signature and expiry); its asset
// and backup must be those of the request. Refusals: UNAUTHENTICATED (16) for a missing, invalid
// or expired token; PERMISSION_DENIED for a token, asset or key that belongs elsewhere;
// NOT_FOUND for an unknown backup; 1007 for a backup that is already finalised (CreateBackup,
// SendFiles, SendBackupErrors, UpdateVolumeHash); 1008 for a volume the backup does not list;
// INVALID_ARGUMENT for a request that breaks the bundle rules (the stream then ends: nothing of
// that request is stored).
//
// CreateBackup decides per volume: FULL when the stamp differs from the last one this service
// accepted for the volume (the one the backup itself recorded, else the one of the asset's
// latest finalised backup of the volume), INCREMENTAL when equal; knobs force types or change
// the map. Another asset's backups of the same volume are not this asset's previous backups.
// SendFiles answers every request with one reply, in order, once the request is stored.
// In sink mode requests are checked, counted and acknowledged, and no image is kept.
//
// Faults given to `faults` for a method's full path come before anything else of the method.
// The knobs can be changed at any time; a stream reads them when it starts. Thread-safe.
// The server must be shut down before this object goes: waits inside a call (held replies,
// stalls) end when the call is cancelled.
#ifndef ORVEL_TESTING_BACKUPSERVICE_STORAGE_SERVICE_H_
#define ORVEL_TESTING_BACKUPSERVICE_STORAGE_SERVICE_H_

#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/base/time.h"
#include "pkg/datatransport/datatransport.grpc.pb.h"
#include "testing/backupservice/backup_service.h"
#include "testing/backupservice/download_service.h"
#include "testing/backupservice/image_store.h"
#include "testing/backupservice/storage_token.h"

namespace testing_backupservice {

// How a SendFiles stream is broken on purpose.
struct SendFilesFault {
  enum class Kind {
    kStatus,  // end the stream with `status`
    kDrop,    // cancel the call, as a dropped connection would
    kEndOk,   // end the stream with OK while the client is still sending
  };
  Kind kind = Kind::kStatus;
  int after_replies = 0;  // the fault strikes instead of reply number after_replies + 1
  // When set, the fault also waits until this holds (asked every 10 ms; the reply it replaces
  // and the ones after it wait too), so that a test can let it strike only once the client has
  // done something with the replies before it. A call cancelled meanwhile ends as cancelled.
  std::function<bool()> when;
  grpc::Status status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream broken by test");
  int streams = 1;  // how many streams it strikes (-1: every one)
};

struct StorageKnobs {
  // The next calls (of any method) fail with UNAUTHENTICATED.
  int reject_tokens = 0;

  // CreateBackup.
  std::map<std::string, datatransport::BackupType> forced_types;  // by guid; "*" for every one
  enum class TypeMap { kNormal, kAbsent, kEmpty };
  TypeMap type_map = TypeMap::kNormal;
  std::optional<base::Time> previous_start_time;  // instead of the previous backup's start

  // SendFiles.
  base::Duration reply_delay{0};
  bool withhold_replies = false;  // store requests, never reply
  // Before the first reply, read until this many requests arrived (or the client stopped
  // sending); SendFilesStats::requests_before_first_reply tells how many came.
  int hold_first_reply_until = 0;
  std::optional<SendFilesFault> send_files_fault;
  // Every request for this volume (by guid) ends its stream with `refuse_status`, before any of
  // it is stored: a storage that refuses the volume's bundles whenever they come.
  std::string refuse_volume;
  grpc::Status refuse_status = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "refused by test");

  // DownloadFiles.
  DownloadKnobs download;
};

struct SendFilesStats {
  int streams = 0;
  int requests = 0;  // received, refused ones included
  int replies = 0;
  int ended = 0;                         // streams whose call returned
  uint64_t data_bytes = 0;               // block data of accepted requests
  uint64_t request_bytes = 0;            // encoded size of accepted requests
  int requests_before_first_reply = -1;  // of the latest stream that replied
};

struct TelemetryRecord {
  std::string asset_id;
  std::string bundle_id;
  std::string bundle_key;
  std::string path;  // the stored zip
  uint64_t size = 0;
  std::vector<uint64_t> pieces;  // sizes, in order
};

class StorageService final : public datatransport::DataStorage::Service {
 public:
  inline static constexpr char kCreateBackup[] = "/datatransport.DataStorage/CreateBackup";
  inline static constexpr char kSendFiles[] = "/datatransport.DataStorage/SendFiles";
  inline static constexpr char kSendBackupErrors[] = "/datatransport.DataStorage/SendBackupErrors";
  inline static constexpr char kFinalizeBackup[] = "/datatransport.DataStorage/FinalizeBackup";
  inline static constexpr char kUpdateVolumeHash[] = "/datatransport.DataStorage/UpdateVolumeHash";
  inline static constexpr char kSendTelemetry[] = "/datatransport.DataStorage/SendTelemetry";
  inline static constexpr char kDownloadFiles[] = "/datatransport.DataStorage/DownloadFiles";

  struct Options {
    std::string data_dir;
    const StorageTokenIssuer* tokens = nullptr;  // required
    FaultInjector* faults = nullptr;
    bool sink = false;
    const base::Clock* clock = nullptr;  // the system clock when none
  };

  static base::Result<std::unique_ptr<StorageService>> Create(Options options);

  void UpdateKnobs(const std::function<void(StorageKnobs&)>& change);
  ImageStore& store() { return *store_; }

  SendFilesStats SendFilesStatistics() const;
  std::vector<TelemetryRecord> Telemetry() const;
  // One record per DownloadFiles stream, in order of arrival.
  std::vector<DownloadRecord> Downloads() const;

  grpc::Status CreateBackup(grpc::ServerContext* context,
                            const datatransport::CreateBackupRequest* request,
                            datatransport::CreateBackupReply* reply) override;
  grpc::Status SendFiles(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<datatransport::SendFilesReply, datatransport::SendFilesRequest>*
          stream) override;
  grpc::Status SendBackupErrors(grpc::ServerContext* context,
                                const datatransport::SendBackupErrorsRequest* request,
                                datatransport::SendBackupErrorsReply* reply) override;
  grpc::Status FinalizeBackup(grpc::ServerContext* context,
                              const datatransport::FinalizeBackupRequest* request,
                              datatransport::FinalizeBackupReply* reply) override;
  grpc::Status UpdateVolumeHash(grpc::ServerContext* context,
                                const datatransport::UpdateVolumeHashRequest* request,
                                datatransport::UpdateVolumeHasReply* reply) override;
  grpc::Status SendTelemetry(grpc::ServerContext* context,
                             grpc::ServerReader<datatransport::TelemetryRequest>* reader,
                             datatransport::SendTelemetryReply* reply) override;
  grpc::Status DownloadFiles(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<datatransport::DownloadFilesReply,
                               datatransport::DownloadFilesRequest>* stream) override;

 private:
  StorageService(Options options, std::unique_ptr<ImageStore> store);

  // The fault pending for `method`, then the token check. On success `*claims` holds the token's
  // claims.
  grpc::Status Admit(grpc::ServerContext* context, const char* method, StorageTokenClaims* claims);
  // The backup named by a request, checked against the token (and, when given, the asset and
  // key the request carries). `open`: refuse a finalised backup with 1007.
  grpc::Status CheckBackup(const StorageTokenClaims& claims, const std::string& backup_uuid,
                           const std::string* asset, const std::string* key, bool open,
                           StoredBackup* out);
  grpc::Status CheckSendFilesRequest(const StorageTokenClaims& claims,
                                     const datatransport::SendFilesRequest& request);
  StorageKnobs Knobs() const;

  const Options options_;
  const std::unique_ptr<ImageStore> store_;
  mutable std::mutex mu_;
  StorageKnobs knobs_;
  SendFilesStats stats_;
  std::vector<TelemetryRecord> telemetry_;
  std::vector<DownloadRecord> downloads_;
};

}  // namespace testing_backupservice

#endif  // ORVEL_TESTING_BACKUPSERVICE_STORAGE_SERVICE_H_

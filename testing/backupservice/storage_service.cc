/*
 * Serves the storage side of a backup over gRPC for tests, keeping backups in an ImageStore and
 * telemetry bundles as files. Each call first passes Admit, which applies injected faults and
 * checks the storage token; calls on an existing backup then go through CheckBackup. A backup runs
 * in order: CreateBackup decides the type of its volumes, UpdateVolumeHash stamps a volume,
 * SendFiles fills it, and FinalizeBackup closes it to further changes. Tests steer this through
 * knobs and read back counters and records, which are shared between calls under mu_.
 */
#include "testing/backupservice/storage_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/base/io.h"
#include "pkg/common/common.pb.h"
#include "pkg/datatransport/status_codes.h"
#include "pkg/sinkkit/log/log.h"

namespace testing_backupservice {
namespace {

namespace fs = std::filesystem;
namespace dt = datatransport;
namespace log = sinkkit::log;

grpc::Status Refuse(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

// For failures of the store or the file system, which are logged here; a refusal of the client's
// request goes through Refuse instead.
grpc::Status Internal(const base::Status& s) {
  log::Warn("Test storage failed", "error", s.message());
  return grpc::Status(grpc::StatusCode::INTERNAL, s.message());
}

// Waits `d`, or less when the call is cancelled first. False when it was.
bool Wait(grpc::ServerContext* context, base::Duration d) {
  // The steady clock keeps the wait right if the system time is changed. Cancellation is polled
  // every 2 ms and looked at before the deadline, so a call already cancelled gives false even for
  // a zero wait.
  const auto end = std::chrono::steady_clock::now() + d;
  while (!context->IsCancelled()) {
    if (std::chrono::steady_clock::now() >= end) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A bundle or telemetry identifier that can name a file of its own.
bool SafeFileName(const std::string& name) {
  // Refusing a leading dot rules out "." and ".." as well as hidden files, and the character test
  // below rules out slashes, so the name cannot lead out of its folder.
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    // isalnum is undefined for negative values, which a plain char holding a non-ASCII byte can
    // have.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<StorageService>> StorageService::Create(Options options) {
  if (options.tokens == nullptr) {
    return base::Status::FromKind(base::kInvalidArgument, "a storage service needs a token issuer");
  }
  if (options.clock == nullptr) options.clock = &base::SystemClock::Default();
  // The store is opened from `options` before they are moved into the service on the next line;
  // the order must stay.
  ASSIGN_OR_RETURN(auto store, ImageStore::Open(options.data_dir, !options.sink));
  return std::unique_ptr<StorageService>(new StorageService(std::move(options), std::move(store)));
}

StorageService::StorageService(Options options, std::unique_ptr<ImageStore> store)
    : options_(std::move(options)), store_(std::move(store)) {}

// `change` runs while mu_ is held, so several knobs change as one step for the calls that read
// them. It should be short, since calls needing mu_ wait for it.
void StorageService::UpdateKnobs(const std::function<void(StorageKnobs&)>& change) {
  std::lock_guard lock(mu_);
  change(knobs_);
}

// Gives a copy, so a call that works from it keeps the same settings to its end even if a test
// changes the knobs meanwhile.
StorageKnobs StorageService::Knobs() const {
  std::lock_guard lock(mu_);
  return knobs_;
}

SendFilesStats StorageService::SendFilesStatistics() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::vector<TelemetryRecord> StorageService::Telemetry() const {
  std::lock_guard lock(mu_);
  return telemetry_;
}

// A record is added when its download is admitted and filled in as the download goes on, so the
// copy may hold unfinished ones.
std::vector<DownloadRecord> StorageService::Downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

// The order matters to tests: an injected fault is returned before reject_tokens is touched, and a
// rejection comes before the token is read. `claims` is written only when the call is admitted.
grpc::Status StorageService::Admit(grpc::ServerContext* context, const char* method,
                                   StorageTokenClaims* claims) {
  if (options_.faults != nullptr) {
    if (auto fault = options_.faults->Take(method)) return *fault;
  }
  {
    std::lock_guard lock(mu_);
    if (knobs_.reject_tokens > 0) {
      // A count shared by all methods: with 2, the next two calls that get this far are rejected
      // whatever their token, and then tokens are checked again.
      --knobs_.reject_tokens;
      return Refuse(grpc::StatusCode::UNAUTHENTICATED, "storage token rejected");
    }
  }
  const auto& md = context->client_metadata();
  auto it = md.find("storage-token");
  if (it == md.end()) return Refuse(grpc::StatusCode::UNAUTHENTICATED, "missing storage token");
  // gRPC metadata values are not null-terminated, so the length is passed along. The time comes
  // from the service's clock, which a test may have replaced.
  auto verified = options_.tokens->Verify(std::string_view(it->second.data(), it->second.size()),
                                          options_.clock->Now());
  if (!verified.ok()) {
    return Refuse(grpc::StatusCode::UNAUTHENTICATED, verified.status().message());
  }
  *claims = std::move(*verified);
  return grpc::Status::OK;
}

// Checks that the token, the request and the stored backup agree. A null `asset` or `key` means
// the request has none to compare. `open` also demands that the backup is not finalized, and
// `out`, if given, receives the stored record on success.
grpc::Status StorageService::CheckBackup(const StorageTokenClaims& claims,
                                         const std::string& backup_uuid, const std::string* asset,
                                         const std::string* key, bool open, StoredBackup* out) {
  if (backup_uuid != claims.backup_id) {
    return Refuse(
        grpc::StatusCode::PERMISSION_DENIED,
        "storage token is for backup \"" + claims.backup_id + "\", not \"" + backup_uuid + "\"");
  }
  auto found = store_->FindBackup(backup_uuid);
  if (!found.ok()) return Internal(found.status());
  if (!found->has_value()) {
    return Refuse(grpc::StatusCode::NOT_FOUND, "unknown backup \"" + backup_uuid + "\"");
  }
  StoredBackup& b = **found;
  if (b.asset_uuid != claims.asset_id || (asset != nullptr && *asset != b.asset_uuid)) {
    return Refuse(grpc::StatusCode::PERMISSION_DENIED, "backup belongs to another asset");
  }
  if (key != nullptr && *key != b.key) {
    return Refuse(grpc::StatusCode::PERMISSION_DENIED, "key differs from the backup's key");
  }
  // Comes after the ownership checks, so a caller with the wrong asset or key gets
  // PERMISSION_DENIED and does not learn that the backup is finalized.
  if (open && b.finalized) return dt::ErrCodeBackupFinalized();
  if (out != nullptr) *out = std::move(b);
  return grpc::Status::OK;
}

grpc::Status StorageService::CreateBackup(grpc::ServerContext* context,
                                          const dt::CreateBackupRequest* request,
                                          dt::CreateBackupReply* reply) {
  StorageTokenClaims claims;
  if (auto s = Admit(context, kCreateBackup, &claims); !s.ok()) return s;
  if (request->backup_uuid() != claims.backup_id || request->asset_uuid() != claims.asset_id) {
    return Refuse(grpc::StatusCode::PERMISSION_DENIED,
                  "storage token is for another asset or backup");
  }
  if (request->backup_uuid().empty() || request->key().empty()) {
    return Refuse(grpc::StatusCode::INVALID_ARGUMENT, "backup_uuid and key are required");
  }
  auto found = store_->FindBackup(request->backup_uuid());
  if (!found.ok()) return Internal(found.status());
  // A client may repeat the call, for example after losing the reply. A known backup is accepted
  // again if asset and key match and it is still open, and it keeps its first start time.
  if (!found->has_value()) {
    auto s = store_->AddBackup({.backup_uuid = request->backup_uuid(),
                                .asset_uuid = request->asset_uuid(),
                                .key = request->key(),
                                .start = options_.clock->Now()});
    if (!s.ok()) return Internal(s);
  } else if (auto s = CheckBackup(claims, request->backup_uuid(), &request->asset_uuid(),
                                  &request->key(), true, nullptr);
             !s.ok()) {
    return s;
  }
  const StorageKnobs knobs = Knobs();
  dt::VolumeBackupTypeMap types;
  for (const auto& v : request->volumes()) {
    if (v.guid().empty()) return Refuse(grpc::StatusCode::INVALID_ARGUMENT, "volume without guid");
    dt::BackupType type;
    // A type forced for this very volume wins over one forced for "*", and both win over what the
    // store knows.
    if (auto f = knobs.forced_types.find(v.guid()); f != knobs.forced_types.end()) {
      type = f->second;
    } else if (auto all = knobs.forced_types.find("*"); all != knobs.forced_types.end()) {
      type = all->second;
    } else {
      auto accepted =
          store_->AcceptedStamp(request->asset_uuid(), request->backup_uuid(), v.guid());
      if (!accepted.ok()) return Internal(accepted.status());
      // Incremental needs the client's hash to equal the accepted stamp: stamp "h1" and hash "h1"
      // give INCREMENTAL, while hash "h2", or no stamp yet, gives FULL.
      type = accepted->has_value() && **accepted == v.hash() ? dt::INCREMENTAL : dt::FULL;
    }
    // The later calls look the volume up in the store and refuse one that was not decided here.
    auto s = store_->DecideVolume(request->backup_uuid(), {.guid = v.guid(),
                                                           .fstype = v.fstype(),
                                                           .mountpoint = v.mountpoint(),
                                                           .size = v.size(),
                                                           .type = type});
    if (!s.ok()) return Internal(s);
    (*types.mutable_map())[v.guid()] = type;
  }
  // The knob alters just the reply; the decisions are already stored.
  switch (knobs.type_map) {
    case StorageKnobs::TypeMap::kNormal:
      *reply->mutable_volume_backup_types() = std::move(types);
      break;
    case StorageKnobs::TypeMap::kEmpty:
      // Asking for the mutable field marks it present with an empty map, which a client can tell
      // from the absent field of the next case.
      reply->mutable_volume_backup_types();
      break;
    case StorageKnobs::TypeMap::kAbsent:
      break;
  }
  // A time set by the knob replaces the store's answer. With neither, the reply's field stays
  // unset.
  std::optional<base::Time> previous = knobs.previous_start_time;
  if (!previous) {
    auto p = store_->PreviousStart(request->asset_uuid(), request->backup_uuid());
    if (!p.ok()) return Internal(p.status());
    previous = *p;
  }
  if (previous) {
    // Splits the nanoseconds into the two fields of a protobuf timestamp: 1500000000 becomes 1
    // second and 500000000 nanos. The remainder is below a billion, so it fits in 32 bits.
    const int64_t ns = previous->UnixNano();
    reply->mutable_previous_start_time()->set_seconds(ns / 1000000000);
    reply->mutable_previous_start_time()->set_nanos(static_cast<int32_t>(ns % 1000000000));
  }
  reply->add_capabilities(common::CAP_CHANGES_AND_ERRORS);
  return grpc::Status::OK;
}

grpc::Status StorageService::SendBackupErrors(grpc::ServerContext* context,
                                              const dt::SendBackupErrorsRequest* request,
                                              dt::SendBackupErrorsReply*) {
  StorageTokenClaims claims;
  if (auto s = Admit(context, kSendBackupErrors, &claims); !s.ok()) return s;
  if (auto s = CheckBackup(claims, request->backup_uuid(), &request->asset_uuid(), &request->key(),
                           true, nullptr);
      !s.ok()) {
    return s;
  }
  // Errors can be kept only for a volume that CreateBackup has recorded for this backup.
  auto volume = store_->FindVolume(request->backup_uuid(), request->volume_uuid());
  if (!volume.ok()) return Internal(volume.status());
  if (!volume->has_value()) return dt::ErrCodeVolumeMetadataNotFound();
  std::vector<dt::Error> errors(request->errors().begin(), request->errors().end());
  auto s =
      store_->AddErrors(request->backup_uuid(), request->volume_uuid(), errors, request->discard());
  return s.ok() ? grpc::Status::OK : Internal(s);
}

grpc::Status StorageService::UpdateVolumeHash(grpc::ServerContext* context,
                                              const dt::UpdateVolumeHashRequest* request,
                                              dt::UpdateVolumeHasReply*) {
  StorageTokenClaims claims;
  if (auto s = Admit(context, kUpdateVolumeHash, &claims); !s.ok()) return s;
  // This request is checked by its backup id and token alone, hence the two nulls.
  if (auto s = CheckBackup(claims, request->backup_uuid(), nullptr, nullptr, true, nullptr);
      !s.ok()) {
    return s;
  }
  if (request->volumes_size() != 1 || request->volumes(0).guid().empty() ||
      request->volumes(0).hash().empty()) {
    return Refuse(grpc::StatusCode::INVALID_ARGUMENT,
                  "exactly one volume with guid and hash is required");
  }
  const auto& v = request->volumes(0);
  auto volume = store_->FindVolume(request->backup_uuid(), v.guid());
  if (!volume.ok()) return Internal(volume.status());
  if (!volume->has_value()) return dt::ErrCodeVolumeMetadataNotFound();
  const dt::BackupType type = (*volume)->type;
  // A range test on the enum's numbers, so it depends on the order of the values from FULL to
  // TIME_INCREMENTAL. A volume whose type lies outside takes no stamp.
  if (type < dt::FULL || type > dt::TIME_INCREMENTAL) {
    return Refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  "volume \"" + v.guid() + "\" is not backed up in this backup");
  }
  auto s = store_->StampVolume(request->backup_uuid(), v.guid(), v.hash());
  return s.ok() ? grpc::Status::OK : Internal(s);
}

grpc::Status StorageService::FinalizeBackup(grpc::ServerContext* context,
                                            const dt::FinalizeBackupRequest* request,
                                            dt::FinalizeBackupReply*) {
  StorageTokenClaims claims;
  if (auto s = Admit(context, kFinalizeBackup, &claims); !s.ok()) return s;
  // `open` is false, so finalizing a backup again is not refused here but passed on to the store.
  if (auto s = CheckBackup(claims, request->backup_uuid(), nullptr, nullptr, false, nullptr);
      !s.ok()) {
    return s;
  }
  auto s = store_->Finalize(request->backup_uuid());
  return s.ok() ? grpc::Status::OK : Internal(s);
}

// Goes through the whole request before SendFiles stores anything from it, so one bad item keeps
// the entire request out of the image.
grpc::Status StorageService::CheckSendFilesRequest(const StorageTokenClaims& claims,
                                                   const dt::SendFilesRequest& request) {
  if (auto s = CheckBackup(claims, request.backup_uuid(), &request.asset_uuid(), &request.key(),
                           true, nullptr);
      !s.ok()) {
    return s;
  }
  auto volume = store_->FindVolume(request.backup_uuid(), request.volume_uuid());
  if (!volume.ok()) return Internal(volume.status());
  if (!volume->has_value()) return dt::ErrCodeVolumeMetadataNotFound();
  // The hash has to come before the data: without a pending stamp from UpdateVolumeHash the volume
  // takes no files.
  if (!(*volume)->pending_stamp) {
    return Refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  "volume \"" + request.volume_uuid() + "\" has not been stamped");
  }
  auto refuse = [](int item, const std::string& why) {
    return Refuse(grpc::StatusCode::INVALID_ARGUMENT,
                  "invalid bundle: item " + std::to_string(item) + ": " + why);
  };
  if (request.content().empty()) {
    return Refuse(grpc::StatusCode::INVALID_ARGUMENT, "invalid bundle: no content");
  }
  // Starts as null for each request, so a file whose blocks are spread over several requests needs
  // its header repeated in each of them.
  const dt::File* file = nullptr;  // the header the next blocks belong to
  for (int i = 0; i < request.content_size(); ++i) {
    const auto& item = request.content(i);
    if (item.has_file()) {
      const auto& f = item.file();
      if (auto rel = RelativeEntryPath(f.path(), f.name()); !rel.ok()) {
        return refuse(i, rel.status().message());
      }
      // The size is unsigned on the wire but has to fit a signed 64-bit number.
      if (f.size() > static_cast<uint64_t>(INT64_MAX)) return refuse(i, "file size out of range");
      file = &f;
    } else if (item.has_data()) {
      const auto& b = item.data();
      if (file == nullptr) return refuse(i, "data block without its file header in this request");
      // Only regular files that are neither deleted nor remote may have data blocks; other entries
      // consist of the header alone.
      if (file->isdeleted() || file->type() != dt::REGULAR || file->isremote()) {
        return refuse(i, "data block for an entry that has no data");
      }
      if (b.offset() % kImageBlockSize != 0) {
        return refuse(
            i, "block offset " + std::to_string(b.offset()) + " is not a multiple of 262144");
      }
      if (b.data().size() > kImageBlockSize) {
        return refuse(
            i, "block of " + std::to_string(b.data().size()) + " bytes is larger than 262144");
      }
      // Testing the offset first keeps the subtraction from going below zero, while adding offset
      // and length could wrap around. For a file of 300000 bytes, the block at 262144 may hold up
      // to 37856 bytes; 37857 is refused.
      if (b.offset() > file->size() || b.data().size() > file->size() - b.offset()) {
        return refuse(i, "block at " + std::to_string(b.offset()) + " reaches past the size " +
                             std::to_string(file->size()));
      }
    } else {
      return refuse(i, "neither a file nor a data block");
    }
  }
  return grpc::Status::OK;
}

grpc::Status StorageService::SendFiles(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<dt::SendFilesReply, dt::SendFilesRequest>* stream) {
  StorageTokenClaims claims;
  if (auto s = Admit(context, kSendFiles, &claims); !s.ok()) return s;
  std::optional<SendFilesFault> fault;
  StorageKnobs knobs;
  {
    std::lock_guard lock(mu_);
    ++stats_.streams;
    // A positive count covers that many streams, a negative one covers them without limit, and
    // zero turns the fault off. The copy is taken before counting down, so the last stream covered
    // still has its fault after the knob is reset.
    if (knobs_.send_files_fault && knobs_.send_files_fault->streams != 0) {
      fault = knobs_.send_files_fault;
      if (knobs_.send_files_fault->streams > 0 && --knobs_.send_files_fault->streams == 0) {
        knobs_.send_files_fault.reset();
      }
    }
    knobs = knobs_;
  }
  // Counts the end of the stream in its destructor, so that the many returns below are all
  // covered. It takes mu_ itself, so mu_ must be free by the time it runs.
  struct CountEnd {
    StorageService& self;
    ~CountEnd() {
      std::lock_guard lock(self.mu_);
      ++self.stats_.ended;
    }
  } count_end{*this};
  int received = 0;
  int replies = 0;
  int held = 0;  // stored requests still owed a reply
  bool first_sent = false;
  // Sends the replies owed; a fault may end the stream instead (its status is returned).
  auto reply_owed = [&](bool done_reading) -> std::optional<grpc::Status> {
    // With hold_first_reply_until at 3, the first two requests get no answer and the third
    // releases three replies at once. Once the client has finished sending, the hold is lifted, so
    // a shorter stream is still answered.
    if (!first_sent && !done_reading && held < knobs.hold_first_reply_until) return std::nullopt;
    while (held > 0) {
      if (knobs.withhold_replies) return std::nullopt;
      // Reached only while a reply is owed: with after_replies at 2, two replies go out and the
      // fault strikes in place of the third, whose request is already stored.
      if (fault && replies == fault->after_replies) {
        // The fault can wait for a condition set by the test, polled about every 10 ms; a
        // cancelled call ends the wait.
        while (fault->when && !fault->when()) {
          if (!Wait(context, std::chrono::milliseconds(10))) {
            return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
          }
        }
        switch (fault->kind) {
          case SendFilesFault::Kind::kStatus:
            return fault->status;
          case SendFilesFault::Kind::kDrop:
            context->TryCancel();
            return grpc::Status(grpc::StatusCode::CANCELLED, "connection dropped by test");
          case SendFilesFault::Kind::kEndOk:
            // An OK status here ends the stream with replies still owed. It differs from nullopt,
            // which lets the stream go on.
            return grpc::Status::OK;
        }
      }
      if (knobs.reply_delay.count() > 0 && !Wait(context, knobs.reply_delay)) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
      }
      if (!stream->Write(dt::SendFilesReply())) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
      }
      --held;
      ++replies;
      // The lock is taken after the write, so a slow client does not hold up other calls.
      std::lock_guard lock(mu_);
      ++stats_.replies;
      if (!first_sent) {
        first_sent = true;
        stats_.requests_before_first_reply = received;
      }
    }
    return std::nullopt;
  };
  dt::SendFilesRequest request;
  while (stream->Read(&request)) {
    ++received;
    {
      std::lock_guard lock(mu_);
      ++stats_.requests;
    }
    if (auto s = CheckSendFilesRequest(claims, request); !s.ok()) {
      log::Warn("Test storage refused a bundle", "error", s.error_message());
      return s;
    }
    // The request has passed the checks but is not stored, so the volume's image stays as it was.
    if (!knobs.refuse_volume.empty() && request.volume_uuid() == knobs.refuse_volume) {
      return knobs.refuse_status;
    }
    if (auto s = store_->ApplyRequest(request); !s.ok()) {
      // The backup may be finalized by another call between the check above and this write. The
      // client then gets the same status as if the check had found it.
      return base::Is(s, kErrImageFinal) ? dt::ErrCodeBackupFinalized() : Internal(s);
    }
    uint64_t data = 0;
    // An item that is a file header reads as an empty data block here and adds 0.
    for (const auto& item : request.content()) data += item.data().data().size();
    {
      std::lock_guard lock(mu_);
      stats_.data_bytes += data;
      stats_.request_bytes += request.ByteSizeLong();
    }
    ++held;
    if (auto end = reply_owed(false)) return *end;
  }
  if (auto end = reply_owed(true)) return *end;
  // The replies are still owed, so the stream is held open until the client gives up. Wait returns
  // true after each second and false on cancellation, which ends the loop.
  if (knobs.withhold_replies) {
    while (Wait(context, std::chrono::seconds(1))) {
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
  }
  return grpc::Status::OK;
}

grpc::Status StorageService::SendTelemetry(grpc::ServerContext* context,
                                           grpc::ServerReader<dt::TelemetryRequest>* reader,
                                           dt::SendTelemetryReply*) {
  StorageTokenClaims claims;
  if (auto s = Admit(context, kSendTelemetry, &claims); !s.ok()) return s;
  TelemetryRecord record;
  base::UniqueFd fd;
  std::string part;
  // `part` is captured by reference and stays empty until the first request has passed its checks,
  // so there is nothing to remove before that.
  auto fail = [&](grpc::Status s) {
    if (!part.empty()) ::unlink(part.c_str());
    return s;
  };
  dt::TelemetryRequest request;
  int n = 0;
  while (reader->Read(&request)) {
    if (n == 0) {
      if (request.asset_id() != claims.asset_id) {
        return Refuse(grpc::StatusCode::PERMISSION_DENIED, "storage token is for another asset");
      }
      if (!SafeFileName(request.bundle_id())) {
        return Refuse(grpc::StatusCode::INVALID_ARGUMENT, "invalid telemetry bundle id");
      }
      if (request.bundle_key().empty()) {
        return Refuse(grpc::StatusCode::INVALID_ARGUMENT, "telemetry bundle without key");
      }
      record.asset_id = request.asset_id();
      record.bundle_id = request.bundle_id();
      record.bundle_key = request.bundle_key();
      const fs::path folder = fs::path(options_.data_dir) / "telemetry";
      std::error_code ec;
      // The error code is not looked at: if the folder is missing, the open below fails and
      // reports it.
      fs::create_directories(folder, ec);
      record.path = (folder / (record.bundle_id + ".zip")).string();
      // The data goes to a neighbouring name and is renamed once complete, so a reader does not
      // find a half-written bundle under the final name. Being in the same folder keeps the rename
      // within one file system.
      part = record.path + ".part";
      // O_TRUNC discards what an interrupted upload may have left, and O_NOFOLLOW makes the open
      // fail if the name is a symbolic link.
      fd.Reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd.valid()) return Internal(base::ErrnoStatus("open", part, errno));
    } else if (request.asset_id() != record.asset_id || request.bundle_id() != record.bundle_id ||
               request.bundle_key() != record.bundle_key) {
      return fail(Refuse(grpc::StatusCode::INVALID_ARGUMENT,
                         "telemetry request " + std::to_string(n) +
                             " names another asset, bundle or key than the first"));
    }
    const std::string& data = request.data().data();
    if (auto s = base::WriteAll(fd.get(), data, part); !s.ok()) return fail(Internal(s));
    record.pieces.push_back(data.size());
    record.size += data.size();
    ++n;
  }
  // Read also returns false when the call breaks off. Without this check a cut-off upload would be
  // stored as a complete bundle.
  if (context->IsCancelled()) {
    return fail(grpc::Status(grpc::StatusCode::CANCELLED, "telemetry upload cancelled"));
  }
  if (n == 0) return Refuse(grpc::StatusCode::INVALID_ARGUMENT, "no telemetry data");
  // The data is flushed and the file closed before the rename, and a failed step stops the ones
  // after it. A bundle sent again under the same id replaces the earlier file, yet adds a second
  // record.
  if (::fsync(fd.get()) != 0 || fd.Close() != 0 ||
      ::rename(part.c_str(), record.path.c_str()) != 0) {
    return fail(Internal(base::ErrnoStatus("store", record.path, errno)));
  }
  std::lock_guard lock(mu_);
  telemetry_.push_back(std::move(record));
  return grpc::Status::OK;
}

grpc::Status StorageService::DownloadFiles(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<dt::DownloadFilesReply, dt::DownloadFilesRequest>* stream) {
  DownloadEnv env;
  if (auto s = Admit(context, kDownloadFiles, &env.claims); !s.ok()) return s;
  env.store = store_.get();
  size_t slot;
  {
    std::lock_guard lock(mu_);
    env.knobs = knobs_.download;
    // The download remembers its record by index, because a later download can make the vector
    // grow and move its elements. Taking the index and adding the record under one lock gives each
    // download its own.
    slot = downloads_.size();
    downloads_.emplace_back();
  }
  // Lets ServeDownload update the record while tests read it through Downloads. The change runs
  // under mu_, so it should be brief.
  env.record = [this, slot](const std::function<void(DownloadRecord&)>& change) {
    std::lock_guard lock(mu_);
    change(downloads_[slot]);
  };
  return ServeDownload(context, stream, env);
}

}  // namespace testing_backupservice

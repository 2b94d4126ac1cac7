// The storage service's own status codes (1001 to 1010) and their recognisers.
//
// The same numbers mean other things when the commander or the registration service returns them,
// so these codes are read on errors of storage calls only. A condition is recognised by the gRPC
// code alone, never by the message, and through any number of wraps and joins (common::HasCode).
// An error without a gRPC status matches none.
//
// Everything here is built once and only read afterwards; it is safe to share between threads.
#ifndef ORVEL_PKG_DATATRANSPORT_STATUS_CODES_H_
#define ORVEL_PKG_DATATRANSPORT_STATUS_CODES_H_

#include <grpcpp/support/status.h>

#include "pkg/base/status.h"
#include "pkg/common/rpcerror.h"

namespace datatransport {

// The storage wants the file-sending stream stopped and the backup retried from CreateBackup.
inline const grpc::StatusCode CodeServerWantExit = common::ServiceCode(1001);
// Maintenance on the storage side (the constant's name has its "s").
inline const grpc::StatusCode CodesServerIsFixingImage = common::ServiceCode(1002);
inline const grpc::StatusCode CodeBusy = common::ServiceCode(1003);
inline const grpc::StatusCode CodeNoStateFile = common::ServiceCode(1004);
inline const grpc::StatusCode CodeNoStateFileInProgress = common::ServiceCode(1005);
inline const grpc::StatusCode CodeNtfsCorrupted = common::ServiceCode(1006);
// The storage has already finalized this backup; the backup is retried from CreateBackup.
inline const grpc::StatusCode CodeBackupFinalized = common::ServiceCode(1007);
inline const grpc::StatusCode CodeVolumeMetadataNotFound = common::ServiceCode(1008);
inline const grpc::StatusCode CodeBundleInUse = common::ServiceCode(1009);
inline const grpc::StatusCode CodeBundleNotFound = common::ServiceCode(1010);

// Ready-made errors of the codes above, made once, for an implementation of the service (the
// project's test backup service) to return.
const grpc::Status& ErrCodeServerWantExit();  // "server wants to exit backup loop"
const grpc::Status&
ErrCodeServerIsFixingImage();       // "expected maintenance running on the image server side"
const grpc::Status& ErrCodeBusy();  // "server is busy, trying again later"
const grpc::Status& ErrCodeNoStateFile();             // "state file or directory not found"
const grpc::Status& ErrCodeNoStateFileInProgress();   // "state file or directory not found but
                                                      // migration is still running"
const grpc::Status& ErrNtfsCorrupted();               // "ntfs partition is corrupted"
const grpc::Status& ErrCodeBackupFinalized();         // "backup has already been finalized"
const grpc::Status& ErrCodeVolumeMetadataNotFound();  // "volume metadata not found"
const grpc::Status& ErrCodeBundleInUse();             // "bundle is currently in use"
const grpc::Status& ErrCodeBundleNotFound();          // "bundle not found"

inline bool IsServerWantExit(const base::Status& s) {
  return common::HasCode(s, CodeServerWantExit);
}
inline bool IsServerIsFixingImage(const base::Status& s) {
  return common::HasCode(s, CodesServerIsFixingImage);
}
inline bool IsBusy(const base::Status& s) { return common::HasCode(s, CodeBusy); }
inline bool IsNoStateFile(const base::Status& s) { return common::HasCode(s, CodeNoStateFile); }
inline bool IsNoStateFileInProgress(const base::Status& s) {
  return common::HasCode(s, CodeNoStateFileInProgress);
}
inline bool IsNtfsCorrupted(const base::Status& s) { return common::HasCode(s, CodeNtfsCorrupted); }
inline bool IsBackupFinalized(const base::Status& s) {
  return common::HasCode(s, CodeBackupFinalized);
}
inline bool IsVolumeMetadataNotFound(const base::Status& s) {
  return common::HasCode(s, CodeVolumeMetadataNotFound);
}
inline bool IsBundleInUse(const base::Status& s) { return common::HasCode(s, CodeBundleInUse); }
inline bool IsBundleNotFound(const base::Status& s) {
  return common::HasCode(s, CodeBundleNotFound);
}

// True for the two codes that end the whole running backup when they fail a send or receive on
// the file-sending stream (CodeServerWantExit, CodeBackupFinalized). Every other failure of that
// stream is retried on a new stream.
inline bool EndsBackup(const base::Status& s) {
  return IsServerWantExit(s) || IsBackupFinalized(s);
}

}  // namespace datatransport

#endif  // ORVEL_PKG_DATATRANSPORT_STATUS_CODES_H_

/*
 * Builds the storage service's errors on demand: each function keeps one function-local static
 * status, constructed on its first call, and hands out a reference to that same object afterwards.
 * The objects last until static destruction, so callers may hold the reference until then.
 */
#include "pkg/datatransport/status_codes.h"

namespace datatransport {

const grpc::Status& ErrCodeServerWantExit() {
  // C++ runs this initialiser once even when first calls race.
  static const grpc::Status s(CodeServerWantExit, "server wants to exit backup loop");
  return s;
}

const grpc::Status& ErrCodeServerIsFixingImage() {
  static const grpc::Status s(CodesServerIsFixingImage,
                              "expected maintenance running on the image server side");
  return s;
}

const grpc::Status& ErrCodeBusy() {
  static const grpc::Status s(CodeBusy, "server is busy, trying again later");
  return s;
}

const grpc::Status& ErrCodeNoStateFile() {
  static const grpc::Status s(CodeNoStateFile, "state file or directory not found");
  return s;
}

const grpc::Status& ErrCodeNoStateFileInProgress() {
  // Shares its opening words with ErrCodeNoStateFile; only the code separates them, so
  // IsNoStateFile is false for 1005.
  static const grpc::Status s(CodeNoStateFileInProgress,
                              "state file or directory not found but migration is still running");
  return s;
}

const grpc::Status& ErrNtfsCorrupted() {
  static const grpc::Status s(CodeNtfsCorrupted, "ntfs partition is corrupted");
  return s;
}

const grpc::Status& ErrCodeBackupFinalized() {
  // Makes EndsBackup true, as 1001 does.
  static const grpc::Status s(CodeBackupFinalized, "backup has already been finalized");
  return s;
}

const grpc::Status& ErrCodeVolumeMetadataNotFound() {
  static const grpc::Status s(CodeVolumeMetadataNotFound, "volume metadata not found");
  return s;
}

const grpc::Status& ErrCodeBundleInUse() {
  static const grpc::Status s(CodeBundleInUse, "bundle is currently in use");
  return s;
}

const grpc::Status& ErrCodeBundleNotFound() {
  // Distinct from 1009: IsBundleInUse is false here.
  static const grpc::Status s(CodeBundleNotFound, "bundle not found");
  return s;
}

}  // namespace datatransport

/*
 * Implements the abstract browse client by passing each operation on to the generated gRPC stub.
 * Every override has the same shape: it hands the stub, a pointer to the stub method of the same
 * name, the caller's context and the request to common::CallUnary, and returns what that gives.
 * The stub is created once from the channel at construction and is the only state, so calls need
 * no order among themselves. Callers get the object through the factory at the end, as the class
 * itself is local to this source.
 */
#include "pkg/datatransport/browse_client.h"

#include <utility>

#include "pkg/common/unary.h"
#include "pkg/datatransport/datatransport.grpc.pb.h"

namespace datatransport {
namespace {

// Being in the unnamed namespace, the class can't be named elsewhere; code outside depends on the
// abstract interface alone. A new operation needs a pure virtual in the header and an override
// here.
class dataBrowseClient final : public DataBrowseClient {
 public:
  // The generated stub takes a share of the channel, so the channel stays alive at least as long
  // as this client even if the caller drops its own pointer.
  explicit dataBrowseClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : stub_(DataBrowse::NewStub(std::move(channel))) {}

  base::Result<ListBackupsReply> ListBackups(grpc::ClientContext* ctx,
                                             const ListBackupsRequest& req) override {
    // The member pointer selects the RPC, and its request and reply types must agree with this
    // signature, so a mismatched pair fails to compile. gRPC allows a ClientContext to serve one
    // call only, so the caller needs a new one for each operation, including a retry.
    return common::CallUnary(*stub_, &DataBrowse::Stub::ListBackups, ctx, req);
  }
  base::Result<ListFilesReply> ListFiles(grpc::ClientContext* ctx,
                                         const ListFilesRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::ListFiles, ctx, req);
  }
  base::Result<GetServerOfBackupReply> GetServerOfBackup(
      grpc::ClientContext* ctx, const GetServerOfBackupRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::GetServerOfBackup, ctx, req);
  }
  base::Result<BackupServerByStartTimeReply> BackupServerByStartTime(
      grpc::ClientContext* ctx, const BackupServerByStartTimeRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::BackupServerByStartTime, ctx, req);
  }
  base::Result<GetBackupErrorsReply> GetBackupErrors(grpc::ClientContext* ctx,
                                                     const GetBackupErrorsRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::GetBackupErrors, ctx, req);
  }
  base::Result<GetBackupChangesReply> GetBackupChanges(
      grpc::ClientContext* ctx, const GetBackupChangesRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::GetBackupChanges, ctx, req);
  }
  base::Result<VerifyEncryptionKeyReply> VerifyEncryptionKey(
      grpc::ClientContext* ctx, const VerifyEncryptionKeyRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::VerifyEncryptionKey, ctx, req);
  }
  base::Result<ListBundlesReply> ListBundles(grpc::ClientContext* ctx,
                                             const ListBundlesRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::ListBundles, ctx, req);
  }
  base::Result<GetBundleReply> GetBundle(grpc::ClientContext* ctx,
                                         const GetBundleRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::GetBundle, ctx, req);
  }
  base::Result<CreateBundleReply> CreateBundle(grpc::ClientContext* ctx,
                                               const CreateBundleRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::CreateBundle, ctx, req);
  }
  base::Result<CreateBundleReply> CreateMultiVersionBundle(
      grpc::ClientContext* ctx, const CreateMultiVersionBundleRequest& req) override {
    // The reply type is the one CreateBundle uses, so the compiler would not notice if the replies
    // of the two were mixed up; the request type and the member pointer tell them apart.
    return common::CallUnary(*stub_, &DataBrowse::Stub::CreateMultiVersionBundle, ctx, req);
  }
  base::Result<TeardownBundleReply> TeardownBundle(grpc::ClientContext* ctx,
                                                   const TeardownBundleRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::TeardownBundle, ctx, req);
  }
  base::Result<ExtendBundleReply> ExtendBundle(grpc::ClientContext* ctx,
                                               const ExtendBundleRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::ExtendBundle, ctx, req);
  }
  base::Result<StorageUsedReply> GetStorageUsed(grpc::ClientContext* ctx,
                                                const StorageUsedRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::GetStorageUsed, ctx, req);
  }
  base::Result<DownloadFilesStatisticsReply> DownloadFilesStatistics(
      grpc::ClientContext* ctx, const DownloadFilesStatisticsRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::DownloadFilesStatistics, ctx, req);
  }
  base::Result<CreateBundleReply> ExportVdisk(grpc::ClientContext* ctx,
                                              const ExportVdiskRequest& req) override {
    return common::CallUnary(*stub_, &DataBrowse::Stub::ExportVdisk, ctx, req);
  }

 private:
  // The const fixes the pointer, not the stub: it is never reseated after construction, while the
  // stub's non-const methods remain callable.
  const std::unique_ptr<DataBrowse::Stub> stub_;
};

}  // namespace

std::unique_ptr<DataBrowseClient> NewDataBrowseClient(
    std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<dataBrowseClient>(std::move(channel));
}

}  // namespace datatransport

// The browse and bundle service's client. The agent holds it but calls none of its methods.
//
// Each operation makes exactly one unary call ("/datatransport.DataBrowse/<Method>") on the
// caller's context (deadline, metadata, other call options), adding nothing of its own, and gives
// either a new reply or the call's error with its gRPC code, message and details, never both.
// Thread-safe: the client keeps nothing but its channel.
#ifndef ORVEL_PKG_DATATRANSPORT_BROWSE_CLIENT_H_
#define ORVEL_PKG_DATATRANSPORT_BROWSE_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "pkg/base/status.h"
#include "pkg/datatransport/datatransport.pb.h"

namespace datatransport {

// Methods in the service's order.
class DataBrowseClient {
 public:
  virtual ~DataBrowseClient() = default;

  virtual base::Result<ListBackupsReply> ListBackups(grpc::ClientContext* ctx,
                                                     const ListBackupsRequest& req) = 0;
  virtual base::Result<ListFilesReply> ListFiles(grpc::ClientContext* ctx,
                                                 const ListFilesRequest& req) = 0;
  virtual base::Result<GetServerOfBackupReply> GetServerOfBackup(
      grpc::ClientContext* ctx, const GetServerOfBackupRequest& req) = 0;
  virtual base::Result<BackupServerByStartTimeReply> BackupServerByStartTime(
      grpc::ClientContext* ctx, const BackupServerByStartTimeRequest& req) = 0;
  virtual base::Result<GetBackupErrorsReply> GetBackupErrors(grpc::ClientContext* ctx,
                                                             const GetBackupErrorsRequest& req) = 0;
  virtual base::Result<GetBackupChangesReply> GetBackupChanges(
      grpc::ClientContext* ctx, const GetBackupChangesRequest& req) = 0;
  virtual base::Result<VerifyEncryptionKeyReply> VerifyEncryptionKey(
      grpc::ClientContext* ctx, const VerifyEncryptionKeyRequest& req) = 0;
  virtual base::Result<ListBundlesReply> ListBundles(grpc::ClientContext* ctx,
                                                     const ListBundlesRequest& req) = 0;
  virtual base::Result<GetBundleReply> GetBundle(grpc::ClientContext* ctx,
                                                 const GetBundleRequest& req) = 0;
  virtual base::Result<CreateBundleReply> CreateBundle(grpc::ClientContext* ctx,
                                                       const CreateBundleRequest& req) = 0;
  virtual base::Result<CreateBundleReply> CreateMultiVersionBundle(
      grpc::ClientContext* ctx, const CreateMultiVersionBundleRequest& req) = 0;
  virtual base::Result<TeardownBundleReply> TeardownBundle(grpc::ClientContext* ctx,
                                                           const TeardownBundleRequest& req) = 0;
  virtual base::Result<ExtendBundleReply> ExtendBundle(grpc::ClientContext* ctx,
                                                       const ExtendBundleRequest& req) = 0;
  virtual base::Result<StorageUsedReply> GetStorageUsed(grpc::ClientContext* ctx,
                                                        const StorageUsedRequest& req) = 0;
  virtual base::Result<DownloadFilesStatisticsReply> DownloadFilesStatistics(
      grpc::ClientContext* ctx, const DownloadFilesStatisticsRequest& req) = 0;
  virtual base::Result<CreateBundleReply> ExportVdisk(grpc::ClientContext* ctx,
                                                      const ExportVdiskRequest& req) = 0;
};

// A DataBrowseClient over `channel`, which it shares and never closes.
std::unique_ptr<DataBrowseClient> NewDataBrowseClient(
    std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace datatransport

#endif  // ORVEL_PKG_DATATRANSPORT_BROWSE_CLIENT_H_

// The storage service's client: seven unary calls and the three streams (files up, telemetry up,
// files down) behind typed stream objects.
//
// Each operation runs on the caller's grpc::ClientContext, which carries the deadline, the
// metadata (the "storage-token") and any other call option; the client adds nothing of its own
// and never retries. Failures come back unchanged: transport failures, cancellation
// (ClientContext::TryCancel) and deadline, and the service's own codes (status_codes.h) with
// their messages and details. No operation gives a reply together with an error.
//
// Thread-safety: a DataStorageClient keeps nothing but its channel and may be used by several
// threads at once. A stream object may be used by one sending thread and one receiving thread at
// the same time, never by two senders or two receivers.
#ifndef ORVEL_PKG_DATATRANSPORT_STORAGE_CLIENT_H_
#define ORVEL_PKG_DATATRANSPORT_STORAGE_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <map>
#include <memory>
#include <string>

#include "pkg/base/status.h"
#include "pkg/datatransport/datatransport.grpc.pb.h"
#include "pkg/datatransport/datatransport.pb.h"

namespace datatransport {

// Call metadata as the server sent it.
using Metadata = std::multimap<std::string, std::string>;

// What every client stream object offers besides its typed operations.
class ClientStream {
 public:
  virtual ~ClientStream() = default;

  // Closes the sending side (no further Send). Error kEndOfStream when the stream has already
  // ended; why it ended is what the receiving operation gives. Closing again (also by
  // CloseAndRecv) closes nothing more and gives the first close's result.
  virtual base::Status CloseSend() = 0;
  // The call's context, shared with the caller. TryCancel on it ends the stream from any thread.
  virtual const std::shared_ptr<grpc::ClientContext>& Context() = 0;
  // The server's header metadata; blocks until it arrives. Call it from the receiving thread
  // (not while a receive runs); after a receive it gives what that receive took. Empty after
  // TakeRaw unless it was asked for, or a receive ran, before the hand-over.
  virtual Metadata Header() = 0;
  // The server's trailer metadata; empty until the receiving side has seen the stream's end.
  virtual Metadata Trailer() = 0;
};

// A bidirectional stream: Send and Recv may run at the same time in two threads.
template <typename Request, typename Reply>
class ClientBidiStream : public ClientStream {
 public:
  // Sends one message. Error kEndOfStream ("EOF") when the stream has ended or its sending side
  // is closed; the status that ended it is what Recv gives. A message with a string field that
  // is not valid UTF-8 is not sent (gRPC code INTERNAL, as the peers' encoder fails) and the
  // stream stays usable.
  virtual base::Status Send(const Request& msg) = 0;
  // Receives the next message into a new reply. At the normal end of the stream the error has
  // kind kEndOfStream; a failed stream gives its gRPC status (code, message and details). Once the
  // end was seen, every further Recv gives the same result.
  virtual base::Result<Reply> Recv() = 0;

  // Hands the underlying gRPC stream to a wrapper that works on gRPC's own stream type (the
  // stream time-outs, with Context() as the call). The wrapper then owns the rest of the call:
  // afterwards Send, Recv and CloseSend fail with kInvalidArgument, and destroying this object
  // no longer cancels the call. Call it before any Send or Recv, and only once (a second call
  // gives nullptr).
  virtual std::shared_ptr<grpc::ClientReaderWriterInterface<Request, Reply>> TakeRaw() = 0;
};

using DataStorage_SendFilesClient = ClientBidiStream<SendFilesRequest, SendFilesReply>;
using DataStorage_DownloadFilesClient = ClientBidiStream<DownloadFilesRequest, DownloadFilesReply>;

// A client stream with one reply at the end.
class DataStorage_SendTelemetryClient : public ClientStream {
 public:
  // Sends one piece. Error kEndOfStream when the stream has ended; CloseAndRecv then gives why.
  // A request whose string fields are not valid UTF-8 is refused unsent, as for ClientBidiStream.
  virtual base::Status Send(const TelemetryRequest& msg) = 0;
  // Closes the sending side (unless CloseSend already did) and waits for the one reply. An error
  // is the failure of the whole upload: the status that ended the stream, or kEndOfStream when
  // the stream had ended without one. A second call fails without touching the stream.
  virtual base::Result<SendTelemetryReply> CloseAndRecv() = 0;
};

// The storage service's client interface, methods in the service's order.
//
// Opening a stream sends no message (the first goes out with the first Send) and cannot fail by
// itself: a stream that cannot be carried fails its first operation. The stream object keeps the
// shared context alive and, when destroyed before its end was received, cancels the call.
class DataStorageClient {
 public:
  virtual ~DataStorageClient() = default;

  virtual base::Result<CreateBackupReply> CreateBackup(grpc::ClientContext* ctx,
                                                       const CreateBackupRequest& req) = 0;
  virtual base::Result<std::unique_ptr<DataStorage_SendFilesClient>> SendFiles(
      std::shared_ptr<grpc::ClientContext> ctx) = 0;
  virtual base::Result<SendBackupErrorsReply> SendBackupErrors(
      grpc::ClientContext* ctx, const SendBackupErrorsRequest& req) = 0;
  virtual base::Result<FinalizeBackupReply> FinalizeBackup(grpc::ClientContext* ctx,
                                                           const FinalizeBackupRequest& req) = 0;
  virtual base::Result<UpdateVolumeHasReply> UpdateVolumeHash(
      grpc::ClientContext* ctx, const UpdateVolumeHashRequest& req) = 0;
  virtual base::Result<DiscardBackupReply> DiscardBackup(grpc::ClientContext* ctx,
                                                         const DiscardBackupRequest& req) = 0;
  virtual base::Result<std::unique_ptr<DataStorage_SendTelemetryClient>> SendTelemetry(
      std::shared_ptr<grpc::ClientContext> ctx) = 0;
  virtual base::Result<CreateBundleReply> CreateTelemetryBundle(
      grpc::ClientContext* ctx, const CreateTelemetryBundleRequest& req) = 0;
  virtual base::Result<std::unique_ptr<DataStorage_DownloadFilesClient>> DownloadFiles(
      std::shared_ptr<grpc::ClientContext> ctx) = 0;
  virtual base::Result<StorageUsedReplyV2> GetStorageUsedV2(grpc::ClientContext* ctx,
                                                            const StorageUsedRequestV2& req) = 0;
};

// A DataStorageClient over `channel`, which it shares and never closes.
std::unique_ptr<DataStorageClient> NewDataStorageClient(
    std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace datatransport

#endif  // ORVEL_PKG_DATATRANSPORT_STORAGE_CLIENT_H_

#include "pkg/datatransport/storage_client.h"

#include <utility>

#include "pkg/base/grpc_status.h"
#include "pkg/common/unary.h"
#include "pkg/common/utf8check.h"

namespace datatransport {
namespace {

base::Status EndOfStream() { return base::Status::FromKind(base::kEndOfStream); }

// How the receiving side reports the status that ended a stream.
base::Status EndStatus(const grpc::Status& s) {
  return s.ok() ? EndOfStream() : base::FromGrpcStatus(s);
}

Metadata CopyMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  Metadata out;
  for (const auto& [k, v] : md) {
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return out;
}

template <typename Request, typename Reply>
class BidiStream final : public ClientBidiStream<Request, Reply> {
 public:
  BidiStream(std::shared_ptr<grpc::ClientContext> ctx,
             std::unique_ptr<grpc::ClientReaderWriter<Request, Reply>> raw)
      : ctx_(std::move(ctx)), raw_(std::move(raw)) {}

  ~BidiStream() override {
    // Dropping the gRPC stream before its end cancels the call; cancel explicitly all the same,
    // so that a peer waiting on it is told at once.
    if (raw_ != nullptr && !finished_) ctx_->TryCancel();
  }

  base::Status Send(const Request& msg) override {
    if (raw_ == nullptr) return HandedOver();
    RETURN_IF_ERROR(common::CheckUTF8Strings(msg));
    if (!raw_->Write(msg)) return EndOfStream();
    return base::OkStatus();
  }

  base::Result<Reply> Recv() override {
    if (raw_ == nullptr) return HandedOver();
    if (finished_) return EndStatus(end_);
    Reply reply;
    const bool got = raw_->Read(&reply);
    header_in_ = true;  // a read takes the header first
    if (got) return reply;
    end_ = raw_->Finish();
    finished_ = true;
    return EndStatus(end_);
  }

  base::Status CloseSend() override {
    if (raw_ == nullptr) return HandedOver();
    // gRPC aborts the process on a second close of the sending side: close once, then repeat
    // what that close gave.
    if (!closed_) {
      closed_ = true;
      close_ok_ = raw_->WritesDone();
    }
    if (!close_ok_) return EndOfStream();
    return base::OkStatus();
  }

  const std::shared_ptr<grpc::ClientContext>& Context() override { return ctx_; }

  Metadata Header() override {
    // gRPC aborts on a second wait, or on one after a read has taken the header.
    if (raw_ != nullptr && !header_in_) {
      raw_->WaitForInitialMetadata();
      header_in_ = true;
    }
    // Once handed over, whether the wrapper's reads took the header is unknown here, and gRPC
    // aborts on reading a header that has not arrived.
    if (!header_in_) return {};
    return CopyMetadata(ctx_->GetServerInitialMetadata());
  }

  Metadata Trailer() override {
    if (!finished_) return {};
    return CopyMetadata(ctx_->GetServerTrailingMetadata());
  }

  std::shared_ptr<grpc::ClientReaderWriterInterface<Request, Reply>> TakeRaw() override {
    return std::exchange(raw_, nullptr);
  }

 private:
  static base::Status HandedOver() {
    return base::Status::FromKind(base::kInvalidArgument, "stream was handed to a wrapper");
  }

  const std::shared_ptr<grpc::ClientContext> ctx_;  // shared with the caller and any wrapper
  std::shared_ptr<grpc::ClientReaderWriter<Request, Reply>> raw_;  // null once handed over
  // Touched by the receiving thread only, and by the destructor once both threads have left.
  bool finished_ = false;
  bool header_in_ = false;
  grpc::Status end_;
  // Touched by the sending thread only.
  bool closed_ = false;
  bool close_ok_ = false;
};

class TelemetryStream final : public DataStorage_SendTelemetryClient {
 public:
  TelemetryStream(std::shared_ptr<grpc::ClientContext> ctx, DataStorage::Stub& stub)
      : ctx_(std::move(ctx)),
        reply_(std::make_unique<SendTelemetryReply>()),
        raw_(stub.SendTelemetry(ctx_.get(), reply_.get())) {}

  ~TelemetryStream() override {
    // An upload dropped before CloseAndRecv is abandoned: the service must not take the bundle.
    if (!finished_) ctx_->TryCancel();
  }

  base::Status Send(const TelemetryRequest& msg) override {
    RETURN_IF_ERROR(common::CheckUTF8Strings(msg));
    if (!raw_->Write(msg)) return EndOfStream();
    return base::OkStatus();
  }

  base::Result<SendTelemetryReply> CloseAndRecv() override {
    if (finished_) {
      return base::Status::FromKind(base::kInvalidArgument, "telemetry stream already finished");
    }
    // A close that fails means the stream had already ended. Its status is then the one worth
    // reporting, so the call is finished either way.
    const bool closed = Close();
    const grpc::Status s = raw_->Finish();
    finished_ = true;
    if (!s.ok()) return base::FromGrpcStatus(s);
    if (!closed) return EndOfStream();
    return std::move(*reply_);
  }

  base::Status CloseSend() override {
    if (!Close()) return EndOfStream();
    return base::OkStatus();
  }

  const std::shared_ptr<grpc::ClientContext>& Context() override { return ctx_; }

  Metadata Header() override {
    // Finishing takes the header too; gRPC aborts on a wait after that or on a second one.
    if (!header_in_ && !finished_) {
      raw_->WaitForInitialMetadata();
      header_in_ = true;
    }
    return CopyMetadata(ctx_->GetServerInitialMetadata());
  }

  Metadata Trailer() override {
    if (!finished_) return {};
    return CopyMetadata(ctx_->GetServerTrailingMetadata());
  }

 private:
  // Closes the sending side once (gRPC aborts the process on a second close) and gives whether
  // that close succeeded, also when asked again.
  bool Close() {
    if (!closed_) {
      closed_ = true;
      close_ok_ = raw_->WritesDone();
    }
    return close_ok_;
  }

  const std::shared_ptr<grpc::ClientContext> ctx_;
  const std::unique_ptr<SendTelemetryReply> reply_;  // filled when the call finishes
  const std::unique_ptr<grpc::ClientWriter<TelemetryRequest>> raw_;
  bool finished_ = false;
  bool header_in_ = false;
  bool closed_ = false;
  bool close_ok_ = false;
};

class dataStorageClient final : public DataStorageClient {
 public:
  explicit dataStorageClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : stub_(DataStorage::NewStub(std::move(channel))) {}

  base::Result<CreateBackupReply> CreateBackup(grpc::ClientContext* ctx,
                                               const CreateBackupRequest& req) override {
    return common::CallUnary(*stub_, &DataStorage::Stub::CreateBackup, ctx, req);
  }

  base::Result<std::unique_ptr<DataStorage_SendFilesClient>> SendFiles(
      std::shared_ptr<grpc::ClientContext> ctx) override {
    auto raw = stub_->SendFiles(ctx.get());
    return std::unique_ptr<DataStorage_SendFilesClient>(
        std::make_unique<BidiStream<SendFilesRequest, SendFilesReply>>(std::move(ctx),
                                                                       std::move(raw)));
  }

  base::Result<SendBackupErrorsReply> SendBackupErrors(
      grpc::ClientContext* ctx, const SendBackupErrorsRequest& req) override {
    return common::CallUnary(*stub_, &DataStorage::Stub::SendBackupErrors, ctx, req);
  }

  base::Result<FinalizeBackupReply> FinalizeBackup(grpc::ClientContext* ctx,
                                                   const FinalizeBackupRequest& req) override {
    return common::CallUnary(*stub_, &DataStorage::Stub::FinalizeBackup, ctx, req);
  }

  base::Result<UpdateVolumeHasReply> UpdateVolumeHash(grpc::ClientContext* ctx,
                                                      const UpdateVolumeHashRequest& req) override {
    return common::CallUnary(*stub_, &DataStorage::Stub::UpdateVolumeHash, ctx, req);
  }

  base::Result<DiscardBackupReply> DiscardBackup(grpc::ClientContext* ctx,
                                                 const DiscardBackupRequest& req) override {
    return common::CallUnary(*stub_, &DataStorage::Stub::DiscardBackup, ctx, req);
  }

  base::Result<std::unique_ptr<DataStorage_SendTelemetryClient>> SendTelemetry(
      std::shared_ptr<grpc::ClientContext> ctx) override {
    return std::unique_ptr<DataStorage_SendTelemetryClient>(
        std::make_unique<TelemetryStream>(std::move(ctx), *stub_));
  }

  base::Result<CreateBundleReply> CreateTelemetryBundle(
      grpc::ClientContext* ctx, const CreateTelemetryBundleRequest& req) override {
    return common::CallUnary(*stub_, &DataStorage::Stub::CreateTelemetryBundle, ctx, req);
  }

  base::Result<std::unique_ptr<DataStorage_DownloadFilesClient>> DownloadFiles(
      std::shared_ptr<grpc::ClientContext> ctx) override {
    auto raw = stub_->DownloadFiles(ctx.get());
    return std::unique_ptr<DataStorage_DownloadFilesClient>(
        std::make_unique<BidiStream<DownloadFilesRequest, DownloadFilesReply>>(std::move(ctx),
                                                                               std::move(raw)));
  }

  base::Result<StorageUsedReplyV2> GetStorageUsedV2(grpc::ClientContext* ctx,
                                                    const StorageUsedRequestV2& req) override {
    return common::CallUnary(*stub_, &DataStorage::Stub::GetStorageUsedV2, ctx, req);
  }

 private:
  const std::unique_ptr<DataStorage::Stub> stub_;
};

}  // namespace

std::unique_ptr<DataStorageClient> NewDataStorageClient(
    std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<dataStorageClient>(std::move(channel));
}

}  // namespace datatransport

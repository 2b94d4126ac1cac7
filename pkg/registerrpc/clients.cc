/*
 * Implements the two client interfaces as thin adapters over generated gRPC stubs and supplies the
 * shared "not paired" status. A call goes from the interface method to common::CallUnary, which
 * receives the stub, the stub method to run, the caller's context and the request. The concrete
 * classes stay in an unnamed namespace, so callers obtain them through the factory functions.
 */
#include "pkg/registerrpc/clients.h"

#include "pkg/common/unary.h"

namespace registerrpc {

const grpc::Status& ErrNotPaired() {
  // Built on the first call, with thread-safe initialization, and deliberately never deleted, so
  // the returned reference stays valid even while other static objects are being destroyed at
  // exit.
  static const grpc::Status* const kErr =
      new grpc::Status(CodeNotPaired, "asset has not been paired");
  return *kErr;
}

namespace {

class GrpcAssetClient final : public AssetClient {
 public:
  // The stub is held by value and built straight from the channel, so it needs no separate
  // allocation and lives exactly as long as the client.
  explicit GrpcAssetClient(std::shared_ptr<grpc::ChannelInterface> channel) : stub_(channel) {}

  base::Result<RegisterReply> Register(grpc::ClientContext* ctx,
                                       const RegisterRequest& req) override {
    return common::CallUnary(stub_, &Asset::Stub::Register, ctx, req);
  }
  base::Result<GetControlDeploymentReply> GetControlDeployment(
      grpc::ClientContext* ctx, const GetControlDeploymentRequest& req) override {
    return common::CallUnary(stub_, &Asset::Stub::GetControlDeployment, ctx, req);
  }

 private:
  Asset::Stub stub_;
};

class GrpcAgentVersionClient final : public AgentVersionClient {
 public:
  explicit GrpcAgentVersionClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : stub_(channel) {}

  base::Result<GetVersionReply> GetVersion(grpc::ClientContext* ctx,
                                           const GetVersionRequest& req) override {
    return common::CallUnary(stub_, &AgentVersion::Stub::GetVersion, ctx, req);
  }

 private:
  AgentVersion::Stub stub_;
};

}  // namespace

std::unique_ptr<AssetClient> NewAssetClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<GrpcAssetClient>(std::move(channel));
}

std::unique_ptr<AgentVersionClient> NewAgentVersionClient(
    std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<GrpcAgentVersionClient>(std::move(channel));
}

}  // namespace registerrpc

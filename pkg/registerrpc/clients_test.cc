// The registration clients over real loopback TLS.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/base/status.h"
#include "pkg/registerrpc/clients.h"
#include "testing/tls/tls.h"

namespace registerrpc {
namespace {

// Server side of the Asset calls: Register records what arrived over the wire, and
// GetControlDeployment always fails with the not-paired status.
class FakeAsset final : public Asset::Service {
 public:
  RegisterRequest last;
  grpc::Status Register(grpc::ServerContext*, const RegisterRequest* req,
                        RegisterReply* reply) override {
    // Copied because the request belongs to gRPC and does not outlive the handler. The test reads
    // the copy after its blocking call has returned.
    last = *req;
    reply->set_asset_id("asset-1");
    return grpc::Status::OK;
  }
  grpc::Status GetControlDeployment(grpc::ServerContext*, const GetControlDeploymentRequest*,
                                    GetControlDeploymentReply*) override {
    return ErrNotPaired();
  }
};

class FakeVersion final : public AgentVersion::Service {
 public:
  grpc::Status GetVersion(grpc::ServerContext*, const GetVersionRequest*,
                          GetVersionReply*) override {
    return grpc::Status::OK;  // both fields empty
  }
};

// Starts a TLS server with both fakes for each test and opens a channel to it, so the clients run
// through real serialization and status transport.
class RegisterClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& certs = testing_tls::Shared();
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The chosen
    // number is stored in port once BuildAndStart has run, which is why the channel is created
    // after it.
    builder.AddListeningPort("127.0.0.1:0", testing_tls::ServerCredentials(certs), &port);
    builder.RegisterService(&asset_);
    builder.RegisterService(&version_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   testing_tls::ClientCredentials(certs));
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp fails, so server_ may still be null here.
    if (server_) server_->Shutdown();
  }

  // Both services are declared before server_ and so are destroyed after it; the server holds
  // plain pointers to them.
  FakeAsset asset_;
  FakeVersion version_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(RegisterClientsTest, RegisterSendsOnlyWhatIsSet) {
  auto client = NewAssetClient(channel_);
  grpc::ClientContext ctx;
  RegisterRequest req;
  req.set_public_key("pem");
  req.set_asset_name("host");
  auto reply = client->Register(&ctx, req);
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->asset_id(), "asset-1");
  // Optional fields track presence, so this tells a field that was not sent from one sent as an
  // empty string.
  EXPECT_FALSE(asset_.last.has_registration_token());
  EXPECT_FALSE(asset_.last.has_legacy_id());
  EXPECT_EQ(asset_.last.volumes_info_size(), 0);
}

TEST_F(RegisterClientsTest, NotPairedIsRecognisedThroughWraps) {
  auto client = NewAssetClient(channel_);
  grpc::ClientContext ctx;
  auto reply = client->GetControlDeployment(&ctx, GetControlDeploymentRequest());
  ASSERT_FALSE(reply.ok());
  const base::Status wrapped =
      base::Wrap(base::Wrap(reply.status(), "failed to get control deployment"), "executer");
  EXPECT_TRUE(IsNotPaired(reply.status()));
  EXPECT_TRUE(IsNotPaired(wrapped));
  EXPECT_EQ(base::GrpcMessage(wrapped), "asset has not been paired");
  // The same text without the gRPC code must not match: recognition rests on the code, not on the
  // wording.
  EXPECT_FALSE(IsNotPaired(base::Status::Error("asset has not been paired")));
  EXPECT_FALSE(IsNotPaired(base::OkStatus()));
}

TEST_F(RegisterClientsTest, EmptyVersionReply) {
  auto client = NewAgentVersionClient(channel_);
  grpc::ClientContext ctx;
  GetVersionRequest req;
  req.set_os("linux");
  auto reply = client->GetVersion(&ctx, req);
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  // An empty reply is a success with empty strings, not an error, so callers have to test the
  // fields themselves.
  EXPECT_EQ(reply->agent_version(), "");
  EXPECT_EQ(reply->agent_url(), "");
}

}  // namespace
}  // namespace registerrpc

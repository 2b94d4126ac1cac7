// Generated code from a schema in the tree, called over a loopback channel: the unary path, a
// bidirectional stream, and a service-specific status code with details surviving to the client.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/base/grpc_status.h"
#include "testing/protoloop/echo.grpc.pb.h"

namespace {

// Lets the request choose the outcome of a unary call, and answers a stream message by message, so
// the tests below can steer the server from the client.
class EchoService final : public orvel::testing::Echo::Service {
  grpc::Status Say(grpc::ServerContext*, const orvel::testing::EchoRequest* req,
                   orvel::testing::EchoReply* reply) override {
    if (req->fail_with_code() != 0) {
      // The cast passes on numbers outside gRPC's own list of codes, which the 1005 test depends
      // on.
      return grpc::Status(static_cast<grpc::StatusCode>(req->fail_with_code()), "refused",
                          req->fail_details());
    }
    reply->set_text("echo: " + req->text());
    return grpc::Status::OK;
  }

  grpc::Status Chat(grpc::ServerContext*,
                    grpc::ServerReaderWriter<orvel::testing::EchoReply,
                                             orvel::testing::EchoRequest>* stream) override {
    orvel::testing::EchoRequest req;
    // Read returns false once the client has called WritesDone or the call has ended; that is how
    // the stream finishes with OK.
    while (stream->Read(&req)) {
      orvel::testing::EchoReply reply;
      reply.set_text(req.text() + "!");
      if (!stream->Write(reply)) break;
    }
    return grpc::Status::OK;
  }
};

class ProtoLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the kernel choose; `port` is filled in by BuildAndStart, so it can be read only
    // after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port, 0);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    stub_ = orvel::testing::Echo::NewStub(channel);
  }
  void TearDown() override { server_->Shutdown(); }

  // Declared before server_ so that it is destroyed after it: the server keeps a plain pointer to
  // the registered service.
  EchoService service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<orvel::testing::Echo::Stub> stub_;
};

TEST_F(ProtoLoopbackTest, UnaryCall) {
  grpc::ClientContext ctx;
  orvel::testing::EchoRequest req;
  req.set_text("hello");
  orvel::testing::EchoReply reply;
  ASSERT_TRUE(stub_->Say(&ctx, req, &reply).ok());
  EXPECT_EQ(reply.text(), "echo: hello");
}

TEST_F(ProtoLoopbackTest, ServiceCodeAndDetailsReachTheCallerThroughWraps) {
  grpc::ClientContext ctx;
  orvel::testing::EchoRequest req;
  req.set_fail_with_code(1005);
  // The explicit length matters because the bytes contain a NUL, at which a plain C string would
  // end after two bytes.
  req.set_fail_details(std::string("\x0a\x03\x00\xff", 4));
  orvel::testing::EchoReply reply;
  const base::Status s = base::FromGrpcStatus(stub_->Say(&ctx, req, &reply));
  const base::Status wrapped = base::Wrap(base::Wrap(s, "failed to sync"), "executer");
  EXPECT_EQ(base::GrpcCode(wrapped), 1005);
  EXPECT_EQ(base::GrpcMessage(wrapped), "refused");
  EXPECT_EQ(base::GrpcDetails(wrapped), std::string("\x0a\x03\x00\xff", 4));
  // Each wrap puts its text in front, so the outermost comes first, while GrpcMessage above still
  // returns the bare server message.
  EXPECT_EQ(wrapped.message(),
            "executer - failed to sync - rpc error: code = Code(1005) desc = refused");
}

TEST_F(ProtoLoopbackTest, BidirectionalStream) {
  grpc::ClientContext ctx;
  auto stream = stub_->Chat(&ctx);
  for (const char* text : {"a", "b", "c"}) {
    orvel::testing::EchoRequest req;
    req.set_text(text);
    // Writing one message and then reading one works because Chat replies before it reads again.
    ASSERT_TRUE(stream->Write(req));
    orvel::testing::EchoReply reply;
    ASSERT_TRUE(stream->Read(&reply));
    EXPECT_EQ(reply.text(), std::string(text) + "!");
  }
  // Ends the client's side, so Chat leaves its loop; the failed read then shows that no extra
  // reply was sent, and Finish collects the status.
  ASSERT_TRUE(stream->WritesDone());
  orvel::testing::EchoReply extra;
  EXPECT_FALSE(stream->Read(&extra));
  EXPECT_TRUE(stream->Finish().ok());
}

}  // namespace

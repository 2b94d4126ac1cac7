// The Control client over real loopback TLS: replies, service codes through wrapped errors, and
// the CurrentBackupDetail carried in the rich error status.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "pkg/base/status.h"
#include "pkg/common/common.pb.h"
#include "pkg/common/rpcerror.h"
#include "pkg/controlrpc/client.h"
#include "testing/tls/tls.h"

namespace controlrpc {
namespace {

// The commander's side, as far as these tests need it. The request's policy hash picks the answer.
class FakeControl final : public Control::Service {
 public:
  // Atomic because handlers run on the server's threads while the test body reads the count.
  std::atomic<int> calls{0};
  std::string last_id;

  grpc::Status CreateBackup(grpc::ServerContext* ctx, const CreateBackupRequest* req,
                            CreateBackupReply* reply) override {
    ++calls;
    auto id = ctx->client_metadata().find("id");
    // Metadata values are length-delimited and not NUL-terminated, so the copy has to pass the
    // size.
    if (id != ctx->client_metadata().end()) last_id.assign(id->second.data(), id->second.size());
    const std::string& what = req->backup_policy_hash();
    CurrentBackupDetail first, second;
    first.set_backup_id("backup-first");
    second.set_backup_id("backup-second");
    common::VolumeInfo other;
    other.set_volume_id("not a backup detail");
    if (what == "mismatch") return WithCurrentBackupDetail(StatusBackupIdMismatch(), first);
    // Puts a detail of another type first and two matching ones after it, so the client must both
    // skip and stop at the right place: the expected answer is backup-first.
    if (what == "in-progress") {
      return common::WithDetails(StatusBackupInProgress(), {&other, &first, &second});
    }
    if (what == "no-detail") return StatusBackupIdMismatch();
    // The code and message are valid but the detail bytes do not parse, which shows that a damaged
    // detail does not hide the code.
    if (what == "garbage-detail") {
      return grpc::Status(CodeBackupIdMismatch, "backup ID mismatch", "\xff\xff not a status");
    }
    if (what == "unknown-type") {
      grpc::Status s = common::WithDetails(StatusBackupIdMismatch(), {&first});
      std::string details = s.error_details();
      // Rename the detail's type to one that no schema declares.
      const std::string from = "controlrpc.CurrentBackupDetail";
      // The new name is as long as the old one. The details are a serialized message with length
      // prefixes, so a name of another length would make the whole status unreadable instead of
      // just its type unknown.
      details.replace(details.find(from), from.size(), "controlrpc.CurrentBackupDetaiX");
      return grpc::Status(s.error_code(), s.error_message(), details);
    }
    // The text differs from that of ErrCodePaused on purpose: the client has to recognise the code
    // without looking at the message.
    if (what == "paused") return grpc::Status(CodePaused, "any text at all");
    if (what == "maintenance") return ErrCodeMaintenance();
    // Any policy hash not handled above, such as "ok", gets a successful reply.
    reply->set_access_token("token");
    reply->set_backup_id("backup-new");
    reply->set_storage_deployment("storage:443");
    return grpc::Status::OK;
  }

  grpc::Status Sync(grpc::ServerContext*, const SyncRequest*, SyncReply*) override {
    ++calls;
    return ErrCodeAssetDeleted();
  }

  grpc::Status AgentLog(grpc::ServerContext*, const AgentLogRequest*, AgentLogReply*) override {
    ++calls;
    return grpc::Status::OK;
  }
};

class ControlClientTest : public ::testing::Test {
 protected:
  // Starts the server and then a client for it. The order matters, because the client's address
  // needs the port that the running server was given.
  void SetUp() override {
    const auto& certs = testing_tls::Shared();
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The chosen
    // number is stored in port_ during BuildAndStart and is not valid before that.
    builder.AddListeningPort("127.0.0.1:0", testing_tls::ServerCredentials(certs), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    // A fatal failure here leaves client_ null, but GoogleTest then skips the test body, so no
    // test dereferences it.
    ASSERT_NE(server_, nullptr);
    grpc::ChannelArguments args;
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                             testing_tls::ClientCredentials(certs), args);
    client_ = NewControlClient(channel);
  }
  void TearDown() override {
    // TearDown runs even after SetUp has failed, when there may be no server to stop.
    if (server_) server_->Shutdown();
  }

  // Makes one call whose policy hash selects the server's answer, and keeps only the status. The
  // context is local because a ClientContext must not be reused for a second call.
  base::Status CreateBackup(const std::string& what) {
    grpc::ClientContext ctx;
    CreateBackupRequest req;
    req.set_backup_policy_hash(what);
    return client_->CreateBackup(&ctx, req).status();
  }

  // What the agent's layers do on the way up: two levels of context.
  static base::Status WrapTwice(const base::Status& s) {
    return base::Wrap(base::Wrap(s, "failed to register backup"), "backup runner");
  }

  // Declared before server_ and therefore destroyed after it: the server keeps a plain pointer to
  // the registered service.
  FakeControl service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::unique_ptr<ControlClient> client_;
};

TEST_F(ControlClientTest, ReplyAndCallerMetadata) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("id", "asset-token");
  CreateBackupRequest req;
  req.set_backup_policy_hash("ok");
  auto reply = client_->CreateBackup(&ctx, req);
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->backup_id(), "backup-new");
  EXPECT_EQ(reply->storage_deployment(), "storage:443");
  EXPECT_EQ(service_.last_id, "asset-token");
  EXPECT_EQ(service_.calls.load(), 1);
}

TEST_F(ControlClientTest, DetailReachesTheClientThroughWraps) {
  for (const char* what : {"mismatch", "in-progress"}) {
    SCOPED_TRACE(what);
    const base::Status raw = CreateBackup(what);
    ASSERT_FALSE(raw.ok());
    // The raw error and the twice-wrapped one must give identical answers, since callers higher up
    // see only the wrapped form.
    for (const base::Status& s : {raw, WrapTwice(raw)}) {
      const bool mismatch = std::string(what) == "mismatch";
      EXPECT_EQ(IsBackupIdMismatch(s), mismatch);
      EXPECT_EQ(IsBackupInProgress(s), !mismatch);
      EXPECT_EQ(common::CodeOf(s), mismatch ? CodeBackupIdMismatch : CodeBackupInProgress);
      EXPECT_FALSE(IsPaused(s));
      auto detail = ExtractCurrentBackupDetail(s);
      ASSERT_TRUE(detail.ok()) << detail.status().message();
      // Of two details the first counts; a detail of another type before them is passed over.
      EXPECT_EQ(detail->backup_id(), "backup-first");
    }
  }
  // The context added last comes first in the message, with " - " as the separator.
  EXPECT_NE(WrapTwice(CreateBackup("mismatch")).message().find("backup runner - "),
            std::string::npos);
}

TEST_F(ControlClientTest, NothingToExtract) {
  // The first three carry the mismatch code but no usable detail: none at all, unreadable bytes,
  // and a type that cannot be resolved. The last two never came from a call.
  const base::Status cases[] = {
      CreateBackup("no-detail"),
      CreateBackup("garbage-detail"),
      CreateBackup("unknown-type"),
      base::OkStatus(),
      base::Status::Error("connection reset"),  // carries no gRPC status
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s.message());
    auto detail = ExtractCurrentBackupDetail(WrapTwice(s));
    ASSERT_FALSE(detail.ok());
    EXPECT_TRUE(base::Is(detail.status(), kErrNoErrorDetail));
    EXPECT_EQ(detail.status().message(), "Could not find error detail");
  }
  // The failed calls still carry their code.
  EXPECT_TRUE(IsBackupIdMismatch(CreateBackup("garbage-detail")));
}

TEST_F(ControlClientTest, CodesByNumberOnly) {
  const base::Status paused = WrapTwice(CreateBackup("paused"));
  EXPECT_TRUE(IsPaused(paused));  // whatever the text
  EXPECT_EQ(base::GrpcMessage(paused), "any text at all");

  const base::Status maintenance = CreateBackup("maintenance");
  EXPECT_TRUE(IsMaintenance(maintenance));
  EXPECT_FALSE(IsPaused(maintenance));
  EXPECT_EQ(base::GrpcMessage(maintenance), "server maintenance is being performed on this asset");

  grpc::ClientContext ctx;
  // Sync always answers with the ready-made deleted status here, so the request can stay empty.
  auto sync = client_->Sync(&ctx, SyncRequest());
  ASSERT_FALSE(sync.ok());
  EXPECT_TRUE(IsAssetDeleted(WrapTwice(sync.status())));
  EXPECT_EQ(base::GrpcMessage(sync.status()), "asset has been deleted");

  // No error and an error without a gRPC status match no code.
  for (const base::Status& s : {base::OkStatus(), base::Status::Error("plain")}) {
    EXPECT_FALSE(IsPaused(s) || IsMaintenance(s) || IsBackupIdMismatch(s) ||
                 IsBackupInProgress(s) || IsAssetDeleted(s));
  }
  // CodeOf still gives a definite answer without a gRPC status: OK for success and UNKNOWN for a
  // plain error.
  EXPECT_EQ(common::CodeOf(base::OkStatus()), grpc::StatusCode::OK);
  EXPECT_EQ(common::CodeOf(base::Status::Error("plain")), grpc::StatusCode::UNKNOWN);
}

TEST_F(ControlClientTest, InvalidUtf8IsNotSent) {
  grpc::ClientContext ctx;
  AgentLogRequest req;
  // The byte 0xff never occurs in valid UTF-8, and a proto3 string field must hold valid UTF-8, so
  // the request cannot be serialized.
  req.add_log_messages(std::string("file \xff"));
  auto reply = client_->AgentLog(&ctx, req);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(common::CodeOf(reply.status()), grpc::StatusCode::INTERNAL);
  // The count of zero proves that the failure arose on the client's side: the handler would have
  // raised it to 1 before answering.
  EXPECT_EQ(service_.calls.load(), 0);
}

// Needs no server, as it inspects the shared objects directly.
TEST(ControlErrorsTest, ReadyMadeValues) {
  struct Case {
    const grpc::Status& status;
    int code;
    const char* text;
  };
  const Case kCases[] = {
      {ErrCodePaused(), 1001, "asset operations are paused"},
      {ErrCodeMaintenance(), 1002, "server maintenance is being performed on this asset"},
      {StatusBackupIdMismatch(), 1003, "backup ID mismatch"},
      {StatusBackupInProgress(), 1004, "backup already in progress for this asset"},
      {ErrCodeAssetDeleted(), 1005, "asset has been deleted"},
  };
  for (const auto& c : kCases) {
    // The codes lie outside the named grpc::StatusCode values, so they are compared as plain
    // integers.
    EXPECT_EQ(static_cast<int>(c.status.error_code()), c.code);
    EXPECT_EQ(c.status.error_message(), c.text);
    // Attaching a detail yields a new status, so the shared objects stay without details whichever
    // calls came before.
    EXPECT_TRUE(c.status.error_details().empty());
  }
}

}  // namespace
}  // namespace controlrpc

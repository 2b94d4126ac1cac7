/*
 * Exercises the fault queue, the three-listener server and the key wrapping inside one process.
 * The server tests create the service, add fakes to it, start it, then call a listener through a
 * stub on a TLS channel and compare the answer, or the recorded calls, with what was sent. The
 * fault tests drive a FaultInjector directly, without a server. Each RPC carries a ten second
 * deadline, so a server that hangs fails the test instead of blocking it.
 */
#include "testing/backupservice/backup_service.h"

#include "testing/backupservice/fake_auth.h"
#include "testing/backupservice/key_wrap.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/util/temp_dir.h"

namespace testing_backupservice {
namespace {

TEST(FaultInjectorTest, FaultsAreHandedOutPerMethodAndCount) {
  FaultInjector faults;
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "down");
  const grpc::Status denied(grpc::StatusCode::PERMISSION_DENIED, "no");
  // The two faults of this method form a queue: the first covers two calls and the second the one
  // after, so the four Takes below give UNAVAILABLE twice, PERMISSION_DENIED once and then
  // nothing.
  faults.Fail("/a/One", unavailable, 2);
  faults.Fail("/a/One", denied);  // queued behind the first
  // A negative count is not used up by Take; it lasts until Clear.
  faults.Fail("/a/Always", denied, -1);

  EXPECT_FALSE(faults.Take("/a/Other").has_value());
  EXPECT_EQ(faults.Take("/a/One")->error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(faults.Take("/a/One")->error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(faults.Take("/a/One")->error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_FALSE(faults.Take("/a/One").has_value());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(faults.Take("/a/Always").has_value());
  faults.Clear();
  EXPECT_FALSE(faults.Take("/a/Always").has_value());
}

TEST(TestBackupServiceTest, StartsOnceOnAFreePort) {
  TestBackupService a, b;
  // Start fails while no service is added, and must leave the object usable: the same `a` starts
  // below once it has a fake.
  EXPECT_EQ(a.Start().message(), "test backup service has no services");
  FakeAuthService auth_a(&a), auth_b(&b);
  ASSERT_TRUE(a.Start().ok());
  ASSERT_TRUE(b.Start().ok());
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(a.port(Side::kRegistration), a.port(Side::kCommander));
  EXPECT_NE(a.port(Side::kCommander), a.port(Side::kStorage));
  EXPECT_EQ(a.Address(), a.Address(Side::kStorage));
  // A second Start on a running service is an error, not a silent success.
  EXPECT_FALSE(a.Start().ok());
  a.Shutdown();
  a.Shutdown();
}

// A fake may go before the service object (members are destroyed in reverse order): no call may
// reach it after that.
TEST(TestBackupServiceTest, NoCallReachesAFakeThatIsGone) {
  TestBackupService svc;
  // Held by pointer so that the fake can be destroyed while the service object and the channel
  // live on.
  auto auth = std::make_unique<FakeAuthService>(&svc);
  ASSERT_TRUE(svc.Start().ok());
  auto stub = authrpc::Auth::NewStub(svc.NewChannel());
  auto call = [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    authrpc::GetPublicKeyRequest req;
    authrpc::GetPublicKeyReply reply;
    return stub->GetPublicKey(&ctx, req, &reply);
  };
  // This success shows that channel and certificates work, so the failure after reset() can only
  // come from the fake being gone.
  ASSERT_TRUE(call().ok());
  auth.reset();
  EXPECT_FALSE(call().ok());
}

// Answers GetPublicKey with the key ID it was asked for.
class EchoKeyId final : public authrpc::Auth::Service {
 public:
  grpc::Status GetPublicKey(grpc::ServerContext*, const authrpc::GetPublicKeyRequest* request,
                            authrpc::GetPublicKeyReply* reply) override {
    reply->set_key_id(request->key_id());
    return grpc::Status::OK;
  }
};

// Calls GetPublicKey on the listener of `side` over a new channel. The key ID also goes into the
// "id" metadata ("k2" travels with "token-k2"), so a record can be matched to its call by metadata
// and by request.
grpc::Status AskKey(TestBackupService& svc, Side side, const std::string& key_id,
                    authrpc::GetPublicKeyReply* reply) {
  auto stub = authrpc::Auth::NewStub(svc.NewChannel(svc.Address(side)));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ctx.AddMetadata("id", "token-" + key_id);
  authrpc::GetPublicKeyRequest req;
  req.set_key_id(key_id);
  return stub->GetPublicKey(&ctx, req, reply);
}

// A service added for one side is served on that listener only; every call is recorded with its
// listener, metadata and decoded request, in memory and as JSON lines.
TEST(TestBackupServiceTest, ListenersServeTheirOwnServicesAndRecordEveryCall) {
  testing_util::TempDir dir;
  const std::string log_path = dir.Path("calls.jsonl");
  TestBackupService svc;
  EchoKeyId echo;
  svc.AddService(Side::kCommander, &echo);
  ASSERT_TRUE(svc.SetCallLog(log_path).ok());
  ASSERT_TRUE(svc.Start().ok());

  authrpc::GetPublicKeyReply reply;
  ASSERT_TRUE(AskKey(svc, Side::kCommander, "k1", &reply).ok());
  EXPECT_EQ(reply.key_id(), "k1");
  // UNIMPLEMENTED shows that the listener is up but lacks the service; a port nobody listens on
  // would give UNAVAILABLE.
  EXPECT_EQ(AskKey(svc, Side::kRegistration, "k2", &reply).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(AskKey(svc, Side::kStorage, "k3", &reply).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  // All three calls must be recorded, although only the first one reached a service.
  const auto calls = svc.Calls(FakeAuthService::kGetPublicKeyMethod);
  ASSERT_EQ(calls.size(), 3u);
  const Side sides[] = {Side::kCommander, Side::kRegistration, Side::kStorage};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].side, sides[i]);
    EXPECT_EQ(calls[i].Metadata("id"), "token-k" + std::to_string(i + 1));
    ASSERT_NE(calls[i].Request<authrpc::GetPublicKeyRequest>(), nullptr);
    EXPECT_EQ(calls[i].Request<authrpc::GetPublicKeyRequest>()->key_id(),
              "k" + std::to_string(i + 1));
  }

  std::ifstream in(log_path);
  std::string line;
  // The server is still running here, so a line has to be in the file by the time its call has
  // returned.
  ASSERT_TRUE(std::getline(in, line));
  const auto first = nlohmann::json::parse(line);
  EXPECT_EQ(first["side"], "commander");
  EXPECT_EQ(first["method"], FakeAuthService::kGetPublicKeyMethod);
  EXPECT_EQ(first["metadata"]["id"], nlohmann::json::array({"token-k1"}));
  EXPECT_EQ(first["request"]["key_id"], "k1");
  // Starts at one because the first line was already read above.
  int lines = 1;
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, 3);
}

TEST(FaultInjectorTest, DelaysComeBeforeTheFault) {
  FaultInjector faults;
  faults.Delay("/a/One", std::chrono::milliseconds(50));
  faults.Fail("/a/One", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  // The steady clock does not jump with the system time. Only a lower bound is checked, since a
  // busy machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  auto first = faults.Take("/a/One");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error_code(), grpc::StatusCode::UNAVAILABLE);
  // The single Take above used up both the delay and the fault.
  EXPECT_FALSE(faults.Take("/a/One").has_value());
}

// What the fakes hand out is what the agent's unwrapping accepts.
TEST(KeyWrapTest, AgentUnwrapsWrappedKeys) {
  auto key = security::GenerateRsaPrivateKey();
  ASSERT_TRUE(key.ok());
  // Wrapping needs the public half alone; unwrapping below takes the private key.
  auto wrapped = WrapEncryptionKey(key->PublicKey(), "data-key-0123456789abcdef");
  ASSERT_TRUE(wrapped.ok()) << wrapped.status().message();
  auto plain = security::UnwrapEncryptionKey(*key, *wrapped);
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  EXPECT_EQ(plain->view(), "data-key-0123456789abcdef");
}

}  // namespace
}  // namespace testing_backupservice

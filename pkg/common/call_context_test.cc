/*
 * Checks how deadlines, cancellation and metadata of a base::Context reach a real gRPC server. The
 * calls go through a stub to an echo service in this process, mostly by way of CallUnary. The
 * service can hold a call open and signals when it does, so a test can cancel the context or move
 * its clock while the call is surely in progress.
 */
#include "pkg/common/call_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pkg/common/unary.h"
#include "testing/backupservice/backup_service.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/protoloop/echo.grpc.pb.h"

namespace common {
namespace {

using namespace std::chrono_literals;
using orvel::testing::Echo;
using orvel::testing::EchoReply;
using orvel::testing::EchoRequest;

constexpr char kSay[] = "/orvel.testing.Echo/Say";

// Echoes; "hold" keeps the call open until the client cancels it (or ten seconds pass).
class HoldingEcho final : public Echo::Service {
 public:
  explicit HoldingEcho(testing_backupservice::TestBackupService* svc) : svc_(svc) {
    svc->AddService(this);
  }
  // Shuts the server down while the handler's members still exist, so no running call can touch
  // them afterwards.
  ~HoldingEcho() override { svc_->Shutdown(); }

  grpc::Status Say(grpc::ServerContext* ctx, const EchoRequest* req, EchoReply* reply) override {
    // Stored before `held` is set, so a test that has waited for `held` reads the value of its own
    // call.
    deadline_left = ctx->deadline() - std::chrono::system_clock::now();
    if (req->text() == "hold") {
      // A promise can be set only once, so each fixture allows a single "hold" call.
      held.set_value();
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
      // A status of its own, so that a call which was never cancelled cannot pass for a cancelled
      // one.
      return grpc::Status(grpc::StatusCode::ABORTED, "held call was never cancelled");
    }
    reply->set_text(req->text());
    return grpc::Status::OK;
  }

  std::promise<void> held;
  std::atomic<std::chrono::system_clock::duration> deadline_left{};

 private:
  testing_backupservice::TestBackupService* const svc_;
};

class CallContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start().ok());
    stub_ = Echo::NewStub(svc_.NewChannel());
  }

  base::Result<EchoReply> Say(const base::Context& ctx, std::string text) {
    EchoRequest req;
    req.set_text(std::move(text));
    return CallUnary(*stub_, &Echo::Stub::Say, ctx, req);
  }

  testing_backupservice::TestBackupService svc_;
  // Declared after svc_, so it registers itself before SetUp starts the server and is destroyed,
  // shutting it down, before svc_ goes.
  HoldingEcho echo_{&svc_};
  std::unique_ptr<Echo::Stub> stub_;
};

TEST_F(CallContextTest, CancellingTheContextEndsAHeldCall) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Waits until the server has the call, so the cancellation meets a call in progress and not one
  // about to start.
  std::thread canceller([&, cancel = cancel] {
    echo_.held.get_future().wait();
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = Say(ctx, "hold");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::GrpcCode(r.status()), int{grpc::StatusCode::CANCELLED}) << r.status().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // not the server's give-up

  // A context that ended before the call cancels it as it starts.
  auto again = Say(ctx, "hello");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(base::GrpcCode(again.status()), int{grpc::StatusCode::CANCELLED});
}

// The parent's deadline is the earlier: the call carries it, and when it passes on the context's
// clock the call ends with DEADLINE_EXCEEDED, before gRPC's own timer would.
TEST_F(CallContextTest, ParentDeadlineShorterThanTheCallsGivesDeadlineExceeded) {
  testing_fakeclock::FakeClock clock;
  // The real deadline is an hour away, so within the test only the fake clock can end the call.
  auto [parent, c1] = base::WithTimeout(base::Context::Background(clock), 1h);
  auto [ctx, c2] = base::WithTimeout(parent, 2h);
  // The call blocks its thread until it ends, so it runs apart from the one that moves the clock.
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return Say(ctx, "hold"); });
  echo_.held.get_future().wait();
  const auto left = echo_.deadline_left.load();
  // The server measures what is left on the system clock. It must be at most the parent's hour,
  // not the child's two; the lower bound allows a minute for delivery.
  EXPECT_GT(left, 59min);
  EXPECT_LE(left, 1h);
  clock.Advance(1h);
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::GrpcCode(r.status()), int{grpc::StatusCode::DEADLINE_EXCEEDED})
      << r.status().message();
  EXPECT_TRUE(base::Is(ctx.Err(), base::kDeadlineExceeded));
}

TEST_F(CallContextTest, MetadataArrivesOnceAndOnlyTheNearestSet) {
  base::Context ctx = AddStorageTokenToContext(base::Context(), "s1");
  // Set on a child of the context with the storage token, which must therefore vanish from the
  // call.
  ctx = AddIdentityTokenToContext(ctx, "t1");
  auto r = Say(ctx, "hello");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->text(), "hello");
  const auto calls = svc_.Calls(kSay);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.count("id"), 1u);
  EXPECT_EQ(calls[0].metadata.find("id")->second, "t1");
  EXPECT_EQ(calls[0].metadata.count("storage-token"), 0u);

  // Without metadata and without a deadline the call carries neither.
  svc_.ClearCalls();
  ASSERT_TRUE(Say(base::Context(), "plain").ok());
  EXPECT_TRUE(svc_.Calls(kSay).at(0).metadata.empty());
  // A call without a deadline shows the server one in the far future, so more than a year left
  // stands for none.
  EXPECT_GT(echo_.deadline_left.load(), std::chrono::hours(24 * 365));
}

// Once the call context is gone, ending the base context touches nothing of the call.
TEST_F(CallContextTest, EndingTheContextAfterTheCallIsHarmless) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  {
    CallContext call(ctx);
    EchoRequest req;
    req.set_text("hi");
    EchoReply reply;
    ASSERT_TRUE(call.Finish(stub_->Say(call.get(), req, &reply)).ok());
  }
  // The call context has left its scope and removed its callback, so this only ends the base
  // context.
  cancel();
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace common

#include "pkg/sinkkit/stream_timeout.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "testing/protoloop/echo.grpc.pb.h"

namespace sinkkit {
namespace {

using orvel::testing::EchoReply;
using orvel::testing::EchoRequest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Replies "<text>!" to every request, and on request:
//   "stall"  stops reading and answering until the call is cancelled;
//   "fail"   ends the call with service status 1001;
//   "linger" keeps the call open after the client half-closed;
//   "burst"  answers the half-close with three more replies, then ends with OK.
class ChatService final : public orvel::testing::Echo::Service {
 public:
  std::atomic<int> active{0};

  grpc::Status Chat(grpc::ServerContext* ctx,
                    grpc::ServerReaderWriter<EchoReply, EchoRequest>* stream) override {
    ++active;
    const grpc::Status s = Run(ctx, stream);
    --active;
    return s;
  }

 private:
  static grpc::Status WaitForCancel(grpc::ServerContext* ctx) {
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(milliseconds(5));
    return grpc::Status::CANCELLED;
  }

  grpc::Status Run(grpc::ServerContext* ctx,
                   grpc::ServerReaderWriter<EchoReply, EchoRequest>* stream) {
    EchoRequest req;
    std::string mode;
    while (stream->Read(&req)) {
      if (req.text() == "stall") return WaitForCancel(ctx);
      if (req.text() == "fail") return grpc::Status(static_cast<grpc::StatusCode>(1001), "no");
      if (req.text() == "linger" || req.text() == "burst") mode = req.text();
      EchoReply reply;
      reply.set_text(req.text() + "!");
      if (!stream->Write(reply)) return grpc::Status::CANCELLED;
    }
    if (mode == "linger") return WaitForCancel(ctx);
    if (mode == "burst") {
      EchoReply reply;
      reply.set_text("late");
      for (int i = 0; i < 3; ++i) stream->Write(reply);
    }
    return grpc::Status::OK;
  }
};

class StreamTimeoutTest : public ::testing::Test {
 protected:
  using Wrapped = std::unique_ptr<StreamerDrainer<EchoRequest, EchoReply>>;

  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = orvel::testing::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                              grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // Every call the wrapper gave up must have been torn down at the server as well.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (service_.active.load() != 0 && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(service_.active.load(), 0);
    server_->Shutdown();
  }

  Wrapped Open(const base::Context& ctx, const std::vector<TimeoutStreamOption>& options) {
    auto call = std::make_shared<grpc::ClientContext>();
    std::shared_ptr<grpc::ClientReaderWriter<EchoRequest, EchoReply>> stream =
        stub_->Chat(call.get());
    return NewClientTimeoutStream<EchoRequest, EchoReply>(ctx, std::move(call), std::move(stream),
                                                          options);
  }

  static EchoRequest Req(std::string text) {
    EchoRequest r;
    r.set_text(std::move(text));
    return r;
  }

  // Sends 1 MiB requests until a Send fails (the server stopped reading, so flow control blocks).
  static base::Status SendUntilBlocked(StreamerDrainer<EchoRequest, EchoReply>& s) {
    const EchoRequest big = Req(std::string(1 << 20, 'x'));
    for (int i = 0; i < 200; ++i) {
      if (base::Status st = s.Send(big); !st.ok()) return st;
    }
    return base::Status::Error("never blocked");
  }

  ChatService service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<orvel::testing::Echo::Stub> stub_;
};

TEST_F(StreamTimeoutTest, SendRecvAndDrainOnAHealthyStream) {
  Wrapped s = Open(base::Context(), {});
  ASSERT_TRUE(s->Send(Req("a")).ok());
  ASSERT_TRUE(s->Send(Req("b")).ok());
  for (const char* want : {"a!", "b!"}) {
    base::Result<EchoReply> r = s->Recv();
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->text(), want);
  }
  EXPECT_TRUE(s->Drain().ok());
  EXPECT_TRUE(base::Is(s->Recv().status(), base::kEndOfStream));
}

TEST_F(StreamTimeoutTest, DrainDropsRepliesInFlightAndSucceedsAtTheEnd) {
  Wrapped s = Open(base::Context(), {});
  ASSERT_TRUE(s->Send(Req("burst")).ok());
  ASSERT_TRUE(s->Send(Req("x")).ok());
  EXPECT_TRUE(s->Drain().ok());
}

TEST_F(StreamTimeoutTest, ServiceStatusReachesRecv) {
  Wrapped s = Open(base::Context(), {});
  ASSERT_TRUE(s->Send(Req("fail")).ok());
  for (int i = 0; i < 2; ++i) {  // the end is kept, not read twice
    const base::Status st = s->Recv().status();
    EXPECT_EQ(base::GrpcCode(st), 1001) << st.message();
  }
}

TEST_F(StreamTimeoutTest, RecvGivesUpAndCancelsTheCall) {
  Wrapped s = Open(base::Context(), {WithStreamRecvTimeout(milliseconds(200))});
  ASSERT_TRUE(s->Send(Req("stall")).ok());
  const auto t0 = Clock::now();
  base::Result<EchoReply> r = s->Recv();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.status(), base::kDeadlineExceeded)) << r.status().message();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
  // The wrapper refuses further use with the first error.
  EXPECT_TRUE(base::Is(s->Send(Req("again")), base::kDeadlineExceeded));
  EXPECT_TRUE(base::Is(s->Drain(), base::kDeadlineExceeded));
}

TEST_F(StreamTimeoutTest, SendGivesUpWhenThePeerStopsReading) {
  Wrapped s = Open(base::Context(), {WithStreamSendTimeout(milliseconds(300))});
  ASSERT_TRUE(s->Send(Req("stall")).ok());
  const base::Status st = SendUntilBlocked(*s);
  EXPECT_TRUE(base::Is(st, base::kDeadlineExceeded)) << st.message();
  EXPECT_TRUE(base::Is(s->Recv().status(), base::kDeadlineExceeded));
}

TEST_F(StreamTimeoutTest, CancellingTheContextEndsABlockedSendAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  Wrapped s = Open(ctx, {WithStreamSendTimeout(std::chrono::seconds(60))});
  ASSERT_TRUE(s->Send(Req("stall")).ok());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(300));
    cancel();
  });
  const auto t0 = Clock::now();
  const base::Status st = SendUntilBlocked(*s);
  canceller.join();
  EXPECT_TRUE(base::Is(st, base::kCanceled)) << st.message();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
}

TEST_F(StreamTimeoutTest, DrainGivesUpWhenTheStreamNeverEnds) {
  Wrapped s = Open(base::Context(), {WithStreamCloseTimeout(milliseconds(300))});
  ASSERT_TRUE(s->Send(Req("linger")).ok());
  const base::Status st = s->Drain();
  EXPECT_TRUE(base::Is(st, base::kDeadlineExceeded)) << st.message();
}

TEST_F(StreamTimeoutTest, ConcurrentSenderAndReceiverBothSeeTheTimeOut) {
  // The receiver waits with a long limit while the sender times out: the cancelled call ends the
  // receive as well, with the sender's error. The wrapper must be marked broken before the call
  // is cancelled, or the receiver may see gRPC's CANCELLED first.
  Wrapped s = Open(base::Context(), {WithStreamSendTimeout(milliseconds(300)),
                                     WithStreamRecvTimeout(std::chrono::seconds(60))});
  ASSERT_TRUE(s->Send(Req("stall")).ok());
  base::Status recv_status;
  std::thread receiver([&] {
    base::Result<EchoReply> r = s->Recv();
    while (r.ok()) r = s->Recv();  // the echo of "stall" never comes, but be lenient
    recv_status = r.status();
  });
  const base::Status st = SendUntilBlocked(*s);
  receiver.join();
  EXPECT_TRUE(base::Is(st, base::kDeadlineExceeded)) << st.message();
  EXPECT_TRUE(base::Is(recv_status, base::kDeadlineExceeded)) << recv_status.message();
}

}  // namespace
}  // namespace sinkkit

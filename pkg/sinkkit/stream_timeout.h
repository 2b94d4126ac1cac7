// Time limits around a bidirectional gRPC client stream.
//
// A blocking Write or Read on a gRPC stream waits for as long as the peer or the network stalls.
// NewClientTimeoutStream wraps a stream so that every Send and every Recv gives up after its own
// limit, and adds Drain, which half-closes the stream and reads it to its end within one limit.
//
// A limit that runs out, or the end of the wrapper's context, cancels the call
// (ClientContext::TryCancel), which ends the blocked operation at once. The operation runs on the
// calling thread, so nothing of the wrapper outlives the call that timed out. From then on the
// wrapper refuses every operation with that first error: the call is gone.
//
// Thread-safety: one task may Send while another Recvs, as gRPC allows; two tasks must not Send
// (or Recv, or Drain) at the same time.
#ifndef ORVEL_PKG_SINKKIT_STREAM_TIMEOUT_H_
#define ORVEL_PKG_SINKKIT_STREAM_TIMEOUT_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "pkg/base/context.h"
#include "pkg/base/grpc_status.h"
#include "pkg/base/mutex.h"
#include "pkg/base/status.h"

namespace sinkkit {

// The limits of a wrapped stream; 5 s each unless an option sets them.
struct TimeoutStreamConfig {
  base::Duration SendTimeout = std::chrono::seconds(5);
  base::Duration RecvTimeout = std::chrono::seconds(5);
  base::Duration CloseTimeout = std::chrono::seconds(5);
};

using TimeoutStreamOption = std::function<void(TimeoutStreamConfig&)>;

TimeoutStreamOption WithStreamSendTimeout(base::Duration d);
TimeoutStreamOption WithStreamRecvTimeout(base::Duration d);
TimeoutStreamOption WithStreamCloseTimeout(base::Duration d);

// The half-close of Drain failed: the stream was already broken.
inline constexpr base::Kind kErrCloseSend{"failed to close the sending side of the stream"};

template <typename Req, typename Reply>
class StreamerDrainer {
 public:
  virtual ~StreamerDrainer() = default;

  // Half-closes the sending side, then receives and drops replies until the end of the stream,
  // all within CloseTimeout. OK at the end of the stream; kErrCloseSend when the half-close
  // failed; otherwise the stream's final error, or the limit's error (kDeadlineExceeded, or
  // kCanceled when the wrapper's context ended).
  virtual base::Status Drain() = 0;
  // Receives one reply within RecvTimeout. The end of the stream is kEndOfStream ("EOF") when the
  // server ended it with OK, else the server's status; a limit gives kDeadlineExceeded or
  // kCanceled and no reply.
  virtual base::Result<Reply> Recv() = 0;
  // Sends one request within SendTimeout. kEndOfStream when the stream has ended (Recv then tells
  // how); kDeadlineExceeded or kCanceled when the limit ended first.
  virtual base::Status Send(const Req& req) = 0;
};

namespace internal {

template <typename Req, typename Reply>
class ClientTimeoutStream final : public StreamerDrainer<Req, Reply> {
 public:
  using Stream = grpc::ClientReaderWriterInterface<Req, Reply>;

  ClientTimeoutStream(base::Context ctx, std::shared_ptr<grpc::ClientContext> call,
                      std::shared_ptr<Stream> stream, TimeoutStreamConfig config)
      : ctx_(std::move(ctx)), call_(std::move(call)), stream_(std::move(stream)), config_(config) {}

  base::Status Send(const Req& req) override {
    RETURN_IF_ERROR(Broken());
    auto [limit, cancel] = base::WithTimeout(ctx_, config_.SendTimeout);
    base::CancelOnExit guard(cancel);
    bool ok = false;
    RETURN_IF_ERROR(Bounded(limit, [&] { ok = stream_->Write(req); }));
    if (ok) return base::OkStatus();
    RETURN_IF_ERROR(Broken());
    return base::Status::FromKind(base::kEndOfStream);
  }

  base::Result<Reply> Recv() override {
    RETURN_IF_ERROR(Broken());
    auto [limit, cancel] = base::WithTimeout(ctx_, config_.RecvTimeout);
    base::CancelOnExit guard(cancel);
    return RecvWithin(limit);
  }

  base::Status Drain() override {
    RETURN_IF_ERROR(Broken());
    auto [limit, cancel] = base::WithTimeout(ctx_, config_.CloseTimeout);
    base::CancelOnExit guard(cancel);
    bool ok = false;
    RETURN_IF_ERROR(Bounded(limit, [&] { ok = stream_->WritesDone(); }));
    if (!ok) {
      RETURN_IF_ERROR(Broken());
      return base::Status::FromKind(kErrCloseSend);
    }
    for (;;) {
      base::Result<Reply> r = RecvWithin(limit);
      if (r.ok()) continue;
      if (base::Is(r.status(), base::kEndOfStream)) return base::OkStatus();
      return r.status();
    }
  }

 private:
  // Runs `op` on this thread; the end of `limit` cancels the call meanwhile. Returns the limit's
  // error, and marks the wrapper broken, when the call was cancelled.
  template <typename Op>
  base::Status Bounded(const base::Context& limit, Op op) {
    std::atomic<bool> cancelled{false};
    {
      std::stop_callback on_limit(limit.StopToken(), [&] {
        // Marked broken before the call is cancelled, so that a concurrent operation that fails
        // because of the cancellation reports this error rather than gRPC's CANCELLED.
        {
          base::MutexLock lock(&mu_);
          if (broken_.ok()) broken_ = limit.Err();
        }
        cancelled.store(true);
        call_->TryCancel();
      });
      op();
    }  // returns only once a running callback has finished
    if (!cancelled.load()) return base::OkStatus();
    return Broken();
  }

  base::Result<Reply> RecvWithin(const base::Context& limit) {
    {
      base::MutexLock lock(&mu_);
      if (!final_.ok()) return final_;
    }
    Reply reply;
    bool ok = false;
    grpc::Status final_status;
    RETURN_IF_ERROR(Bounded(limit, [&] {
      ok = stream_->Read(&reply);
      if (!ok) final_status = stream_->Finish();
    }));
    if (ok) return reply;
    RETURN_IF_ERROR(Broken());
    base::MutexLock lock(&mu_);
    final_ = final_status.ok() ? base::Status::FromKind(base::kEndOfStream)
                               : base::FromGrpcStatus(final_status);
    return final_;
  }

  base::Status Broken() {
    base::MutexLock lock(&mu_);
    return broken_;
  }

  const base::Context ctx_;
  const std::shared_ptr<grpc::ClientContext> call_;
  const std::shared_ptr<Stream> stream_;
  const TimeoutStreamConfig config_;

  base::Mutex mu_;
  base::Status broken_ ORVEL_GUARDED_BY(mu_);  // the limit error that cancelled the call
  base::Status final_ ORVEL_GUARDED_BY(mu_);   // how the stream ended, once Recv saw the end
};

}  // namespace internal

// Wraps an open bidirectional stream. `call` is the ClientContext the stream was opened with;
// the wrapper shares ownership of both, so they live at least as long as the wrapper. Starts from
// 5 s for every limit and applies the options in order. Sends and receives nothing.
template <typename Req, typename Reply>
std::unique_ptr<StreamerDrainer<Req, Reply>> NewClientTimeoutStream(
    const base::Context& ctx, std::shared_ptr<grpc::ClientContext> call,
    std::shared_ptr<grpc::ClientReaderWriterInterface<Req, Reply>> stream,
    const std::vector<TimeoutStreamOption>& options = {}) {
  TimeoutStreamConfig config;
  for (const auto& option : options) option(config);
  return std::make_unique<internal::ClientTimeoutStream<Req, Reply>>(ctx, std::move(call),
                                                                     std::move(stream), config);
}

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_STREAM_TIMEOUT_H_

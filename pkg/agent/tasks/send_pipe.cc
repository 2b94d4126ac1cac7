#include "pkg/agent/tasks/send_pipe.h"

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/agent/tasks/helpers/backoff.h"
#include "pkg/common/call_context.h"
#include "pkg/datatransport/status_codes.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/stream_timeout.h"

namespace agent::tasks {
namespace {

namespace log = sinkkit::log;
namespace dt = datatransport;

using SendStream = sinkkit::StreamerDrainer<dt::SendFilesRequest, dt::SendFilesReply>;

// "<what> bundle <id> (<size> bytes) - <cause>".
base::Status BundleError(const base::Status& cause, const char* what, const Bundle& b) {
  return base::Wrap(cause, fmt::format("failed to {} bundle {} ({} bytes)", what, b.ID,
                                       b.Serialized->ByteSizeLong()));
}

// How a stream that would take no more messages ended: the storage's status, or
// kErrStreamEndedEarly when it ended with OK (or answered with a reply nothing asked for).
base::Status EndOfStream(SendStream& stream) {
  base::Result<dt::SendFilesReply> r = stream.Recv();
  if (r.ok() || base::Is(r.status(), base::kEndOfStream)) {
    return base::Status::FromKind(kErrStreamEndedEarly);
  }
  return r.status();
}

}  // namespace

bool IsFinalRefusal(const base::Status& err) {
  const std::optional<int> code = base::GrpcCode(err);
  return code == grpc::StatusCode::INVALID_ARGUMENT || code == grpc::StatusCode::OUT_OF_RANGE ||
         code == grpc::StatusCode::UNIMPLEMENTED;
}

bool IsRefusal(const base::Status& err) {
  const std::optional<int> code = base::GrpcCode(err);
  if (!code || *code == grpc::StatusCode::OK) return false;
  for (grpc::StatusCode passing :
       {grpc::StatusCode::CANCELLED, grpc::StatusCode::DEADLINE_EXCEEDED, grpc::StatusCode::ABORTED,
        grpc::StatusCode::UNAVAILABLE, dt::CodesServerIsFixingImage, dt::CodeBusy,
        dt::CodeBundleInUse}) {
    if (*code == passing) return false;
  }
  return true;
}

namespace {

class SendStage {
 public:
  SendStage(base::Context ctx, base::CancelFunc backupCancel, std::shared_ptr<BundleQueue> input,
            std::shared_ptr<BundleQueue> out, std::string backupID, std::string token,
            std::unique_ptr<helpers::StorageClient> storage,
            std::unique_ptr<helpers::CommanderClient> commander, Crashlight crashlight,
            StorageTokenGetter getStorageToken, RefusalHandler refused)
      : ctx_(std::move(ctx)),
        backup_cancel_(std::move(backupCancel)),
        input_(std::move(input)),
        out_(std::move(out)),
        backup_id_(std::move(backupID)),
        token_(std::move(token)),
        storage_(std::move(storage)),
        commander_(std::move(commander)),
        crashlight_(std::move(crashlight)),
        get_storage_token_(std::move(getStorageToken)),
        refused_(std::move(refused)) {}

  void Run() {
    helpers::BackoffLoop(
        ctx_, [this](const base::Context& ctx) { return Attempt(ctx); }, MIN_BACKUP_SEND_BACKOFF,
        MAX_BACKUP_SEND_BACKOFF);
    out_->Close();
    (void)commander_->Close();  // always OK
    (void)storage_->Close();
  }

 private:
  base::Status Attempt(const base::Context& ctx) {
    Show(base::OkStatus());
    base::Status err = Session(ctx);
    // Once the stage's context has ended the session's error is that context's cause, which may
    // carry a code of another service (the commander's paused answer is 1001 too): the stage
    // then just ends.
    if (err.ok() || ctx_.Done()) return err;
    if (dt::IsServerWantExit(err)) {
      log::Error("Storage wants to stop the stream and retry from CreateBackup");
      backup_cancel_(err);
      return base::OkStatus();
    }
    if (dt::IsBackupFinalized(err)) {
      log::Error(
          "Storage indicates the backup was already finalized and should retry from CreateBackup");
      backup_cancel_(err);
      return base::OkStatus();
    }
    if (GivesUp(err)) {
      log::Error("Storage keeps refusing the bundle, giving up the volume", "error", err);
      if (refused_) {
        refused_(err);
      } else {
        backup_cancel_(err);
      }
      return base::OkStatus();
    }
    if (helpers::IsAuthRejectionError(err)) {
      log::Warn("Storage rejected backup token, re-acquiring from C&C", "error", err);
      token_.clear();
    } else {
      log::Warn("Failed to send changes, going to backoff", "error", err);
    }
    Show(err);
    return err;
  }

  // Counts the failed session towards MAX_REFUSED_SESSIONS; true when the volume is to be given
  // up. Only an answer of the storage itself counts: a token the commander could not renew is
  // the commander's business.
  bool GivesUp(const base::Status& err) {
    if (!storage_answered_ || !IsRefusal(err)) return false;
    if (IsFinalRefusal(err)) return true;
    const std::optional<uint64_t> head =
        resend_.empty() ? std::nullopt : std::optional<uint64_t>(resend_.front()->ID);
    if (acked_ || head != refused_head_) refusals_ = 0;
    refused_head_ = head;
    return ++refusals_ >= MAX_REFUSED_SESSIONS;
  }

  void Show(const base::Status& err) {
    if (crashlight_) crashlight_(err);
  }

  // One stream: opens it, runs the sender and the receiver on it until both have ended, then
  // either keeps what was not handed on for the next session (a cause ended the session) or
  // drains the stream.
  base::Status Session(const base::Context& parent) {
    auto [ctx, cancel] = base::WithCancel(parent);
    base::CancelOnExit end_session(cancel);
    storage_answered_ = false;
    acked_ = false;

    base::Result<std::string> token = get_storage_token_(ctx, token_, backup_id_, *commander_);
    if (!token.ok()) return base::Wrap(token.status(), "failed to get storage token");
    token_ = std::move(*token);
    storage_answered_ = true;
    const base::Context call_ctx = common::AddStorageTokenToContext(ctx, token_);

    // The call context lives as long as the last holder of the grpc::ClientContext it owns.
    auto call_owner = std::make_shared<common::CallContext>(call_ctx);
    std::shared_ptr<grpc::ClientContext> call(call_owner, call_owner->get());
    auto opened = storage_->SendFiles(call);
    if (!opened.ok()) return base::Wrap(opened.status(), "failed to create send stream");
    auto raw = (*opened)->TakeRaw();
    if (raw == nullptr) {
      return base::Wrap(base::Status::FromKind(base::kInternal, "the stream was taken already"),
                        "failed to create send stream");
    }
    std::unique_ptr<SendStream> stream =
        sinkkit::NewClientTimeoutStream(call_ctx, call, std::move(raw),
                                        {sinkkit::WithStreamSendTimeout(SEND_BUNDLE_TIMEOUT),
                                         sinkkit::WithStreamRecvTimeout(SEND_BUNDLE_TIMEOUT),
                                         sinkkit::WithStreamCloseTimeout(SEND_BUNDLE_TIMEOUT)});

    BundleQueue in_flight(kInFlightQueueSize);
    std::vector<BundlePtr> drain;  // taken by the receiver and not handed on
    bool input_done = false;       // the sender found the input closed and empty
    {
      base::TaskGroup group(ctx);
      group.Go([&](const base::Context&) {
        input_done = Sender(ctx, cancel, *stream, in_flight);
        in_flight.Close();
        return base::OkStatus();
      });
      group.Go([&](const base::Context&) {
        Receiver(ctx, cancel, *stream, in_flight, drain);
        return base::OkStatus();
      });
      (void)group.Wait();  // both tasks report through the session's cause
    }

    if (ctx.Done()) {
      while (std::optional<BundlePtr> b = in_flight.TryRecv()) drain.push_back(std::move(*b));
      resend_.insert(resend_.begin(), drain.begin(), drain.end());
      return ctx.Cause();
    }
    if (!input_done) {
      // The sender met the end of the stream; the first bundle it could not send heads the list.
      return BundleError(EndOfStream(*stream), "send", *resend_.front());
    }
    base::Status drained = stream->Drain();
    if (base::Is(drained, sinkkit::kErrCloseSend)) {
      // The stream had ended already: say how, rather than that it could not be half-closed.
      base::Status end = EndOfStream(*stream);
      if (!base::Is(end, kErrStreamEndedEarly)) return end;
    }
    return drained;
  }

  // Sends the resend list, then the input. True when it stopped because the input was closed and
  // empty; false when the session ended or the stream would take no more.
  bool Sender(const base::Context& ctx, const base::CancelFunc& cancel, SendStream& stream,
              BundleQueue& in_flight) {
    while (!resend_.empty()) {
      const BundlePtr b = resend_.front();
      log::Trace("Re-sending bundle", "id", b->ID);
      if (base::Status s = stream.Send(*b->Serialized); !s.ok()) {
        if (!base::Is(s, base::kEndOfStream)) cancel(BundleError(s, "resend", *b));
        return false;
      }
      if (!in_flight.Send(ctx, b).ok()) return false;
      resend_.pop_front();
    }
    for (;;) {
      base::Result<BundlePtr> next = input_->Recv(ctx);
      if (!next.ok()) return base::Is(next.status(), base::kChanClosed);
      BundlePtr b = std::move(*next);
      log::Trace("Sending bundle", "id", b->ID);
      if (base::Status s = stream.Send(*b->Serialized); !s.ok()) {
        resend_.push_back(b);
        if (!base::Is(s, base::kEndOfStream)) cancel(BundleError(s, "send", *b));
        return false;
      }
      log::Trace("Bundle sent", "id", b->ID);
      if (!in_flight.Send(ctx, b).ok()) {
        resend_.push_back(std::move(b));
        return false;
      }
    }
  }

  // Takes one reply per bundle sent, in order, and hands the bundle on.
  void Receiver(const base::Context& ctx, const base::CancelFunc& cancel, SendStream& stream,
                BundleQueue& in_flight, std::vector<BundlePtr>& drain) {
    for (;;) {
      base::Result<BundlePtr> next = in_flight.Recv(ctx);
      if (!next.ok()) return;  // closed and empty, or the session ended (the rest stays queued)
      BundlePtr b = std::move(*next);
      log::Trace("Receiving bundle ack", "id", b->ID);
      if (base::Result<dt::SendFilesReply> r = stream.Recv(); !r.ok()) {
        drain.push_back(b);
        cancel(BundleError(r.status(), "ack", *b));
        return;
      }
      log::Trace("Bundle ack received", "id", b->ID);
      acked_ = true;
      if (!out_->Send(ctx, b).ok()) {
        drain.push_back(std::move(b));
        return;
      }
      helpers::BackoffPulse(ctx);
    }
  }

  const base::Context ctx_;
  const base::CancelFunc backup_cancel_;
  const std::shared_ptr<BundleQueue> input_;
  const std::shared_ptr<BundleQueue> out_;
  const std::string backup_id_;
  std::string token_;  // the stage's copy; empty after the storage rejected it
  const std::unique_ptr<helpers::StorageClient> storage_;
  const std::unique_ptr<helpers::CommanderClient> commander_;
  const Crashlight crashlight_;
  const StorageTokenGetter get_storage_token_;
  const RefusalHandler refused_;
  // Of the last session: it got past the token check, and the storage acknowledged a bundle (set
  // by its receiver, read once both its tasks ended).
  bool storage_answered_ = false;
  bool acked_ = false;
  // Sessions refused in a row with refused_head_ (the oldest unacknowledged bundle, none when
  // nothing waited) at the head and no acknowledgement.
  int refusals_ = 0;
  std::optional<uint64_t> refused_head_;
  // Bundles to send before any new one, oldest first. Changed by the sender while a session runs
  // and by the session function after both its tasks ended.
  std::deque<BundlePtr> resend_;
};

}  // namespace

base::Result<std::shared_ptr<BundleQueue>> createSendPipe(
    const base::Context& ctx, base::CancelFunc backupCancel, base::TaskGroup& wg,
    std::shared_ptr<BundleQueue> input, std::string backupID, std::string storageToken,
    std::string_view storageHost, std::string_view commanderHost,
    helpers::ServiceConnector& connector, Crashlight crashlight, StorageTokenGetter getStorageToken,
    RefusalHandler refused) {
  auto storage = connector.CreateStorageClient(storageHost);
  if (!storage.ok()) return base::Wrap(storage.status(), "failed to create storage client");
  auto commander = connector.CreateCommanderClient(commanderHost);
  if (!commander.ok()) {
    (void)(*storage)->Close();  // always OK
    return base::Wrap(commander.status(), "failed to create commander client");
  }
  auto out = std::make_shared<BundleQueue>(kSendQueueSize);
  auto stage = std::make_shared<SendStage>(
      ctx, std::move(backupCancel), std::move(input), out, std::move(backupID),
      std::move(storageToken), std::move(*storage), std::move(*commander), std::move(crashlight),
      std::move(getStorageToken), std::move(refused));
  wg.Go([stage](const base::Context&) {
    stage->Run();
    return base::OkStatus();
  });
  return out;
}

}  // namespace agent::tasks

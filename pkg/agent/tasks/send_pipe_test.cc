/*
 * Runs the send stage in-process against a fake commander and storage reached through real
 * clients, or against scripted in-memory streams, and checks what was sent, acknowledged, shown,
 * refused and logged. The fixture enrols an agent and opens a backup, then a test sets its faults,
 * starts the stage, feeds bundles and reads the results. Bundles travel from the input queue
 * through the stage onto a stream whose wrapper records each successful write, and a collector
 * task notes what comes out. Back-offs and call limits run on a fake clock that moves when a test
 * advances it, while waits for other threads use real time, mostly bounded at 10 seconds. Results
 * arrive from several threads, so they sit behind mutexes and are read as copies.
 */
#include "pkg/agent/tasks/send_pipe.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "pkg/common/call_context.h"
#include "pkg/datatransport/status_codes.h"
#include "pkg/security/auth/authenticator.h"
#include "pkg/security/rsa.h"
#include "pkg/sinkkit/log/log.h"
#include "testing/backupservice/fake_backup_service.h"
#include "testing/backupservice/storage_service.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks {
namespace {

namespace dt = datatransport;
namespace tb = testing_backupservice;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using RawStream = grpc::ClientReaderWriterInterface<dt::SendFilesRequest, dt::SendFilesReply>;

// OpenBackup opens the backup with this volume and key, and MakeBundle stamps the same two on
// every bundle, so a bundle belongs to the volume the storage knows.
constexpr char kVolume[] = "vol-1";
constexpr char kKey[] = "data-key";

// The key pair is generated on the first call and shared by all tests of the process, since
// generating one per test would be slow. It is held by a pointer that is not deleted, so no
// destructor runs at exit while something might still use it.
const security::RsaPrivateKey& AgentKey() {
  static const auto* key = new security::RsaPrivateKey(security::GenerateRsaPrivateKey().value());
  return *key;
}

// The range is half open: Range(4, 7) gives 4, 5, 6, and equal bounds give an empty list. `from`
// must not exceed `to`, because the difference is unsigned and would wrap to a huge size.
std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// The bundles written on each SendFiles stream, in order, as the client wrote them, and whether a
// read waits on a stream. A test may hold every write after a stream's first one for a while.
class StreamLog {
 public:
  // Must run before the stream's first write, because BeforeWrite and Wrote refer to the last
  // entry as the current stream. That also means the log suits one stream at a time, as the
  // stage's sessions follow each other.
  void Opened() {
    std::lock_guard lock(mu_);
    streams_.emplace_back();
  }
  // The hold looks at the latest stream: while it has no recorded write, the write passes, and
  // from the second one on it blocks until Release. The result of the wait is ignored, so after 10
  // seconds the write goes ahead anyway and a test that forgets to release does not hang here.
  void BeforeWrite() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10),
                 [&] { return !held_ || streams_.empty() || streams_.back().empty(); });
  }
  // Takes the bundle's ID back out of the file name MakeBundle gave it: "b12" loses its first
  // letter and becomes 12. The first content entry therefore has to be the file header, and the
  // rest of its name a number, or std::stoull throws.
  void Wrote(const dt::SendFilesRequest& req) {
    std::lock_guard lock(mu_);
    // Each test bundle opens with the header of a file named after it.
    streams_.back().push_back(std::stoull(req.content(0).file().name().substr(1)));
    cv_.notify_all();
  }
  // Called with 1 just before a read blocks and with -1 once it returned, so a positive count
  // means that a read is under way. The count is kept for all streams together and not per stream.
  void Reading(int delta) {
    std::lock_guard lock(mu_);
    readers_ += delta;
    cv_.notify_all();
  }
  std::vector<std::vector<uint64_t>> Streams() const {
    std::lock_guard lock(mu_);
    return streams_;
  }

  // Holds the writes after each stream's first until Release (for 10 s at most).
  void HoldAfterFirstWrite() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Blocks for real until the latest stream has `writes` writes and a read waits on it (so the
  // receive limit is armed); false when that has not happened within 10 seconds.
  [[nodiscard]] bool WaitForReaderAfter(size_t writes) const {
    std::unique_lock lock(mu_);
    // Both conditions are checked under one lock, so the writes and the waiting read hold at the
    // same moment. Wrote and Reading notify after each change, which is what wakes this wait.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return !streams_.empty() && streams_.back().size() >= writes && readers_ > 0;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::vector<uint64_t>> streams_;
  int readers_ = 0;
  bool held_ = false;
};

// Sits between the stage and the real stream. A write is logged after the inner stream took it, so
// a failed write leaves no trace in the log. A logged write shows that the client's stream
// accepted the message and not that the storage has read it; tests that need the latter ask the
// storage for its request count.
class RecordingRawStream final : public RawStream {
 public:
  RecordingRawStream(std::shared_ptr<RawStream> inner, StreamLog& log)
      : inner_(std::move(inner)), log_(log) {}
  void WaitForInitialMetadata() override { inner_->WaitForInitialMetadata(); }
  bool Write(const dt::SendFilesRequest& msg, grpc::WriteOptions options) override {
    log_.BeforeWrite();
    const bool ok = inner_->Write(msg, options);
    if (ok) log_.Wrote(msg);
    return ok;
  }
  bool WritesDone() override { return inner_->WritesDone(); }
  bool NextMessageSize(uint32_t* sz) override { return inner_->NextMessageSize(sz); }
  bool Read(dt::SendFilesReply* msg) override {
    log_.Reading(1);
    const bool ok = inner_->Read(msg);
    log_.Reading(-1);
    return ok;
  }
  grpc::Status Finish() override { return inner_->Finish(); }

 private:
  const std::shared_ptr<RawStream> inner_;
  // Held by reference, so the log must outlive every stream. The fixture declares its log before
  // the connector and joins the tasks first, which keeps that order.
  StreamLog& log_;
};

// Recording happens through TakeRaw alone: the raw stream is wrapped there, while Send and Recv
// pass straight through and would leave nothing in the log.
class RecordingSendFiles final : public dt::DataStorage_SendFilesClient {
 public:
  RecordingSendFiles(std::unique_ptr<dt::DataStorage_SendFilesClient> inner, StreamLog& log)
      : inner_(std::move(inner)), log_(log) {}
  base::Status CloseSend() override { return inner_->CloseSend(); }
  const std::shared_ptr<grpc::ClientContext>& Context() override { return inner_->Context(); }
  dt::Metadata Header() override { return inner_->Header(); }
  dt::Metadata Trailer() override { return inner_->Trailer(); }
  base::Status Send(const dt::SendFilesRequest& msg) override { return inner_->Send(msg); }
  base::Result<dt::SendFilesReply> Recv() override { return inner_->Recv(); }
  std::shared_ptr<RawStream> TakeRaw() override {
    auto raw = inner_->TakeRaw();
    // A missing stream is passed on as null. Wrapping it would give the caller a stream that looks
    // usable and crashes on its first call.
    if (raw == nullptr) return nullptr;
    return std::make_shared<RecordingRawStream>(std::move(raw), log_);
  }

 private:
  const std::unique_ptr<dt::DataStorage_SendFilesClient> inner_;
  StreamLog& log_;
};

// The factory's storage client, with SendFiles streams that log what is written on them.
class RecordingStorageClient final : public helpers::StorageClient {
 public:
  RecordingStorageClient(std::unique_ptr<helpers::StorageClient> inner, StreamLog& log)
      : inner_(std::move(inner)), log_(log) {}
  base::Status Close() override { return inner_->Close(); }
  base::Result<std::unique_ptr<dt::DataStorage_SendFilesClient>> SendFiles(
      std::shared_ptr<grpc::ClientContext> ctx) override {
    // A stream that could not be opened returns here, before Opened, so the log holds one entry
    // per stream that really came to be. The entry exists before the caller gets the stream, so
    // the first write finds its place.
    ASSIGN_OR_RETURN(auto stream, inner_->SendFiles(std::move(ctx)));
    log_.Opened();
    return std::unique_ptr<dt::DataStorage_SendFilesClient>(
        std::make_unique<RecordingSendFiles>(std::move(stream), log_));
  }
  base::Result<dt::CreateBackupReply> CreateBackup(grpc::ClientContext* c,
                                                   const dt::CreateBackupRequest& r) override {
    return inner_->CreateBackup(c, r);
  }
  base::Result<dt::SendBackupErrorsReply> SendBackupErrors(
      grpc::ClientContext* c, const dt::SendBackupErrorsRequest& r) override {
    return inner_->SendBackupErrors(c, r);
  }
  base::Result<dt::FinalizeBackupReply> FinalizeBackup(
      grpc::ClientContext* c, const dt::FinalizeBackupRequest& r) override {
    return inner_->FinalizeBackup(c, r);
  }
  base::Result<dt::UpdateVolumeHasReply> UpdateVolumeHash(
      grpc::ClientContext* c, const dt::UpdateVolumeHashRequest& r) override {
    return inner_->UpdateVolumeHash(c, r);
  }
  base::Result<dt::DiscardBackupReply> DiscardBackup(grpc::ClientContext* c,
                                                     const dt::DiscardBackupRequest& r) override {
    return inner_->DiscardBackup(c, r);
  }
  base::Result<std::unique_ptr<dt::DataStorage_SendTelemetryClient>> SendTelemetry(
      std::shared_ptr<grpc::ClientContext> c) override {
    return inner_->SendTelemetry(std::move(c));
  }
  base::Result<dt::CreateBundleReply> CreateTelemetryBundle(
      grpc::ClientContext* c, const dt::CreateTelemetryBundleRequest& r) override {
    return inner_->CreateTelemetryBundle(c, r);
  }
  base::Result<std::unique_ptr<dt::DataStorage_DownloadFilesClient>> DownloadFiles(
      std::shared_ptr<grpc::ClientContext> c) override {
    return inner_->DownloadFiles(std::move(c));
  }
  base::Result<dt::StorageUsedReplyV2> GetStorageUsedV2(
      grpc::ClientContext* c, const dt::StorageUsedRequestV2& r) override {
    return inner_->GetStorageUsedV2(c, r);
  }

 private:
  const std::unique_ptr<helpers::StorageClient> inner_;
  StreamLog& log_;
};

// A SendFiles stream in memory that takes `accept` messages, answers each at once, and then
// behaves as a stream the storage ended with OK: further writes fail and reads find the end. The
// storage service cannot end a stream between two requests while the client is idle; this can.
class ScriptedStream final : public RawStream {
 public:
  ScriptedStream(int accept, grpc::Status end) : accept_(accept), end_(std::move(end)) {}
  void WaitForInitialMetadata() override {}
  // The stream ends at the write after the last accepted one, not at the last accepted one itself.
  // With accept 3, writes one to three succeed and are answered, and a reader then waits; the
  // fourth write returns false, sets the end and wakes that reader. Every later write fails too.
  bool Write(const dt::SendFilesRequest&, grpc::WriteOptions) override {
    std::lock_guard lock(mu_);
    if (ended_ || written_ == accept_) {
      ended_ = true;
      cv_.notify_all();
      return false;
    }
    ++written_;
    cv_.notify_all();
    return true;
  }
  // The half-close ends the stream as well, but replies still owed are handed out by Read first,
  // so closing early loses no acknowledgement.
  bool WritesDone() override {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
    return true;
  }
  bool NextMessageSize(uint32_t* sz) override {
    *sz = 0;
    return true;
  }
  bool Read(dt::SendFilesReply*) override {
    std::unique_lock lock(mu_);
    // Waits for an owed reply or the end, and only Write and WritesDone bring either about; the
    // call's context plays no part here. Owed replies come before the end: with 3 written, 2
    // replied and the end set, this read still succeeds and the next one returns false. The reply
    // message is left as the caller passed it.
    cv_.wait(lock, [&] { return replied_ < written_ || ended_; });
    if (replied_ == written_) return false;
    ++replied_;
    return true;
  }
  // The closing status is fixed by the script, whatever was written or read before, so a stream
  // can acknowledge everything and still end with an error.
  grpc::Status Finish() override { return end_; }

 private:
  const int accept_;
  const grpc::Status end_;
  std::mutex mu_;
  std::condition_variable cv_;
  int written_ = 0;
  int replied_ = 0;
  bool ended_ = false;
};

// Offers the scripted stream through TakeRaw only. CloseSend, Send and Recv answer with an error,
// so a stage that used them in place of the raw stream would fail its session and be noticed.
class ScriptedSendFiles final : public dt::DataStorage_SendFilesClient {
 public:
  ScriptedSendFiles(std::shared_ptr<grpc::ClientContext> ctx, int accept, grpc::Status end)
      : ctx_(std::move(ctx)), raw_(std::make_shared<ScriptedStream>(accept, std::move(end))) {}
  base::Status CloseSend() override { return base::Status::FromKind(base::kInvalidArgument); }
  const std::shared_ptr<grpc::ClientContext>& Context() override { return ctx_; }
  dt::Metadata Header() override { return {}; }
  dt::Metadata Trailer() override { return {}; }
  base::Status Send(const dt::SendFilesRequest&) override {
    return base::Status::FromKind(base::kInvalidArgument);
  }
  base::Result<dt::SendFilesReply> Recv() override {
    return base::Status::FromKind(base::kInvalidArgument);
  }
  // Gives the stream away once; a second call returns null, since the exchange leaves null behind.
  std::shared_ptr<RawStream> TakeRaw() override { return std::exchange(raw_, nullptr); }

 private:
  const std::shared_ptr<grpc::ClientContext> ctx_;
  std::shared_ptr<RawStream> raw_;
};

// How one scripted stream goes: the messages it takes, and the status it ends with.
struct Script {
  // The default is over a billion messages, far beyond what a test feeds, so such a stream ends by
  // the client's half-close and not by running out.
  int accept = 1 << 30;
  grpc::Status end = grpc::Status::OK;
};

// A storage client whose n-th SendFiles stream follows scripts[n] (a default Script past the
// list).
class ScriptedStorageClient final : public helpers::StorageClient {
 public:
  explicit ScriptedStorageClient(std::vector<Script> scripts) : scripts_(std::move(scripts)) {}
  base::Status Close() override { return base::OkStatus(); }
  base::Result<std::unique_ptr<dt::DataStorage_SendFilesClient>> SendFiles(
      std::shared_ptr<grpc::ClientContext> ctx) override {
    // One script is used up per opened stream. With a single script in the list the first session
    // follows it and the second gets a default Script, which accepts everything and ends with OK,
    // so the retry can succeed.
    const Script script = opened_ < scripts_.size() ? scripts_[opened_] : Script{};
    ++opened_;
    return std::unique_ptr<dt::DataStorage_SendFilesClient>(
        std::make_unique<ScriptedSendFiles>(std::move(ctx), script.accept, script.end));
  }
  base::Result<dt::CreateBackupReply> CreateBackup(grpc::ClientContext*,
                                                   const dt::CreateBackupRequest&) override {
    return Unused();
  }
  base::Result<dt::SendBackupErrorsReply> SendBackupErrors(
      grpc::ClientContext*, const dt::SendBackupErrorsRequest&) override {
    return Unused();
  }
  base::Result<dt::FinalizeBackupReply> FinalizeBackup(grpc::ClientContext*,
                                                       const dt::FinalizeBackupRequest&) override {
    return Unused();
  }
  base::Result<dt::UpdateVolumeHasReply> UpdateVolumeHash(
      grpc::ClientContext*, const dt::UpdateVolumeHashRequest&) override {
    return Unused();
  }
  base::Result<dt::DiscardBackupReply> DiscardBackup(grpc::ClientContext*,
                                                     const dt::DiscardBackupRequest&) override {
    return Unused();
  }
  base::Result<std::unique_ptr<dt::DataStorage_SendTelemetryClient>> SendTelemetry(
      std::shared_ptr<grpc::ClientContext>) override {
    return Unused();
  }
  base::Result<dt::CreateBundleReply> CreateTelemetryBundle(
      grpc::ClientContext*, const dt::CreateTelemetryBundleRequest&) override {
    return Unused();
  }
  base::Result<std::unique_ptr<dt::DataStorage_DownloadFilesClient>> DownloadFiles(
      std::shared_ptr<grpc::ClientContext>) override {
    return Unused();
  }
  base::Result<dt::StorageUsedReplyV2> GetStorageUsedV2(grpc::ClientContext*,
                                                        const dt::StorageUsedRequestV2&) override {
    return Unused();
  }

 private:
  // The send stage has no business with the storage's other calls, so they all answer with this
  // error and a stray call shows up as a failure.
  static base::Status Unused() { return base::Status::FromKind(base::kUnsupported); }
  const std::vector<Script> scripts_;
  size_t opened_ = 0;  // the stage's task alone opens streams
};

// Stands between the stage and the real client factory to choose which storage client it gets. The
// fixture's own enrolment and backup opening use the factory directly, so they appear in no log
// and are untouched by the failures set here.
class RecordingConnector final : public helpers::ServiceConnector {
 public:
  RecordingConnector(helpers::ServiceConnector& inner, StreamLog& log) : inner_(inner), log_(log) {}
  base::Result<std::unique_ptr<helpers::AgentVersionClient>> CreateAgentVersionClient(
      std::string_view a) override {
    return inner_.CreateAgentVersionClient(a);
  }
  base::Result<std::unique_ptr<helpers::BrowseClient>> CreateBrowseClient(
      std::string_view a) override {
    return inner_.CreateBrowseClient(a);
  }
  base::Result<std::unique_ptr<helpers::CommanderClient>> CreateCommanderClient(
      std::string_view a) override {
    if (!fail_commander.ok()) return fail_commander;
    return inner_.CreateCommanderClient(a);
  }
  base::Result<std::unique_ptr<helpers::RegistrationClient>> CreateRegistrationClient(
      std::string_view a) override {
    return inner_.CreateRegistrationClient(a);
  }
  base::Result<std::unique_ptr<helpers::StorageClient>> CreateStorageClient(
      std::string_view a) override {
    // The order decides which setting wins: a set failure comes first, then scripts, and the
    // recording client over the real storage when neither is set. The scripts are copied into the
    // client, so they must be in place before the stage is started; later changes do not reach it.
    if (!fail_storage.ok()) return fail_storage;
    if (!scripts.empty()) {
      return std::unique_ptr<helpers::StorageClient>(
          std::make_unique<ScriptedStorageClient>(scripts));
    }
    ASSIGN_OR_RETURN(auto client, inner_.CreateStorageClient(a));
    return std::unique_ptr<helpers::StorageClient>(
        std::make_unique<RecordingStorageClient>(std::move(client), log_));
  }

  base::Status fail_storage, fail_commander;  // errors to make these clients with
  std::vector<Script> scripts;                // when set, storage clients are ScriptedStorageClient

 private:
  helpers::ServiceConnector& inner_;
  StreamLog& log_;
};

// The token check as the backup does it: the same token while it stays valid, else a new one
// from the commander. Records the token it was given each time.
class TokenChecker {
 public:
  // The lock covers just the recording and is released before the calls to the commander, so a
  // test can read the tokens while a renewal is under way. The mutex makes the class impossible to
  // copy, which is why the tests pass it as std::ref; that way the stage also records into the
  // very object the test reads.
  base::Result<std::string> operator()(const base::Context& ctx, const std::string& token,
                                       const std::string& backupID,
                                       helpers::CommanderClient& commander) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(token);
    }
    if (!security::auth::IsTokenExpired(token).expired) return token;
    // The renewal first signs in with the commander and then sends the request in the context that
    // came back. An error of either step is returned as it is and reaches the stage as a failed
    // token check.
    ASSIGN_OR_RETURN(base::Context authorized, commander.Authorize(ctx));
    controlrpc::GetBackupTokenRequest req;
    req.set_backup_id(backupID);
    common::CallContext call(authorized);
    ASSIGN_OR_RETURN(controlrpc::GetBackupTokenReply reply,
                     commander.GetBackupToken(call.get(), req));
    return reply.access_token();
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

class SendPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook keeps the message text and drops the arguments, so tests compare fixed texts.
    // Messages may come from the stage's threads, hence the lock. It captures the fixture, so
    // TearDown has to remove it before the fixture is gone.
    sinkkit::log::SetHook([this](std::string_view msg, const sinkkit::log::Args&) {
      std::lock_guard lock(mu_);
      logged_.emplace_back(msg);
    });
    // The storage shares the fake service's token and fault registries: tokens the commander
    // issues are the ones the storage knows, and faults set through the service reach the
    // storage's calls. It is registered before the service starts.
    auto storage = tb::StorageService::Create({.data_dir = dir_.Path("storage"),
                                               .tokens = &svc_.storage_tokens(),
                                               .faults = &svc_.faults(),
                                               .sink = true});
    ASSERT_TRUE(storage.ok()) << storage.status().message();
    storage_ = std::move(*storage);
    svc_.AddStorageService(storage_.get());
    ASSERT_TRUE(svc_.Start().ok());
    const std::string ca = dir_.Path("ca.pem");
    ASSERT_TRUE(svc_.server().WriteCaFile(ca).ok());
    factory_ = helpers::CreateGRPCServiceClientCreator(
        {helpers::WithAuth({}), helpers::WithCACertificates(ca)});
    // The key has to be set before Enrol, which registers its public half; the factory gets the
    // asset and tenant from there. OpenBackup comes last because it signs in to the commander as
    // the enrolled agent.
    factory_->SetPrivateKey(AgentKey());
    connector_ = std::make_unique<RecordingConnector>(*factory_, streams_);
    // An ASSERT inside a helper leaves only the helper, so the wrapper is needed to stop SetUp as
    // well. Without it the backup would be opened for an agent that failed to enrol.
    ASSERT_NO_FATAL_FAILURE(Enrol());
    ASSERT_NO_FATAL_FAILURE(OpenBackup());
  }

  void TearDown() override { sinkkit::log::SetHook(nullptr); }

  void Enrol() {
    auto reg = factory_->CreateRegistrationClient(svc_.Address(tb::Side::kRegistration));
    ASSERT_TRUE(reg.ok());
    registerrpc::RegisterRequest req;
    req.set_public_key(security::EncodeRsaPublicKey(AgentKey().PublicKey()));
    req.set_asset_name("host");
    common::CallContext call(base::Context{});
    auto reply = (*reg)->Register(call.get(), req);
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    // The ID is kept twice: the factory needs it for the clients it makes from now on, and
    // MakeBundle writes it into each bundle.
    asset_ = reply->asset_id();
    factory_->SetAssetID(asset_);
    factory_->SetTenantID("tenant-1");
  }

  // The commander approves a backup; the storage opens it and takes the volume's stamp.
  void OpenBackup() {
    auto commander = factory_->CreateCommanderClient(svc_.Address(tb::Side::kCommander));
    ASSERT_TRUE(commander.ok());
    auto authorized = (*commander)->Authorize(base::Context{});
    ASSERT_TRUE(authorized.ok()) << authorized.status().message();
    controlrpc::CreateBackupRequest create;
    create.set_backup_policy_hash("policy-hash");
    common::CallContext call(*authorized);
    auto approval = (*commander)->CreateBackup(call.get(), create);
    ASSERT_TRUE(approval.ok()) << approval.status().message();
    backup_ = approval->backup_id();
    token_ = approval->access_token();

    auto storage = factory_->CreateStorageClient(svc_.Address(tb::Side::kStorage));
    ASSERT_TRUE(storage.ok());
    // The token from the commander's approval authorises both storage calls below, and it is also
    // the token the stage starts from.
    const base::Context with_token = common::AddStorageTokenToContext(base::Context{}, token_);
    dt::CreateBackupRequest open;
    open.set_key(kKey);
    open.set_asset_uuid(asset_);
    open.set_backup_uuid(backup_);
    auto* v = open.add_volumes();
    v->set_guid(kVolume);
    v->set_fstype("ext4");
    v->set_mountpoint("/mnt/vol");
    v->set_hash("stamp-0");
    // A gRPC client context serves a single call, so each request here gets a call context of its
    // own, although both carry the same token.
    common::CallContext open_call(with_token);
    auto opened = (*storage)->CreateBackup(open_call.get(), open);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    dt::UpdateVolumeHashRequest stamp;
    stamp.set_backup_uuid(backup_);
    auto* sv = stamp.add_volumes();
    sv->set_guid(kVolume);
    sv->set_hash("stamp-1");
    common::CallContext stamp_call(with_token);
    auto stamped = (*storage)->UpdateVolumeHash(stamp_call.get(), stamp);
    ASSERT_TRUE(stamped.ok()) << stamped.status().message();
  }

  // Name, length and content all follow from the ID, so bundles can be told apart: bundle 0 holds
  // 1000 times 'a', bundle 27 holds 1027 times 'b', as 27 % 26 is 1. StreamLog relies on the name
  // and on the header being the first entry. Expected error texts quote bundle sizes, so a changed
  // field here can change them.
  BundlePtr MakeBundle(uint64_t id) const {
    auto req = std::make_shared<dt::SendFilesRequest>();
    req->set_backup_uuid(backup_);
    req->set_volume_uuid(kVolume);
    req->set_key(kKey);
    req->set_asset_uuid(asset_);
    const std::string data(1000 + id, static_cast<char>('a' + id % 26));
    auto* file = req->add_content()->mutable_file();
    file->set_name("b" + std::to_string(id));
    file->set_path(".");
    file->set_type(dt::REGULAR);
    file->set_size(data.size());
    file->set_isnormalizedpath(true);
    req->add_content()->mutable_data()->set_data(data);
    auto b = std::make_shared<Bundle>();
    b->ID = id;
    b->Serialized = std::move(req);
    return b;
  }

  // Starts the stage; a collector takes what it hands on.
  void Start() {
    // Two nested contexts keep two endings apart. The stage runs under the attempt and is handed
    // the cancel function of the backup, its parent. Cancelling the attempt leaves the backup
    // alive, while cancelling the backup ends both, so backup_ctx_.Done() tells whether the stage
    // ended the whole backup.
    auto [backup_ctx, backup_cancel] = base::WithCancel(root_);
    backup_ctx_ = backup_ctx;
    backup_cancel_ = backup_cancel;
    auto [attempt_ctx, attempt_cancel] = base::WithCancel(backup_ctx);
    attempt_ctx_ = attempt_ctx;
    attempt_cancel_ = attempt_cancel;
    auto out = createSendPipe(
        attempt_ctx_, backup_cancel, wg_, input_, backup_, token_, svc_.Address(tb::Side::kStorage),
        svc_.Address(tb::Side::kCommander), *connector_,
        [this](const base::Status& err) {
          std::lock_guard lock(mu_);
          shown_.push_back(err);
        },
        std::ref(tokens_),
        [this](const base::Status& err) {
          std::lock_guard lock(mu_);
          refused_.push_back(err);
        });
    // Comes before the collector is started: without an output queue there is nothing to collect,
    // and the test stops here with the cause.
    ASSERT_TRUE(out.ok()) << out.status().message();
    // Recv gives no value once the queue is closed and empty. closed_ is set after the last bundle
    // was recorded, so a test that sees it set can read the complete list. The task holds its own
    // share of the queue, which outlives this function's local copy.
    wg_.Go([this, out = *out](const base::Context&) {
      while (std::optional<BundlePtr> b = out->Recv()) {
        std::lock_guard lock(mu_);
        acked_.push_back((*b)->ID);
      }
      closed_ = true;
      return base::OkStatus();
    });
  }

  // Waits for real (10 s at most) until the stage closed its output; a stage still going then is
  // cancelled, so that the test ends.
  bool WaitForClose() {
    // Measures with the steady clock because the fake clock stands still unless a test moves it,
    // and a limit taken from that would not run out.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!closed_ && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!closed_) attempt_cancel_();
    return closed_;
  }

  // Puts bundles [from, to) on the input from a task of its own, then closes it when asked.
  void Feed(uint64_t from, uint64_t to, bool close) {
    // The input queue is bounded, so feeding from the test's own thread could block before the
    // test gets to advance the clock. A feeder stuck on a full queue is freed when the attempt
    // ends, and then leaves without closing the input. Only the last feed of a test should close
    // it: a session cannot succeed while the input is open, and nothing may follow the close.
    wg_.Go([this, from, to, close](const base::Context&) {
      for (uint64_t id = from; id < to; ++id) {
        if (!input_->Send(attempt_ctx_, MakeBundle(id)).ok()) return base::OkStatus();
      }
      if (close) input_->Close();
      return base::OkStatus();
    });
  }

  // Waits until the stage sleeps in its back-off, then lets `d` of fake time pass.
  void PassBackoff(base::Duration d = std::chrono::seconds(MIN_BACKUP_SEND_BACKOFF)) {
    // The wait is needed because a sleep counts from the time at which it begins. If the clock
    // moved before the stage slept, that time would be lost and the stage would sleep on with
    // nobody to wake it.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(d);
  }

  std::vector<uint64_t> Acked() const {
    std::lock_guard lock(mu_);
    return acked_;
  }
  // Waits for real (10 s at most) until the collector has taken `n` bundles: the stage hands a
  // bundle on before the collector's own task records it.
  void WaitForAcked(size_t n) const {
    // Returns without a word when the time is up, so callers check Acked() afterwards to tell
    // success from a timeout.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Acked().size() < n && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::vector<base::Status> Shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  std::vector<std::string> Logged() const {
    std::lock_guard lock(mu_);
    return logged_;
  }
  std::vector<base::Status> Refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  // Lets `n` back-offs pass after failures in a row, each as long as the longest it can be.
  void PassBackoffs(int n, bool reset = false) {
    for (int i = 0; i < n; ++i) {
      // Each failure in a row doubles the base, and a tenth plus one second is added for the
      // spread: the steps are 9, 18, 36 and 71 seconds for bases of 8, 16, 32 and 64. With `reset`
      // the base stays at 8, so each step is 9 seconds, which fits sessions that made progress.
      const int64_t s = MIN_BACKUP_SEND_BACKOFF << (reset ? 0 : i);
      ASSERT_NO_FATAL_FAILURE(PassBackoff(std::chrono::seconds(s + s / 10 + 1)));
    }
  }
  // The stage also reports an OK status to clear an earlier error. Those entries are left out
  // here, so the size of the result is the number of failures shown.
  std::vector<base::Status> ShownErrors() const {
    std::vector<base::Status> errors;
    for (const base::Status& s : Shown()) {
      if (!s.ok()) errors.push_back(s);
    }
    return errors;
  }
  // Counted at the server, so it covers calls that really arrived. The token of the approval came
  // with the CreateBackup reply and does not count as a renewal.
  size_t TokenRenewals() const { return svc_.server().Calls(tb::kGetBackupTokenMethod).size(); }
  // May be called while the stage runs: some tests change the storage's behaviour between two
  // sessions, during the back-off.
  void Knobs(const std::function<void(tb::StorageKnobs&)>& change) {
    storage_->UpdateKnobs(change);
  }

  testing_util::TempDir dir_;
  std::unique_ptr<tb::StorageService> storage_;
  tb::FakeBackupService svc_;  // after storage_: it stops serving before storage_ goes
  std::unique_ptr<helpers::ServiceClientCreator> factory_;
  StreamLog streams_;
  std::unique_ptr<RecordingConnector> connector_;
  std::string asset_, backup_, token_;

  testing_fakeclock::FakeClock clock_;
  // Contexts derived from this one take their time from the fake clock, which is how back-offs and
  // call limits come under the test's control. The clock is declared first because this
  // initializer uses it.
  const base::Context root_ = base::Context::Background(clock_);
  base::Context backup_ctx_, attempt_ctx_;
  base::CancelFunc backup_cancel_, attempt_cancel_;
  std::shared_ptr<BundleQueue> input_ = std::make_shared<BundleQueue>(kInvalidateQueueSize);
  TokenChecker tokens_;

  // Guards the acknowledged, shown, refused and logged lists, which the collector, the stage's
  // callbacks and the log hook fill while the test thread reads them. closed_ is atomic instead,
  // because WaitForClose polls it without the lock.
  mutable std::mutex mu_;
  std::vector<uint64_t> acked_;
  std::vector<base::Status> shown_;
  std::vector<base::Status> refused_;
  std::atomic<bool> closed_{false};  // the stage closed its output
  std::vector<std::string> logged_;

  base::TaskGroup wg_;  // last: joined before anything the tasks use goes
};

TEST_F(SendPipeTest, NoBundlesOpensOneStreamSendsNothingAndDrains) {
  // The input is closed before the stage starts, so its first session finds nothing to send. It
  // still has to open a stream and drain it, hence one stream with no request.
  input_->Close();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(wg_.Wait().ok());

  const tb::SendFilesStats stats = storage_->SendFilesStatistics();
  EXPECT_EQ(stats.streams, 1);
  EXPECT_EQ(stats.requests, 0);
  EXPECT_THAT(Acked(), IsEmpty());
  EXPECT_THAT(ShownErrors(), IsEmpty());
}

TEST_F(SendPipeTest, AllBundlesAreAcknowledgedInOrderOnOneStream) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // 40 bundles are far more than the 7 that may travel unacknowledged, so sending can only go on
  // while acknowledgements are taken. The clock is not moved: a session that failed would leave
  // the stage asleep and the wait below would not return.
  Feed(0, 40, true);
  ASSERT_TRUE(wg_.Wait().ok());

  EXPECT_THAT(Acked(), ElementsAreArray(Range(0, 40)));
  ASSERT_EQ(streams_.Streams().size(), 1u);
  EXPECT_THAT(streams_.Streams()[0], ElementsAreArray(Range(0, 40)));
  EXPECT_EQ(storage_->SendFilesStatistics().replies, 40);
  EXPECT_THAT(ShownErrors(), IsEmpty());
}

// The stream breaks once bundles 0 to 6 (at least) were sent and 0 to 3 acknowledged.
TEST_F(SendPipeTest, ABrokenStreamResendsWhatWasNotAcknowledgedFirstAndInOrder) {
  // The storage holds its first reply until it has read 7 requests, answers 4 and then breaks the
  // stream. The first stream therefore carries at least 7 bundles, and up to all 10, since each
  // acknowledgement makes room for another. This is why its length is checked as a range.
  Knobs([](tb::StorageKnobs& k) {
    k.hold_first_reply_until = 7;
    k.send_files_fault = tb::SendFilesFault{.after_replies = 4};
  });
  ASSERT_NO_FATAL_FAILURE(Start());
  Feed(0, 10, false);
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the first session failed
  ASSERT_THAT(ShownErrors(), ::testing::SizeIs(1));
  EXPECT_THAT(ShownErrors()[0].message(), StartsWith("failed to ack bundle 4 ("));
  EXPECT_THAT(ShownErrors()[0].message(), HasSubstr("stream broken by test"));
  WaitForAcked(4);
  EXPECT_THAT(Acked(), ElementsAreArray(Range(0, 4)));
  // New bundles arrive while the stage sleeps. The second session has to send 4 to 9 before them,
  // though the input already has work waiting; the input was left open until now so that the
  // backup had more to come.
  Feed(10, 15, true);
  clock_.Advance(std::chrono::seconds(MIN_BACKUP_SEND_BACKOFF));
  ASSERT_TRUE(wg_.Wait().ok());

  EXPECT_THAT(Acked(), ElementsAreArray(Range(0, 15)));  // each once, in order
  const auto streams = streams_.Streams();
  ASSERT_EQ(streams.size(), 2u);
  ASSERT_GE(streams[0].size(), 7u);
  EXPECT_THAT(streams[0], ElementsAreArray(Range(0, streams[0].size())));
  EXPECT_THAT(streams[1], ElementsAreArray(Range(4, 15)));  // 4..9 first, 0..3 never again
  EXPECT_THAT(Logged(), Contains("Failed to send changes, going to backoff"));
  // The next session cleared the error it showed.
  EXPECT_TRUE(Shown().back().ok());
}

// The storage ends the stream with OK while bundles remain: after 3 replies, or before
// any reply. Either is a failure to retry, never the end of the stage.
TEST_F(SendPipeTest, AStreamTheStorageEndsWithOkAfterSomeRepliesIsRetried) {
  Knobs([](tb::StorageKnobs& k) {
    k.send_files_fault =
        tb::SendFilesFault{.kind = tb::SendFilesFault::Kind::kEndOk, .after_replies = 3};
  });
  ASSERT_NO_FATAL_FAILURE(Start());
  Feed(0, 10, true);
  ASSERT_NO_FATAL_FAILURE(PassBackoff());
  ASSERT_TRUE(wg_.Wait().ok());

  ASSERT_THAT(ShownErrors(), ::testing::SizeIs(1));
  // Either side may meet the end first, the sender in a write or the receiver in a read, so only
  // the beginning that both messages share is checked.
  EXPECT_THAT(ShownErrors()[0].message(), StartsWith("failed to "));
  EXPECT_THAT(Acked(), ElementsAreArray(Range(0, 10)));
  const auto streams = streams_.Streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_THAT(streams[1], ElementsAreArray(Range(3, 10)));
}

TEST_F(SendPipeTest, AStreamTheStorageEndsWithOkBeforeAnyReplyIsRetried) {
  // Here the side that fails is certain. After 7 bundles the sender waits for room behind the
  // receiver and not in a write, so the receiver meets the end while it awaits bundle 0. That
  // allows the exact text below, and all 9 bundles belong to the second stream.
  Knobs([](tb::StorageKnobs& k) {
    k.hold_first_reply_until = 7;
    k.send_files_fault =
        tb::SendFilesFault{.kind = tb::SendFilesFault::Kind::kEndOk, .after_replies = 0};
  });
  ASSERT_NO_FATAL_FAILURE(Start());
  Feed(0, 9, true);
  ASSERT_NO_FATAL_FAILURE(PassBackoff());
  ASSERT_TRUE(wg_.Wait().ok());

  ASSERT_THAT(ShownErrors(), ::testing::SizeIs(1));
  EXPECT_EQ(ShownErrors()[0].message(), "failed to ack bundle 0 (1061 bytes) - EOF");
  EXPECT_THAT(Acked(), ElementsAreArray(Range(0, 9)));
  const auto streams = streams_.Streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_THAT(streams[1], ElementsAreArray(Range(0, 9)));
}

// The storage ended the stream with OK after acknowledging all that was sent; the next send
// meets the end of the stream while the receiver waits for nothing. The half-close and the drain
// would both succeed on such a stream, yet bundles 3 to 5 were never sent.
TEST_F(SendPipeTest, ASessionWhoseStreamEndedBeforeTheInputWasDrainedFails) {
  // The first stream takes bundles 0 to 2 and ends at the fourth write. All three acknowledgements
  // are awaited before more is fed, so the receiver owes nothing and the write of bundle 3 is what
  // discovers the end. The second session gets a default script and finishes the job.
  connector_->scripts = {Script{.accept = 3}};
  ASSERT_NO_FATAL_FAILURE(Start());
  Feed(0, 3, false);
  WaitForAcked(3);
  ASSERT_THAT(Acked(), ElementsAreArray(Range(0, 3)));
  Feed(3, 6, true);
  ASSERT_NO_FATAL_FAILURE(PassBackoff());
  ASSERT_TRUE(wg_.Wait().ok());

  ASSERT_THAT(ShownErrors(), ::testing::SizeIs(1));
  EXPECT_EQ(ShownErrors()[0].message(),
            fmt::format("failed to send bundle 3 ({} bytes) - storage ended the stream before "
                        "every bundle was acknowledged",
                        MakeBundle(3)->Serialized->ByteSizeLong()));
  EXPECT_THAT(Acked(), ElementsAreArray(Range(0, 6)));
}

// Every bundle was acknowledged, but the stream ends with an error as it drains: one more session
// follows that sends nothing and drains again.
TEST_F(SendPipeTest, ADrainErrorAfterEveryAckLeadsToOneMoreEmptySession) {
  connector_->scripts = {
      Script{.end = grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection reset")}};
  ASSERT_NO_FATAL_FAILURE(Start());
  Feed(0, 4, true);
  ASSERT_NO_FATAL_FAILURE(PassBackoff());
  ASSERT_TRUE(wg_.Wait().ok());

  ASSERT_THAT(ShownErrors(), ::testing::SizeIs(1));
  EXPECT_EQ(ShownErrors()[0].message(), "rpc error: code = Unavailable desc = connection reset");
  EXPECT_THAT(Acked(), ElementsAreArray(Range(0, 4)));
  // Scripted streams do not pass through StreamLog, so the sessions are counted by their token
  // checks, one before each stream: the failed drain and the empty session after it.
  EXPECT_THAT(tokens_.Seen(), ::testing::SizeIs(2));
}

// One way for the storage to end the backup: the status it sends, the test that recognises it in
// the backup's cause, and the log line expected. Status and test are function pointers, so they
// are called when the test runs and not when the table is built.
struct StopCase {
  const char* name;
  const grpc::Status& (*status)();
  bool (*is)(const base::Status&);
  const char* logged;
};

class SendPipeStopTest : public SendPipeTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SendPipeStopTest, EndsTheWholeBackupWithTheStoragesErrorAndNoBackoff) {
  const StopCase& c = GetParam();
  Knobs([&](tb::StorageKnobs& k) {
    k.send_files_fault = tb::SendFilesFault{.after_replies = 2, .status = c.status()};
  });
  ASSERT_NO_FATAL_FAILURE(Start());
  // 20 bundles are more than the stage takes before it ends, so the feeder may be left blocked on
  // the input. It gets free because cancelling the backup also ends the attempt it sends under;
  // without that the wait below would hang.
  Feed(0, 20, true);
  ASSERT_TRUE(wg_.Wait().ok());  // no fake time passes: no back-off

  EXPECT_TRUE(backup_ctx_.Done());
  // The cause shows that the stage passed on the storage's own error and did not cancel with one
  // of its own making.
  EXPECT_TRUE(c.is(backup_ctx_.Cause())) << backup_ctx_.Cause().message();
  EXPECT_THAT(Acked(), ElementsAreArray(Range(0, 2)));
  EXPECT_EQ(storage_->SendFilesStatistics().streams, 1);
  EXPECT_THAT(Logged(), Contains(c.logged));
  EXPECT_THAT(Logged(), Not(Contains("Failed to send changes, going to backoff")));
  EXPECT_THAT(ShownErrors(), IsEmpty());
}

// The last argument names each test after its case. GoogleTest accepts letters, digits and
// underscores there and needs every name to be unique, which new cases have to respect.
INSTANTIATE_TEST_SUITE_P(
    Codes, SendPipeStopTest,
    ::testing::Values(
        StopCase{"WantExit", &dt::ErrCodeServerWantExit, &dt::IsServerWantExit,
                 "Storage wants to stop the stream and retry from CreateBackup"},
        StopCase{"Finalized", &dt::ErrCodeBackupFinalized, &dt::IsBackupFinalized,
                 "Storage indicates the backup was already finalized and should retry from "
                 "CreateBackup"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendPipeTest, ARejectedTokenIsDroppedAndTheNextSessionFetchesANewOne) {
  Knobs([](tb::StorageKnobs& k) { k.reject_tokens = 1; });
  ASSERT_NO_FATAL_FAILURE(Start());
  Feed(0, 5, true);
  ASSERT_NO_FATAL_FAILURE(PassBackoff());
  ASSERT_TRUE(wg_.Wait().ok());

  // The approval's token was still valid, yet the second session asked for a new one.
  EXPECT_THAT(tokens_.Seen(), ElementsAreArray({token_, std::string()}));
  EXPECT_EQ(TokenRenewals(), 1u);
  // A rejected token has a log line of its own in place of the general one, yet it is still shown
  // as an error and still followed by a back-off.
  EXPECT_THAT(Logged(), Contains("Storage rejected backup token, re-acquiring from C&C"));
  EXPECT_THAT(Logged(), Not(Contains("Failed to send changes, going to backoff")));
  ASSERT_THAT(ShownErrors(), ::testing::SizeIs(1));
  EXPECT_THAT(ShownErrors()[0].message(), HasSubstr("storage token rejected"));
  EXPECT_THAT(Acked(), ElementsAreArray(Range(0, 5)));
}

// The storage reads requests without replying: the sender stops at 7 unacknowledged bundles, and
// the missing reply fails the session once the receive limit passed.
TEST_F(SendPipeTest, AtMostSevenBundlesTravelUnacknowledgedAndAMissingReplyTimesOut) {
  // The first reply would come after 8 requests, but the stage sends no more than 7 without one,
  // so it cannot come. Sender and storage wait for each other until the receive limit ends the
  // session.
  Knobs([](tb::StorageKnobs& k) { k.hold_first_reply_until = 8; });
  // The wait for the first reply is armed a second of fake time before any later send's limit,
  // so that only the receive limit runs out, and only once it was armed.
  streams_.HoldAfterFirstWrite();
  ASSERT_NO_FATAL_FAILURE(Start());
  Feed(0, 12, true);
  ASSERT_TRUE(streams_.WaitForReaderAfter(1));
  // In fake time the read starts at 0 and runs out at 3600 s. The writes released after this step
  // start at 1 s and run out at 3601 s. The later advance by 3599 s reaches exactly 3600 s, so the
  // read fails and no write does.
  clock_.Advance(std::chrono::seconds(1));
  streams_.Release();
  ASSERT_TRUE(streams_.WaitForReaderAfter(7));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A write that succeeded may still be on its way, so this waits until the storage has read all 7
  // before the count is compared.
  while (storage_->SendFilesStatistics().requests < 7 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock_.Advance(SEND_BUNDLE_TIMEOUT - std::chrono::seconds(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // in the back-off
  EXPECT_EQ(storage_->SendFilesStatistics().requests, 7);
  EXPECT_EQ(streams_.Streams()[0].size(), 7u);
  ASSERT_THAT(ShownErrors(), ::testing::SizeIs(1));
  EXPECT_THAT(ShownErrors()[0].message(), StartsWith("failed to ack bundle 0 ("));
  EXPECT_TRUE(base::Is(ShownErrors()[0], base::kDeadlineExceeded)) << ShownErrors()[0].message();

  // Lifted while the stage still sleeps, so the next session is answered at once; otherwise it
  // would run into the same limit.
  Knobs([](tb::StorageKnobs& k) { k.hold_first_reply_until = 0; });
  clock_.Advance(std::chrono::seconds(MIN_BACKUP_SEND_BACKOFF));
  ASSERT_TRUE(wg_.Wait().ok());
  EXPECT_THAT(Acked(), ElementsAreArray(Range(0, 12)));
  EXPECT_THAT(streams_.Streams()[1], ElementsAreArray(Range(0, 12)));
}

// A storage that refuses the bundle at the head of every session: an answer that resending cannot
// change ends the volume at once, one that may pass ends it after MAX_REFUSED_SESSIONS sessions
// without an acknowledgement. The backup itself goes on.
class SendPipeRefusalTest : public SendPipeTest,
                            public ::testing::WithParamInterface<grpc::StatusCode> {};

TEST_P(SendPipeRefusalTest, EndsTheVolumeWithTheStoragesError) {
  const grpc::StatusCode code = GetParam();
  // An answer that is final takes one session, the others take MAX_REFUSED_SESSIONS, which is 5.
  // The stage gives up right after the last failure without sleeping again, so one back-off fewer
  // than sessions has to pass: none or 4.
  const int sessions = IsFinalRefusal(base::Status::FromGrpc(code, "")) ? 1 : MAX_REFUSED_SESSIONS;
  Knobs([&](tb::StorageKnobs& k) {
    k.send_files_fault = tb::SendFilesFault{
        .after_replies = 0, .status = grpc::Status(code, "refused"), .streams = -1};
  });
  ASSERT_NO_FATAL_FAILURE(Start());
  Feed(0, 3, true);
  ASSERT_NO_FATAL_FAILURE(PassBackoffs(sessions - 1));
  // Checked before the join because this wait is bounded and cancels a stage that still retries.
  // Joining first would hang the test in that case.
  ASSERT_TRUE(WaitForClose()) << "the stage kept on retrying";
  ASSERT_TRUE(wg_.Wait().ok());

  ASSERT_THAT(Refused(), ::testing::SizeIs(1));
  EXPECT_EQ(base::GrpcCode(Refused()[0]), code);
  EXPECT_EQ(storage_->SendFilesStatistics().streams, sessions);
  EXPECT_THAT(Acked(), IsEmpty());
  // Giving up a volume goes through the refusal handler, so the backup must be left running. This
  // is the difference from the storage's two stop codes.
  EXPECT_FALSE(backup_ctx_.Done());
  EXPECT_THAT(Logged(), Contains("Storage keeps refusing the bundle, giving up the volume"));
}

INSTANTIATE_TEST_SUITE_P(Codes, SendPipeRefusalTest,
                         ::testing::Values(grpc::StatusCode::INVALID_ARGUMENT,
                                           grpc::StatusCode::OUT_OF_RANGE,
                                           grpc::StatusCode::PERMISSION_DENIED,
                                           grpc::StatusCode::RESOURCE_EXHAUSTED,
                                           grpc::StatusCode::FAILED_PRECONDITION),
                         [](const auto& info) { return base::GrpcCodeName(info.param); });

// Faults on the way to the storage are retried past the bound, and so are refusals between which
// the storage acknowledged something: each session made progress.
struct RetryCase {
  const char* name;
  // Says how a session fails; the number of streams it applies to is overwritten in the test, so
  // setting it in a case has no effect.
  tb::SendFilesFault fault;
  bool progress;  // each session acknowledges a bundle: the back-off starts again
  // GoogleTest finds this function by its argument type and prints the case by name in failure
  // messages, where it would otherwise dump the raw bytes of the struct.
  friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
};

class SendPipeRetryTest : public SendPipeTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(SendPipeRetryTest, RetriesPastTheBoundUntilDone) {
  const RetryCase& c = GetParam();
  // 7 failing sessions, two more than the bound of 5, so a stage that counted these faults as
  // refusals would give up before the end.
  const int failing = MAX_REFUSED_SESSIONS + 2;
  Knobs([&](tb::StorageKnobs& k) {
    k.send_files_fault = c.fault;
    k.send_files_fault->streams = failing;
  });
  ASSERT_NO_FATAL_FAILURE(Start());
  // One bundle more than failing sessions. When each failing session acknowledges one, the seven
  // of them deal with bundles 0 to 6, and bundle 7 is left for the eighth, which succeeds. With
  // fewer bundles a late session would have nothing left to be refused.
  Feed(0, failing + 1, true);
  // Without progress the back-offs grow up to a base of 512 s for the seventh. With progress each
  // one starts again at 8 s, so the short steps are enough, and a stage that did not reset would
  // sleep past them.
  ASSERT_NO_FATAL_FAILURE(PassBackoffs(failing, c.progress));
  ASSERT_TRUE(WaitForClose()) << "the stage kept on retrying";
  ASSERT_TRUE(wg_.Wait().ok());

  EXPECT_THAT(Refused(), IsEmpty());
  EXPECT_THAT(Acked(), ElementsAreArray(Range(0, failing + 1)));
  EXPECT_EQ(storage_->SendFilesStatistics().streams, failing + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SendPipeRetryTest,
    ::testing::Values(
        RetryCase{"Unavailable", {.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")}},
        RetryCase{"DeadlineExceeded",
                  {.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow")}},
        RetryCase{"DroppedConnection", {.kind = tb::SendFilesFault::Kind::kDrop}},
        RetryCase{"RefusedAfterAnAcknowledgement",
                  {.after_replies = 1,
                   .status = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "refused")},
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendPipeTest, CancellingTheAttemptDuringTheBackoffEndsTheStage) {
  svc_.faults().Fail(tb::StorageService::kSendFiles,
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), -1);
  ASSERT_NO_FATAL_FAILURE(Start());
  Feed(0, 3, true);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The clock is not moved after this, so the stage can only end if the cancellation itself wakes
  // it from its sleep. The backup is the parent of the attempt and stays open.
  attempt_cancel_();
  ASSERT_TRUE(wg_.Wait().ok());
  EXPECT_THAT(Acked(), IsEmpty());
  EXPECT_FALSE(backup_ctx_.Done());
}

// The commander's paused answer cancels the backup with its own 1001 while a stream is open.
TEST_F(SendPipeTest, ABackupCancelledElsewhereEndsTheStageQuietly) {
  Knobs([](tb::StorageKnobs& k) { k.withhold_replies = true; });
  ASSERT_NO_FATAL_FAILURE(Start());
  Feed(0, 3, true);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the storage has read all three bundles, so the cancellation meets a stage that has
  // sent everything and waits for replies on an open stream.
  while (storage_->SendFilesStatistics().requests < 3 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The code is the same 1001 that the storage uses to stop a backup, but here it comes through
  // the context and not from the stream. The stage must not report it as the storage's wish, which
  // the log checks below confirm.
  backup_cancel_(base::Status::FromGrpc(1001, "backups are paused"));
  ASSERT_TRUE(wg_.Wait().ok());

  EXPECT_THAT(Acked(), IsEmpty());
  EXPECT_THAT(Logged(),
              Not(Contains("Storage wants to stop the stream and retry from CreateBackup")));
  EXPECT_THAT(Logged(), Not(Contains("Failed to send changes, going to backoff")));
  EXPECT_THAT(ShownErrors(), IsEmpty());
}

TEST_F(SendPipeTest, ClientsThatCannotBeMadeFailTheStageBeforeItStarts) {
  struct Case {
    bool storage;
    const char* want;
  };
  for (const Case& c : {Case{true, "failed to create storage client - no channel"},
                        Case{false, "failed to create commander client - no channel"}}) {
    // Both errors are set anew in each round, so the failure of the first round does not carry
    // over into the second and only one client fails at a time.
    connector_->fail_storage = c.storage ? base::Status::Error("no channel") : base::OkStatus();
    connector_->fail_commander = c.storage ? base::OkStatus() : base::Status::Error("no channel");
    base::TaskGroup wg;
    // The cancel function and both callbacks are empty, since the stage is to fail before it could
    // call them. The group is local to the round, and its clean join shows that no task was left
    // behind in it.
    auto out = createSendPipe(root_, base::CancelFunc(), wg, input_, backup_, token_,
                              svc_.Address(tb::Side::kStorage), svc_.Address(tb::Side::kCommander),
                              *connector_, nullptr, std::ref(tokens_), nullptr);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status().message(), c.want);
    EXPECT_TRUE(wg.Wait().ok());
  }
  // The token is checked before each stream, so an empty list shows that no session began.
  EXPECT_THAT(tokens_.Seen(), IsEmpty());
}

}  // namespace
}  // namespace agent::tasks

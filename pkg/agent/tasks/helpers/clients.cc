/*
 * Builds the gRPC clients that an agent task uses and ties the lifetime of each to a channel of
 * its own. A creator holds settings assembled from modifiers; each Create call opens a fresh
 * channel with them, through a throttling relay where a rate source applies, and wraps the
 * generated client in a class that implements the task-facing interface. Calls then pass through
 * Forward, which hands back kErrClientClosed once Close has run. The commander and registration
 * clients also authorise calls, sharing the creator's signer, identity and token cache, so an
 * identity set on the creator reaches clients that already exist.
 */
#include "pkg/agent/tasks/helpers/clients.h"

#include <errno.h>

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <utility>

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include "pkg/base/io.h"
#include "pkg/security/authrpc/auth_client.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/relay.h"

namespace agent::tasks::helpers {
namespace {

namespace log = sinkkit::log;
using security::auth::ClientAuthenticator;

using InterceptorFactory = grpc::experimental::ClientInterceptorFactoryInterface;

// Reads the whole file as bytes; the content is not checked here to be PEM. A path that cannot be
// opened gives a status that carries the path and errno, which stops OpenChannel before any
// channel exists.
base::Result<std::string> ReadPemFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::ErrnoStatus("open", path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::ErrnoStatus("read", path, errno);
  return text.str();
}

// The connection is still encrypted, but the server's identity is not checked. Three separate
// checks have to be turned off: the certificate chain, the verifier that would otherwise compare
// the host name, and the per-call comparison of the call's host with the certificate. Leaving one
// on could still refuse a self-signed or differently named server.
std::shared_ptr<grpc::ChannelCredentials> UncheckedTlsCredentials() {
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_verify_server_certs(false);
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  options.set_check_call_host(false);
  return grpc::experimental::TlsCredentials(options);
}

// The relay dials its target itself, so a throttled channel needs a plain "host:port" (or
// "[v6]:port") address rather than any target gRPC would resolve.
bool IsHostPort(std::string_view address) {
  // Ends up as the index of the colon before the port in both branches. For "[::1]:443" the search
  // finds "]:" at 4 and the increment moves to 5, so the port is "443"; for "host:443" it is 4.
  size_t colon;
  if (!address.empty() && address.front() == '[') {
    colon = address.find("]:");
    // A position below 2 means nothing stands between the brackets, as in "[]:443", where "]:" is
    // at 1.
    if (colon == std::string_view::npos || colon < 2) return false;
    ++colon;
  } else {
    colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (address.substr(0, colon).find_first_of(":/[] ") != std::string_view::npos) return false;
  }
  const std::string_view port = address.substr(colon + 1);
  return !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string_view::npos;
}

// gRPC takes these channel arguments as int milliseconds. The cast drops fractions, so 1.5 ms
// becomes 1.
int Millis(base::Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A channel and what lives only as long as it may be used.
struct Channel {
  std::shared_ptr<grpc::Channel> conn;
  std::unique_ptr<sinkkit::Relay> relay;  // storage channels with a rate source only
};

// Opens a channel for `address` as every client kind does; `rater` (storage only) routes it
// through a throttling relay, `interceptor` (commander and registration) is added to its calls.
// `max_receive_bytes` above 0 replaces gRPC's default limit (4 MiB) on a received message.
base::Result<Channel> OpenChannel(const ServiceClientSettings& settings, std::string_view address,
                                  const sinkkit::Rater& rater,
                                  std::unique_ptr<InterceptorFactory> interceptor,
                                  int max_receive_bytes = 0) {
  if (address.empty()) {
    return base::Status::FromKind(base::kInvalidArgument, "empty service address");
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  // With verification off the CA file is never opened, so caCertificatesFile may be unset.
  // Otherwise it is read again for each channel, and a replaced file takes effect with the next
  // client created.
  if (settings.insecureSkipVerify) {
    credentials = UncheckedTlsCredentials();
  } else {
    ASSIGN_OR_RETURN(std::string roots, ReadPemFile(settings.caCertificatesFile));
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(roots);
    credentials = grpc::SslCredentials(options);
  }

  grpc::ChannelArguments args;
  // A ping goes out after keepaliveTime without traffic, and the connection is given up if no
  // answer comes within keepaliveTimeout. With PERMIT_WITHOUT_CALLS at 0, a connection with no
  // call on it is not pinged.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(settings.keepaliveTime));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(settings.keepaliveTimeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // A server counts pings that come without data in between; by default it tolerates two before
  // it hangs up on the connection with every call on it. Never send more than that.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 2);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  // One connection per client: channels of different clients share nothing.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (max_receive_bytes > 0) args.SetMaxReceiveMessageSize(max_receive_bytes);

  Channel channel;
  std::string target(address);
  if (rater) {
    if (!IsHostPort(address)) {
      return base::Status::FromKind(
          base::kInvalidArgument,
          "address " + target + ": a throttled connection needs a host:port address");
    }
    // The relay has to run before the channel is created, since the channel's target comes from
    // it. ConfigureChannel must also come before the create call below, which takes args as they
    // are then.
    ASSIGN_OR_RETURN(channel.relay, sinkkit::Relay::Start(std::string(address),
                                                          sinkkit::GetThrottledDialer(rater)));
    channel.relay->ConfigureChannel(args);
    target = channel.relay->ChannelTarget();
  }

  std::vector<std::unique_ptr<InterceptorFactory>> interceptors;
  if (interceptor) interceptors.push_back(std::move(interceptor));
  // Creating the channel does not connect: gRPC does that when it is first needed, so an
  // unreachable server shows up in the calls and not here. The state query passes false so that it
  // does not start a connection either.
  channel.conn = grpc::experimental::CreateCustomChannelWithInterceptors(target, credentials, args,
                                                                         std::move(interceptors));
  // A target gRPC cannot use gives a channel that fails every call: a new channel is idle, that
  // one has failed from the start.
  if (channel.conn == nullptr || channel.conn->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    return base::Status::FromKind(base::kInvalidArgument, "the target uri is not valid: " + target);
  }
  return channel;
}

// The generated client of one service over the client's channel, released by Close. Calls take
// a reference under a shared lock, so a Close from another task never pulls the client from
// under a call in progress.
template <typename Generated>
class ChannelClient {
 public:
  ChannelClient(Channel channel, std::unique_ptr<Generated> generated)
      : channel_(std::move(channel)), generated_(std::move(generated)) {}

 protected:
  // Runs fn on the generated client and returns its result. The lock covers just the copying of
  // the pointer, so a long call does not hold up Close, and the local copy keeps the client alive
  // until fn returns. The return type is the one fn has; it must be constructible from a
  // base::Status, because a closed client returns kErrClientClosed without calling fn.
  template <typename Fn>
  auto Forward(Fn&& fn) -> decltype(fn(std::declval<Generated&>())) {
    std::shared_ptr<Generated> generated;
    {
      std::shared_lock lock(mu_);
      generated = generated_;
    }
    if (generated == nullptr) return base::Status::FromKind(kErrClientClosed);
    return fn(*generated);
  }

  // Drops the generated client and the channel, then stops the relay (after the channel, which
  // the relay must outlive).
  void Release() {
    // The relay is moved out under the lock but stopped after the lock is released, so that
    // Forward and DoAuthorize are not blocked while Stop runs. A second call finds null pointers
    // and does nothing, which lets Close be called by hand and again by the destructor.
    std::unique_ptr<sinkkit::Relay> relay;
    {
      std::unique_lock lock(mu_);
      generated_.reset();
      channel_.conn.reset();
      relay = std::move(channel_.relay);
    }
    if (relay) relay->Stop();
  }

  // Guards the two members below and, in AuthorizingClient, clientAuth. Readers take it shared and
  // copy a pointer; Release and ReleaseAuth take it exclusively. It is not recursive, so neither
  // may be called with it held.
  std::shared_mutex mu_;
  Channel channel_;
  std::shared_ptr<Generated> generated_;
};

// The commander's and the registration service's clients authorise their calls.
template <typename Generated>
class AuthorizingClient : public ChannelClient<Generated> {
 public:
  AuthorizingClient(Channel channel, std::unique_ptr<Generated> generated, std::string endpoint,
                    std::shared_ptr<ClientAuthenticator> auth)
      : ChannelClient<Generated>(std::move(channel), std::move(generated)),
        grpcEndpoint(std::move(endpoint)),
        clientAuth(std::move(auth)) {}

 protected:
  // Copies the authenticator under the lock and calls it outside, so a Close in the meantime
  // neither waits for the authorisation nor destroys the object under it. The closed check comes
  // first; an open client without an authenticator gives kErrNoAssetId.
  base::Result<base::Context> DoAuthorize(const base::Context& ctx) {
    std::shared_ptr<ClientAuthenticator> auth;
    {
      std::shared_lock lock(this->mu_);
      if (this->generated_ == nullptr) return base::Status::FromKind(kErrClientClosed);
      auth = clientAuth;
    }
    if (auth == nullptr) return base::Status::FromKind(security::auth::kErrNoAssetId);
    // The audience travels with each authorisation: clients of one factory that talk to
    // different addresses at the same time never share it.
    return auth->Authorize(ctx, grpcEndpoint);
  }
  void ReleaseAuth() {
    std::unique_lock lock(this->mu_);
    clientAuth.reset();
  }

  const std::string grpcEndpoint;
  std::shared_ptr<ClientAuthenticator> clientAuth;  // guarded by mu_
};

// AuthorizingClient is inherited privately, so users see just the CommanderClient interface while
// the methods here can use Forward, Release and the lock. Each RPC method is a thin pass to the
// generated method of the same name; replies, errors and the closed check all come through
// Forward.
class grpcCommanderClient final : public CommanderClient,
                                  AuthorizingClient<controlrpc::ControlClient> {
 public:
  using AuthorizingClient::AuthorizingClient;
  // Closes in this destructor, while all members and bases still exist. The call resolves to this
  // class's Close, and it has nothing left to release after an explicit one.
  ~grpcCommanderClient() override { (void)Close(); }

  base::Result<base::Context> Authorize(const base::Context& ctx) override {
    return DoAuthorize(ctx);
  }
  base::Status Close() override {
    ReleaseAuth();
    Release();
    return base::OkStatus();
  }

  // Capturing by reference is enough because Forward runs the lambda before it returns. The caller
  // keeps ownership of the context and must keep it alive for the duration of the call.
  base::Result<controlrpc::SyncReply> Sync(grpc::ClientContext* c,
                                           const controlrpc::SyncRequest& r) override {
    return Forward([&](auto& g) { return g.Sync(c, r); });
  }
  base::Result<controlrpc::AgentInfoReply> AgentInfo(
      grpc::ClientContext* c, const controlrpc::AgentInfoRequest& r) override {
    return Forward([&](auto& g) { return g.AgentInfo(c, r); });
  }
  base::Result<controlrpc::GetEncryptionKeyReply> GetEncryptionKey(
      grpc::ClientContext* c, const controlrpc::GetEncryptionKeyRequest& r) override {
    return Forward([&](auto& g) { return g.GetEncryptionKey(c, r); });
  }
  base::Result<controlrpc::CreateBackupReply> CreateBackup(
      grpc::ClientContext* c, const controlrpc::CreateBackupRequest& r) override {
    return Forward([&](auto& g) { return g.CreateBackup(c, r); });
  }
  base::Result<controlrpc::UpdateBackupReply> UpdateBackup(
      grpc::ClientContext* c, const controlrpc::UpdateBackupRequest& r) override {
    return Forward([&](auto& g) { return g.UpdateBackup(c, r); });
  }
  base::Result<controlrpc::GetBackupTokenReply> GetBackupToken(
      grpc::ClientContext* c, const controlrpc::GetBackupTokenRequest& r) override {
    return Forward([&](auto& g) { return g.GetBackupToken(c, r); });
  }
  base::Result<controlrpc::ResumeBackupReply> ResumeBackup(
      grpc::ClientContext* c, const controlrpc::ResumeBackupRequest& r) override {
    return Forward([&](auto& g) { return g.ResumeBackup(c, r); });
  }
  base::Result<controlrpc::FinalizeBackupReply> FinalizeBackup(
      grpc::ClientContext* c, const controlrpc::FinalizeBackupRequest& r) override {
    return Forward([&](auto& g) { return g.FinalizeBackup(c, r); });
  }
  base::Result<controlrpc::UpdateBackupHistoryReply> UpdateBackupHistory(
      grpc::ClientContext* c, const controlrpc::UpdateBackupHistoryRequest& r) override {
    return Forward([&](auto& g) { return g.UpdateBackupHistory(c, r); });
  }
  base::Result<controlrpc::NextTaskReply> NextTask(grpc::ClientContext* c,
                                                   const controlrpc::NextTaskRequest& r) override {
    return Forward([&](auto& g) { return g.NextTask(c, r); });
  }
  base::Result<controlrpc::UpdateTaskReply> UpdateTask(
      grpc::ClientContext* c, const controlrpc::UpdateTaskRequest& r) override {
    return Forward([&](auto& g) { return g.UpdateTask(c, r); });
  }
  base::Result<controlrpc::FinalizeTaskReply> FinalizeTask(
      grpc::ClientContext* c, const controlrpc::FinalizeTaskRequest& r) override {
    return Forward([&](auto& g) { return g.FinalizeTask(c, r); });
  }
  base::Result<controlrpc::GetRecoveryDataReply> GetRecoveryData(
      grpc::ClientContext* c, const controlrpc::GetRecoveryDataRequest& r) override {
    return Forward([&](auto& g) { return g.GetRecoveryData(c, r); });
  }
  base::Result<controlrpc::AgentLogReply> AgentLog(grpc::ClientContext* c,
                                                   const controlrpc::AgentLogRequest& r) override {
    return Forward([&](auto& g) { return g.AgentLog(c, r); });
  }
  base::Result<controlrpc::UpdateRestoreReply> UpdateRestore(
      grpc::ClientContext* c, const controlrpc::UpdateRestoreRequest& r) override {
    return Forward([&](auto& g) { return g.UpdateRestore(c, r); });
  }
  base::Result<controlrpc::FinalizeRestoreReply> FinalizeRestore(
      grpc::ClientContext* c, const controlrpc::FinalizeRestoreRequest& r) override {
    return Forward([&](auto& g) { return g.FinalizeRestore(c, r); });
  }
};

// Built like grpcCommanderClient, with the same authorisation path and Close, but over the asset
// service of registerrpc.
class grpcRegistrationClient final : public RegistrationClient,
                                     AuthorizingClient<registerrpc::AssetClient> {
 public:
  using AuthorizingClient::AuthorizingClient;
  ~grpcRegistrationClient() override { (void)Close(); }

  base::Result<base::Context> Authorize(const base::Context& ctx) override {
    return DoAuthorize(ctx);
  }
  base::Status Close() override {
    ReleaseAuth();
    Release();
    return base::OkStatus();
  }

  base::Result<registerrpc::RegisterReply> Register(
      grpc::ClientContext* c, const registerrpc::RegisterRequest& r) override {
    return Forward([&](auto& g) { return g.Register(c, r); });
  }
  base::Result<registerrpc::GetControlDeploymentReply> GetControlDeployment(
      grpc::ClientContext* c, const registerrpc::GetControlDeploymentRequest& r) override {
    return Forward([&](auto& g) { return g.GetControlDeployment(c, r); });
  }
};

// Has no authenticator of its own, so Close comes down to Release. This is the one client kind
// whose channel may carry a relay, which makes Release also stop the throttled connection.
class grpcStorageClient final : public StorageClient,
                                ChannelClient<datatransport::DataStorageClient> {
 public:
  using ChannelClient::ChannelClient;
  ~grpcStorageClient() override { (void)Close(); }

  base::Status Close() override {
    Release();
    return base::OkStatus();
  }

  base::Result<datatransport::CreateBackupReply> CreateBackup(
      grpc::ClientContext* c, const datatransport::CreateBackupRequest& r) override {
    return Forward([&](auto& g) { return g.CreateBackup(c, r); });
  }
  // Streaming calls take the context as a shared_ptr and pass it on, because the stream returned
  // here is used after this method has ended. On a closed client the lambda does not run and the
  // context reference is simply released with the parameter.
  base::Result<std::unique_ptr<datatransport::DataStorage_SendFilesClient>> SendFiles(
      std::shared_ptr<grpc::ClientContext> c) override {
    return Forward([&](auto& g) { return g.SendFiles(std::move(c)); });
  }
  base::Result<datatransport::SendBackupErrorsReply> SendBackupErrors(
      grpc::ClientContext* c, const datatransport::SendBackupErrorsRequest& r) override {
    return Forward([&](auto& g) { return g.SendBackupErrors(c, r); });
  }
  base::Result<datatransport::FinalizeBackupReply> FinalizeBackup(
      grpc::ClientContext* c, const datatransport::FinalizeBackupRequest& r) override {
    return Forward([&](auto& g) { return g.FinalizeBackup(c, r); });
  }
  base::Result<datatransport::UpdateVolumeHasReply> UpdateVolumeHash(
      grpc::ClientContext* c, const datatransport::UpdateVolumeHashRequest& r) override {
    return Forward([&](auto& g) { return g.UpdateVolumeHash(c, r); });
  }
  base::Result<datatransport::DiscardBackupReply> DiscardBackup(
      grpc::ClientContext* c, const datatransport::DiscardBackupRequest& r) override {
    return Forward([&](auto& g) { return g.DiscardBackup(c, r); });
  }
  base::Result<std::unique_ptr<datatransport::DataStorage_SendTelemetryClient>> SendTelemetry(
      std::shared_ptr<grpc::ClientContext> c) override {
    return Forward([&](auto& g) { return g.SendTelemetry(std::move(c)); });
  }
  base::Result<datatransport::CreateBundleReply> CreateTelemetryBundle(
      grpc::ClientContext* c, const datatransport::CreateTelemetryBundleRequest& r) override {
    return Forward([&](auto& g) { return g.CreateTelemetryBundle(c, r); });
  }
  base::Result<std::unique_ptr<datatransport::DataStorage_DownloadFilesClient>> DownloadFiles(
      std::shared_ptr<grpc::ClientContext> c) override {
    return Forward([&](auto& g) { return g.DownloadFiles(std::move(c)); });
  }
  base::Result<datatransport::StorageUsedReplyV2> GetStorageUsedV2(
      grpc::ClientContext* c, const datatransport::StorageUsedRequestV2& r) override {
    return Forward([&](auto& g) { return g.GetStorageUsedV2(c, r); });
  }
};

// The interface implemented is the AgentVersionClient of helpers; the template argument is the
// generated class of the same name in registerrpc. Keep the namespace on the second, or it names
// the interface.
class grpcAgentVersionClient final : public AgentVersionClient,
                                     ChannelClient<registerrpc::AgentVersionClient> {
 public:
  using ChannelClient::ChannelClient;
  ~grpcAgentVersionClient() override { (void)Close(); }

  base::Status Close() override {
    Release();
    return base::OkStatus();
  }
  base::Result<registerrpc::GetVersionReply> GetVersion(
      grpc::ClientContext* c, const registerrpc::GetVersionRequest& r) override {
    return Forward([&](auto& g) { return g.GetVersion(c, r); });
  }
};

// Wraps the browse service with plain request and reply calls; none of them returns a stream, so
// they take the caller's context as a plain pointer.
class grpcBrowseClient final : public BrowseClient, ChannelClient<datatransport::DataBrowseClient> {
 public:
  using ChannelClient::ChannelClient;
  ~grpcBrowseClient() override { (void)Close(); }

  base::Status Close() override {
    Release();
    return base::OkStatus();
  }

  base::Result<datatransport::ListBackupsReply> ListBackups(
      grpc::ClientContext* c, const datatransport::ListBackupsRequest& r) override {
    return Forward([&](auto& g) { return g.ListBackups(c, r); });
  }
  base::Result<datatransport::ListFilesReply> ListFiles(
      grpc::ClientContext* c, const datatransport::ListFilesRequest& r) override {
    return Forward([&](auto& g) { return g.ListFiles(c, r); });
  }
  base::Result<datatransport::GetServerOfBackupReply> GetServerOfBackup(
      grpc::ClientContext* c, const datatransport::GetServerOfBackupRequest& r) override {
    return Forward([&](auto& g) { return g.GetServerOfBackup(c, r); });
  }
  base::Result<datatransport::BackupServerByStartTimeReply> BackupServerByStartTime(
      grpc::ClientContext* c, const datatransport::BackupServerByStartTimeRequest& r) override {
    return Forward([&](auto& g) { return g.BackupServerByStartTime(c, r); });
  }
  base::Result<datatransport::GetBackupErrorsReply> GetBackupErrors(
      grpc::ClientContext* c, const datatransport::GetBackupErrorsRequest& r) override {
    return Forward([&](auto& g) { return g.GetBackupErrors(c, r); });
  }
  base::Result<datatransport::GetBackupChangesReply> GetBackupChanges(
      grpc::ClientContext* c, const datatransport::GetBackupChangesRequest& r) override {
    return Forward([&](auto& g) { return g.GetBackupChanges(c, r); });
  }
  base::Result<datatransport::VerifyEncryptionKeyReply> VerifyEncryptionKey(
      grpc::ClientContext* c, const datatransport::VerifyEncryptionKeyRequest& r) override {
    return Forward([&](auto& g) { return g.VerifyEncryptionKey(c, r); });
  }
  base::Result<datatransport::ListBundlesReply> ListBundles(
      grpc::ClientContext* c, const datatransport::ListBundlesRequest& r) override {
    return Forward([&](auto& g) { return g.ListBundles(c, r); });
  }
  base::Result<datatransport::GetBundleReply> GetBundle(
      grpc::ClientContext* c, const datatransport::GetBundleRequest& r) override {
    return Forward([&](auto& g) { return g.GetBundle(c, r); });
  }
  base::Result<datatransport::CreateBundleReply> CreateBundle(
      grpc::ClientContext* c, const datatransport::CreateBundleRequest& r) override {
    return Forward([&](auto& g) { return g.CreateBundle(c, r); });
  }
  base::Result<datatransport::CreateBundleReply> CreateMultiVersionBundle(
      grpc::ClientContext* c, const datatransport::CreateMultiVersionBundleRequest& r) override {
    return Forward([&](auto& g) { return g.CreateMultiVersionBundle(c, r); });
  }
  base::Result<datatransport::TeardownBundleReply> TeardownBundle(
      grpc::ClientContext* c, const datatransport::TeardownBundleRequest& r) override {
    return Forward([&](auto& g) { return g.TeardownBundle(c, r); });
  }
  base::Result<datatransport::ExtendBundleReply> ExtendBundle(
      grpc::ClientContext* c, const datatransport::ExtendBundleRequest& r) override {
    return Forward([&](auto& g) { return g.ExtendBundle(c, r); });
  }
  base::Result<datatransport::StorageUsedReply> GetStorageUsed(
      grpc::ClientContext* c, const datatransport::StorageUsedRequest& r) override {
    return Forward([&](auto& g) { return g.GetStorageUsed(c, r); });
  }
  base::Result<datatransport::DownloadFilesStatisticsReply> DownloadFilesStatistics(
      grpc::ClientContext* c, const datatransport::DownloadFilesStatisticsRequest& r) override {
    return Forward([&](auto& g) { return g.DownloadFilesStatistics(c, r); });
  }
  base::Result<datatransport::CreateBundleReply> ExportVdisk(
      grpc::ClientContext* c, const datatransport::ExportVdiskRequest& r) override {
    return Forward([&](auto& g) { return g.ExportVdisk(c, r); });
  }
};

// Makes one new channel per client, so closing one client leaves the others alone. settings_ is
// const, yet the signer, identity and token cache behind its pointers can change, and that is how
// the Set methods affect clients made earlier.
class grpcServiceClientCreator final : public ServiceClientCreator {
 public:
  explicit grpcServiceClientCreator(ServiceClientSettings settings)
      : settings_(std::move(settings)) {}

  base::Result<std::unique_ptr<AgentVersionClient>> CreateAgentVersionClient(
      std::string_view address) override {
    ASSIGN_OR_RETURN(Channel channel, Connect(address, nullptr, nullptr,
                                              "failed to establish agent update gRPC connection",
                                              "Agent update gRPC connection established"));
    // The generated client has to be made before channel is moved into the wrapper, since conn is
    // empty after the move. The same order holds in the other Create methods.
    auto generated = registerrpc::NewAgentVersionClient(channel.conn);
    return std::unique_ptr<AgentVersionClient>(
        new grpcAgentVersionClient(std::move(channel), std::move(generated)));
  }

  base::Result<std::unique_ptr<BrowseClient>> CreateBrowseClient(
      std::string_view address) override {
    ASSIGN_OR_RETURN(Channel channel, Connect(address, nullptr, nullptr,
                                              "failed to establish browse gRPC connection",
                                              "Browse gRPC connection established"));
    auto generated = datatransport::NewDataBrowseClient(channel.conn);
    return std::unique_ptr<BrowseClient>(
        new grpcBrowseClient(std::move(channel), std::move(generated)));
  }

  base::Result<std::unique_ptr<CommanderClient>> CreateCommanderClient(
      std::string_view address) override {
    // The interceptor and the client are given the same address string, the client keeping it as
    // grpcEndpoint, and both work with the creator's one token cache. Keep the two addresses
    // identical when changing this.
    ASSIGN_OR_RETURN(Channel channel, Connect(address, nullptr, Interceptor(address),
                                              "failed to establish commander gRPC connection",
                                              "Commander gRPC connection established"));
    auto auth = Authenticator(channel.conn);
    auto generated = controlrpc::NewControlClient(channel.conn);
    return std::unique_ptr<CommanderClient>(new grpcCommanderClient(
        std::move(channel), std::move(generated), std::string(address), std::move(auth)));
  }

  base::Result<std::unique_ptr<RegistrationClient>> CreateRegistrationClient(
      std::string_view address) override {
    ASSIGN_OR_RETURN(Channel channel, Connect(address, nullptr, Interceptor(address),
                                              "failed to establish registration gRPC connection",
                                              "Registration gRPC connection established"));
    auto auth = Authenticator(channel.conn);
    auto generated = registerrpc::NewAssetClient(channel.conn);
    return std::unique_ptr<RegistrationClient>(new grpcRegistrationClient(
        std::move(channel), std::move(generated), std::string(address), std::move(auth)));
  }

  base::Result<std::unique_ptr<StorageClient>> CreateStorageClient(
      std::string_view address) override {
    // The transfer rate source applies to storage alone. If it is unset, the channel goes straight
    // to the address, in whatever form gRPC accepts; if set, the address must be host:port. The
    // receive limit holds for each message on this channel, streamed ones included.
    ASSIGN_OR_RETURN(Channel channel,
                     Connect(address, settings_.transferRater, nullptr,
                             "failed to establish storage gRPC connection",
                             "Storage gRPC connection established", kMaxStorageReceiveMessageSize));
    auto generated = datatransport::NewDataStorageClient(channel.conn);
    return std::unique_ptr<StorageClient>(
        new grpcStorageClient(std::move(channel), std::move(generated)));
  }

  int64_t GetActiveThrottle() override {
    // Asks the rate source anew on each call, so the value is the current one; without a source
    // the result is 0.
    return settings_.transferRater ? settings_.transferRater() : 0;
  }

  void SetAssetID(std::string_view id) override {
    // Without WithAuth there is neither identity nor signer, and the call does nothing. Setting
    // the ID already in place keeps the cached tokens; a different one clears them before the new
    // ID is stored.
    if (settings_.assetIdentity) {
      // Tokens were issued to the old identity (an asset deleted and enrolled again): none of
      // them may be sent for the new one.
      if (settings_.assetIdentity->Get().AssetId != id) settings_.tokenCache->Clear();
      settings_.assetIdentity->SetAssetId(std::string(id));
    }
    // The issuer must follow the asset ID, or identity tokens would still be signed in the old
    // asset's name.
    if (settings_.signer) settings_.signer->SetIssuer(std::string(id));
  }
  // Changes the signer that existing clients share, so a key handed over after their creation is
  // used by them too.
  void SetPrivateKey(const security::RsaPrivateKey& key) override {
    // A refused key leaves the signer without one; token creation then says so.
    if (settings_.signer) settings_.signer->SetPrivateKey(key).IgnoreError();
  }
  void SetTenantID(std::string_view id) override {
    if (settings_.assetIdentity) settings_.assetIdentity->SetTenantId(std::string(id));
  }

 private:
  // Opens the channel of one client kind: a failure is wrapped with `failure`, success is logged
  // as `established`.
  base::Result<Channel> Connect(std::string_view address, const sinkkit::Rater& rater,
                                std::unique_ptr<InterceptorFactory> interceptor,
                                std::string_view failure, std::string_view established,
                                int max_receive_bytes = 0) const {
    auto channel =
        OpenChannel(settings_, address, rater, std::move(interceptor), max_receive_bytes);
    if (!channel.ok()) return base::Wrap(channel.status(), failure);
    log::Debug(established);
    return channel;
  }
  std::unique_ptr<InterceptorFactory> Interceptor(std::string_view address) const {
    return security::auth::NewRejectedTokenInterceptorFactory(settings_.tokenCache,
                                                              std::string(address));
  }
  // Null without WithAuth: there is no identity to sign for.
  std::shared_ptr<ClientAuthenticator> Authenticator(
      const std::shared_ptr<grpc::Channel>& conn) const {
    // WithAuth sets both together. A null result does not stop the client from being created; it
    // surfaces as kErrNoAssetId from Authorize.
    if (!settings_.signer || !settings_.assetIdentity) return nullptr;
    std::shared_ptr<security::authrpc::AuthClient> auth_client =
        security::authrpc::NewAuthClient(conn);
    return std::make_shared<ClientAuthenticator>(settings_.signer, std::move(auth_client),
                                                 settings_.assetIdentity, settings_.tokenCache);
  }

  // Fixed after construction; the shared parts are thread-safe themselves.
  const ServiceClientSettings settings_;
};

}  // namespace

bool IsAuthRejectionError(const base::Status& err) { return security::auth::IsRejectedToken(err); }

// The modifier keeps a copy of the key and can be applied to several settings. Each application
// makes a fresh identity and signer, so creators built from the same modifier do not share an
// asset ID.
ConnectorModifier WithAuth(security::RsaPrivateKey key) {
  return [key = std::move(key)](ServiceClientSettings& s) {
    s.assetIdentity = std::make_shared<security::auth::AssetIdentity>();
    security::auth::AuthConfig config;
    config.TokenLifetime = kIdentityTokenLifetime;
    s.signer = security::auth::NewSigner(std::move(config));
    // An absent key is handed over later with SetPrivateKey.
    s.signer->SetPrivateKey(key).IgnoreError();
  };
}

ConnectorModifier WithTransferRater(sinkkit::Rater rater) {
  return [rater = std::move(rater)](ServiceClientSettings& s) { s.transferRater = rater; };
}

ConnectorModifier WithInsecure(bool insecure) {
  return [insecure](ServiceClientSettings& s) { s.insecureSkipVerify = insecure; };
}

// Whatever the value, OpenChannel sets GRPC_COMPRESS_NONE; true just makes the creator log a
// notice.
ConnectorModifier WithCompression(bool compression) {
  return [compression](ServiceClientSettings& s) { s.compression = compression; };
}

// Keeps just the path. A missing file is reported by the Create call that opens it, not here.
ConnectorModifier WithCACertificates(std::string path) {
  return [path = std::move(path)](ServiceClientSettings& s) { s.caCertificatesFile = path; };
}

// Applies the modifiers in the order given, so a later one overrides an earlier one that sets the
// same field, and empty ones are skipped. The token cache is made first and does not depend on
// WithAuth, because the interceptors take it in either case.
std::unique_ptr<ServiceClientCreator> CreateGRPCServiceClientCreator(
    const std::vector<ConnectorModifier>& options) {
  ServiceClientSettings settings;
  settings.tokenCache = security::auth::NewTokenCache();
  for (const ConnectorModifier& option : options) {
    if (option) option(settings);
  }
  if (settings.compression) {
    // Static, so the notice appears once per process however many creators ask for compression.
    static std::once_flag once;
    std::call_once(once, [] {
      log::Info("lz4 compression is not available in this build; calls are sent uncompressed");
    });
  }
  return std::make_unique<grpcServiceClientCreator>(std::move(settings));
}

}  // namespace agent::tasks::helpers

// The service client factory: every call of the agent and the updater to the backup service goes
// through a client that a ServiceClientCreator made for one service at one address.
//
// Each client owns one gRPC channel, opened without network I/O (the first call connects):
//   - TLS, trusting the system's certificate bundle (or the file WithCACertificates names); the
//     certificate check is off only with WithInsecure(true), which the agent takes from its local
//     settings alone;
//   - keepalive: a ping after 60 s without activity, 30 s to answer it, none while no call runs,
//     and at most two pings before the agent sends data again, which a server's default ping
//     policy tolerates, so a long quiet call is never cut off for pinging too often;
//   - no message compression: gRPC C++ cannot register the "lz4" compressor, so calls go
//     uncompressed (identity, which every peer accepts) even when WithCompression(true) asked for
//     it; that is logged once per process. Nothing else is sent in its place.
//   - storage channels of a factory with a rate source reach their address through a
//     sinkkit::Relay whose upstream connection is throttled (GetThrottledDialer): the rate is read
//     again before every read and write. TLS stays end to end.
//   - commander and registration channels drop the cached asset token of their address when a
//     call on them is rejected (IsAuthRejectionError), so the next Authorize fetches a new one.
//
// Calling order: create the client; for the commander and the registration service (enrolment
// excepted) call Authorize and make the calls with the context it returns; close the client on
// every way out (its destructor closes it too). Storage calls carry the storage token
// (common::AddStorageTokenToContext) instead; agent-version calls carry none.
#ifndef ORVEL_PKG_AGENT_TASKS_HELPERS_CLIENTS_H_
#define ORVEL_PKG_AGENT_TASKS_HELPERS_CLIENTS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/controlrpc/client.h"
#include "pkg/datatransport/browse_client.h"
#include "pkg/datatransport/storage_client.h"
#include "pkg/registerrpc/clients.h"
#include "pkg/security/auth/authenticator.h"
#include "pkg/security/auth/signer.h"
#include "pkg/security/rsa.h"
#include "pkg/sinkkit/throttle.h"

namespace agent::tasks::helpers {

// The certificate bundle of the system, trusted by default.
inline constexpr std::string_view kSystemCertificateBundle = "/etc/ssl/certs/ca-certificates.crt";

inline constexpr std::chrono::seconds kKeepaliveTime{60};
inline constexpr std::chrono::seconds kKeepaliveTimeout{30};
// The largest message a storage client accepts. The storage service chooses how many entries a
// restore file list and how many hashes a block reply carry, and an entry may hold up to 1 MiB of
// extended attributes; so a reply can be far above gRPC's default of 4 MiB. This is the most a
// protocol-buffer message can hold at all (2 GiB - 1).
inline constexpr int kMaxStorageReceiveMessageSize = 2147483647;
// Lifetime of the asset identity tokens the factory's signer makes.
inline constexpr std::chrono::seconds kIdentityTokenLifetime{600};

// The error of a call on a client after its Close.
inline constexpr base::Kind kErrClientClosed{"grpc: the client connection is closing"};

// True when `err` (through any wrapping) carries gRPC code 16 (UNAUTHENTICATED), or code 2
// (UNKNOWN) with "failed to authenticate" in its message. False for OK.
bool IsAuthRejectionError(const base::Status& err);

// Each client's remote methods forward the caller's context and request unchanged to the
// generated client of its service and return its reply (or stream) and error unchanged. A client
// may serve several tasks at once; Close must not race with a call of the same client.

class CommanderClient : public controlrpc::ControlClient {
 public:
  // A child of `ctx` carrying this address's asset token in the call metadata "id" (see
  // security::auth::ClientAuthenticator): the cached token unless it expires within 5 minutes or
  // cannot be read, else a new one from the authorization service on this client's channel.
  // Fails with security::auth::kErrNoAssetId while the factory knows no asset ID (or was made
  // without WithAuth), or with the signer's or the call's error.
  virtual base::Result<base::Context> Authorize(const base::Context& ctx) = 0;
  // Lets go of the channel; later calls fail with kErrClientClosed. Always OK; again does nothing.
  virtual base::Status Close() = 0;
};

class RegistrationClient : public registerrpc::AssetClient {
 public:
  // As CommanderClient::Authorize. Register is called without it.
  virtual base::Result<base::Context> Authorize(const base::Context& ctx) = 0;
  virtual base::Status Close() = 0;
};

class StorageClient : public datatransport::DataStorageClient {
 public:
  // Also stops the client's relay, which ends any stream still open on it.
  virtual base::Status Close() = 0;
};

class AgentVersionClient : public registerrpc::AgentVersionClient {
 public:
  virtual base::Status Close() = 0;
};

class BrowseClient : public datatransport::DataBrowseClient {
 public:
  virtual base::Status Close() = 0;
};

// Makes clients. Each create operation opens a new channel for `address` (a gRPC target such as
// "host:port") and fails only when the channel cannot be set up, with "failed to establish
// <kind> gRPC connection - <cause>".
class ServiceConnector {
 public:
  virtual ~ServiceConnector() = default;
  virtual base::Result<std::unique_ptr<AgentVersionClient>> CreateAgentVersionClient(
      std::string_view address) = 0;
  virtual base::Result<std::unique_ptr<BrowseClient>> CreateBrowseClient(
      std::string_view address) = 0;
  virtual base::Result<std::unique_ptr<CommanderClient>> CreateCommanderClient(
      std::string_view address) = 0;
  virtual base::Result<std::unique_ptr<RegistrationClient>> CreateRegistrationClient(
      std::string_view address) = 0;
  virtual base::Result<std::unique_ptr<StorageClient>> CreateStorageClient(
      std::string_view address) = 0;
};

class ServiceThrottler {
 public:
  virtual ~ServiceThrottler() = default;
  // The rate source's current limit in bytes per second, or 0 when the factory has none.
  virtual int64_t GetActiveThrottle() = 0;
};

// The factory the agent builds once and shares with every task. Thread-safe.
class ServiceClientCreator : public ServiceConnector, public ServiceThrottler {
 public:
  // Sets the asset ID of the identity tokens (their subject, asset_id claim and issuer). A
  // changed ID empties the asset-token cache.
  virtual void SetAssetID(std::string_view id) = 0;
  // Hands the key to the signer; a key the signer refuses leaves it unable to sign.
  virtual void SetPrivateKey(const security::RsaPrivateKey& key) = 0;
  virtual void SetTenantID(std::string_view id) = 0;
  // The three setters do nothing on a factory made without WithAuth.
};

// What the options fill in before the factory is made.
struct ServiceClientSettings {
  bool insecureSkipVerify = false;
  std::shared_ptr<security::auth::Signer> signer;                // WithAuth only
  std::shared_ptr<security::auth::AssetIdentity> assetIdentity;  // WithAuth only
  std::shared_ptr<security::auth::TokenCache> tokenCache;        // always present
  sinkkit::Rater transferRater;                                  // may be empty
  bool compression = false;
  std::string caCertificatesFile{kSystemCertificateBundle};
  // Test seam: the keepalive ping interval and its time-out.
  base::Duration keepaliveTime = kKeepaliveTime;
  base::Duration keepaliveTimeout = kKeepaliveTimeout;
};

using ConnectorModifier = std::function<void(ServiceClientSettings&)>;

// A new signer (no issuer or audience, tokens valid kIdentityTokenLifetime) with `key` (may be
// empty: SetPrivateKey provides it later) and a new empty asset identity.
ConnectorModifier WithAuth(security::RsaPrivateKey key);
// The bandwidth limit of storage connections, in bytes per second (0, negative or the largest
// value: no limit).
ConnectorModifier WithTransferRater(sinkkit::Rater rater);
// Switches the server certificate check off.
ConnectorModifier WithInsecure(bool insecure);
// Asks for "lz4" message compression (see the top of this file).
ConnectorModifier WithCompression(bool compression);
// Trusts the certificates of this PEM file instead of the system bundle.
ConnectorModifier WithCACertificates(std::string path);

// A factory with a new empty token cache, the options applied in order.
std::unique_ptr<ServiceClientCreator> CreateGRPCServiceClientCreator(
    const std::vector<ConnectorModifier>& options = {});

}  // namespace agent::tasks::helpers

#endif  // ORVEL_PKG_AGENT_TASKS_HELPERS_CLIENTS_H_

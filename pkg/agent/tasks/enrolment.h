// Enrolment of the host with the registration service, the request for the commander's address
// and tenant, and the fetch of the wrapped data-encryption key from the commander.
//
// Each operation bounds its whole sequence (client, asset token, call) by a 600 s child of the
// caller's context, makes its own client and closes it on every way out. Nothing is retried,
// logged or stored here: the executer stores what they return and retries through its back-off.
// Every error keeps its cause wrapped, so the gRPC status and the service codes
// (registerrpc::IsNotPaired) stay readable. Thread-safe; they block for the call.
#ifndef ORVEL_PKG_AGENT_TASKS_ENROLMENT_H_
#define ORVEL_PKG_AGENT_TASKS_ENROLMENT_H_

#include <chrono>
#include <string>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/tasks/helpers/agent_info.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"

namespace agent::tasks {

// The time-out of one control-plane call sequence.
inline constexpr base::Duration kControlCallTimeout = std::chrono::seconds(600);

struct RegisterRequest {
  std::string RegistrationHost;  // "registration": the registration service's address
  std::string Token;             // "token": the registration token, may be empty
  std::string PublicKey;         // "publicKey": PKCS#1 PEM text of the agent's public key
};

struct RegisterResult {
  std::string AgentID;
};

struct RequestCommanderRequest {
  std::string RegistrationHost;
};

struct RequestCommanderResult {
  std::string Commander;  // the commander's address
  std::string TenantID;
};

struct RequestEncryptionKeyRequest {
  std::string CommanderHost;
  std::string AgentID;  // not sent: the asset token names the agent
};

struct RequestEncryptionKeyResult {
  std::string EncryptionKeyWrapped;  // exactly as the commander sent it
};

// Enrols the host: its public key, host name (left empty when it cannot be read), volumes, the
// registration token when not empty, and the "legacy_agent_id" setting when `config` is given and
// the setting is present and not empty. Sent without an asset token. Fails with
// "failed to get registration client - ", the volume discovery's error unchanged, or
// "failed to send register request - " with the cause.
base::Result<RegisterResult> Register(const base::Context& ctx, const RegisterRequest& req,
                                      helpers::ServiceClientCreator& factory,
                                      data::AgentConfig* config,
                                      const helpers::HostFacts& host = {});

// Asks the registration service, as the enrolled asset, for the commander's address and the
// tenant. Fails with "failed to get registration client - ", "failed to authorize register
// client - " (also before the factory knows the asset ID) or "failed to send register request - "
// (the not-paired code 1001 among them) with the cause.
base::Result<RequestCommanderResult> RequestCommander(const base::Context& ctx,
                                                      const RequestCommanderRequest& req,
                                                      helpers::ServiceClientCreator& factory);

// Fetches the data-encryption key wrapped for the agent's public key; unwrapping and storing it
// is the caller's work. Fails with "failed to get commander client - ", "failed to authorize
// commander client - " or "failed to send commander request - " with the cause.
base::Result<RequestEncryptionKeyResult> RequestEncryptionKey(
    const base::Context& ctx, const RequestEncryptionKeyRequest& req,
    helpers::ServiceClientCreator& factory);

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_ENROLMENT_H_

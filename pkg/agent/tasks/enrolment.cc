/*
 * Makes the control-plane calls through which a host becomes an enrolled agent. The three
 * functions share one course: derive a context with a time limit, get a client from the factory,
 * make one call, close the client, then wrap the error or return the wanted reply fields. Register
 * sends its call on the plain context, whereas the other two first exchange it for an authorized
 * one. They keep no state between calls.
 */
#include "pkg/agent/tasks/enrolment.h"

#include <utility>

#include "pkg/common/call_context.h"
#include "pkg/filesystem/volumes.h"
#include "pkg/registerrpc/register.pb.h"

namespace agent::tasks {

// Facts about the host are treated differently. A host name or legacy ID that cannot be read is
// left out and enrolment goes on, but a failed volume discovery ends it before anything is sent.
base::Result<RegisterResult> Register(const base::Context& parent, const RegisterRequest& req,
                                      helpers::ServiceClientCreator& factory,
                                      data::AgentConfig* config, const helpers::HostFacts& host) {
  auto [ctx, cancel] = base::WithTimeout(parent, kControlCallTimeout);
  // Cancels the derived context on each return, so the time limit does not linger for its full
  // length after a quick call.
  base::CancelOnExit release(cancel);

  auto client = factory.CreateRegistrationClient(req.RegistrationHost);
  if (!client.ok()) return base::Wrap(client.status(), "failed to get registration client");

  registerrpc::RegisterRequest msg;
  msg.set_public_key(req.PublicKey);
  if (auto name = helpers::HostName(host); name.ok()) msg.set_asset_name(*name);
  if (config != nullptr) {
    // A failed read and an empty setting both leave the field unset.
    if (auto legacy = config->GetLegacyAgentID(); legacy.ok() && !legacy->empty()) {
      msg.set_legacy_id(*legacy);
    }
  }
  // Left unset, not set to empty text, so the service can tell a missing token from a given one.
  if (!req.Token.empty()) msg.set_registration_token(req.Token);
  ASSIGN_OR_RETURN(std::vector<filesystem::Volume> volumes, filesystem::GetVolumes(host.volumes));
  for (const filesystem::Volume& v : volumes) {
    common::VolumeInfo* info = msg.add_volumes_info();
    info->set_volume_id(v.GUID);
    info->set_size_bytes(static_cast<int64_t>(v.TotalSize));
    info->set_mount_point(v.Mountpoint);
    info->set_used_size_bytes(static_cast<int64_t>(v.UsedSize));
  }

  // Enrolment is the one registration call without an asset token: the context carries none.
  common::CallContext call(ctx);
  auto reply = (*client)->Register(call.get(), msg);
  (void)(*client)->Close();  // always OK
  // Looked at only after Close, so the client is closed whether the call succeeded or not.
  if (!reply.ok()) return base::Wrap(reply.status(), "failed to send register request");
  return RegisterResult{reply->asset_id()};
}

base::Result<RequestCommanderResult> RequestCommander(const base::Context& parent,
                                                      const RequestCommanderRequest& req,
                                                      helpers::ServiceClientCreator& factory) {
  auto [ctx, cancel] = base::WithTimeout(parent, kControlCallTimeout);
  base::CancelOnExit release(cancel);

  auto client = factory.CreateRegistrationClient(req.RegistrationHost);
  if (!client.ok()) return base::Wrap(client.status(), "failed to get registration client");
  auto authorized = (*client)->Authorize(ctx);
  if (!authorized.ok()) {
    return base::Wrap(authorized.status(), "failed to authorize register client");
  }
  // Must be built from the context that Authorize returned; a call made on `ctx` would go out
  // without the asset token.
  common::CallContext call(*authorized);
  auto reply =
      (*client)->GetControlDeployment(call.get(), registerrpc::GetControlDeploymentRequest());
  (void)(*client)->Close();  // always OK
  if (!reply.ok()) return base::Wrap(reply.status(), "failed to send register request");
  return RequestCommanderResult{reply->control_deployment(), reply->tenant_id()};
}

// Only CommanderHost is read from the request. The key is passed on still wrapped, so this
// function needs no private key.
base::Result<RequestEncryptionKeyResult> RequestEncryptionKey(
    const base::Context& parent, const RequestEncryptionKeyRequest& req,
    helpers::ServiceClientCreator& factory) {
  auto [ctx, cancel] = base::WithTimeout(parent, kControlCallTimeout);
  base::CancelOnExit release(cancel);

  auto client = factory.CreateCommanderClient(req.CommanderHost);
  if (!client.ok()) return base::Wrap(client.status(), "failed to get commander client");
  auto authorized = (*client)->Authorize(ctx);
  if (!authorized.ok()) {
    return base::Wrap(authorized.status(), "failed to authorize commander client");
  }
  common::CallContext call(*authorized);
  auto reply = (*client)->GetEncryptionKey(call.get(), controlrpc::GetEncryptionKeyRequest());
  (void)(*client)->Close();  // always OK
  if (!reply.ok()) return base::Wrap(reply.status(), "failed to send commander request");
  return RequestEncryptionKeyResult{reply->encryption_key_wrapped()};
}

}  // namespace agent::tasks

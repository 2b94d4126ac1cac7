// Clients of the registration address and the registration service's status code.
//
// AssetClient enrols the host and asks for the commander's address; AgentVersionClient asks for
// the newest agent version. Both keep only their channel (shared, never closed by them) and may
// be used from several threads at once.
#ifndef ORVEL_PKG_REGISTERRPC_CLIENTS_H_
#define ORVEL_PKG_REGISTERRPC_CLIENTS_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <memory>

#include "pkg/base/status.h"
#include "pkg/common/rpcerror.h"
#include "pkg/registerrpc/register.grpc.pb.h"
#include "pkg/registerrpc/register.pb.h"

namespace registerrpc {

// The asset is enrolled but not yet paired with a tenant (GetControlDeployment).
// Meaningful only on calls to the registration service.
inline const grpc::StatusCode CodeNotPaired = common::ServiceCode(1001);

// The ready-made error of CodeNotPaired, "asset has not been paired", without details.
const grpc::Status& ErrNotPaired();

// True when `s` (wrapped or not) failed with CodeNotPaired.
inline bool IsNotPaired(const base::Status& s) { return common::HasCode(s, CodeNotPaired); }

// Each operation makes exactly one unary call ("/registerrpc.Asset/<Method>") with the caller's
// context, which carries the deadline, the metadata (the asset token "id" where required) and
// the other call options; it adds none of its own. It blocks until the call ends and returns the
// reply, or the call's error with its gRPC status kept.
class AssetClient {
 public:
  virtual ~AssetClient() = default;
  virtual base::Result<RegisterReply> Register(grpc::ClientContext* ctx,
                                               const RegisterRequest& req) = 0;
  virtual base::Result<GetControlDeploymentReply> GetControlDeployment(
      grpc::ClientContext* ctx, const GetControlDeploymentRequest& req) = 0;
};

// As AssetClient, for "/registerrpc.AgentVersion/GetVersion".
class AgentVersionClient {
 public:
  virtual ~AgentVersionClient() = default;
  virtual base::Result<GetVersionReply> GetVersion(grpc::ClientContext* ctx,
                                                   const GetVersionRequest& req) = 0;
};

// Clients over `channel`, which they share and never close.
std::unique_ptr<AssetClient> NewAssetClient(std::shared_ptr<grpc::ChannelInterface> channel);
std::unique_ptr<AgentVersionClient> NewAgentVersionClient(
    std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace registerrpc

#endif  // ORVEL_PKG_REGISTERRPC_CLIENTS_H_

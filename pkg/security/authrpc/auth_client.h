// The client of the authorization service over an existing connection.
//
// The client owns nothing and neither opens nor closes the connection; it may be used from
// several threads at once. `AuthClient` is the generated stub interface, so tests can put a
// gMock stub in its place.
#ifndef ORVEL_PKG_SECURITY_AUTHRPC_AUTH_CLIENT_H_
#define ORVEL_PKG_SECURITY_AUTHRPC_AUTH_CLIENT_H_

#include <grpcpp/channel.h>

#include <memory>

#include "pkg/security/authrpc/auth.grpc.pb.h"

namespace security::authrpc {

using AuthClient = ::authrpc::Auth::StubInterface;

inline std::unique_ptr<AuthClient> NewAuthClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return ::authrpc::Auth::NewStub(channel);
}

}  // namespace security::authrpc

#endif  // ORVEL_PKG_SECURITY_AUTHRPC_AUTH_CLIENT_H_

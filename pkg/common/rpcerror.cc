/*
 * Moves status codes and typed error details between base::Status and gRPC. WithDetails packs
 * messages into a serialised google.rpc.Status, which travels as the details string of a
 * grpc::Status; DecodeDetails takes that string out of a base::Status and rebuilds the messages.
 * The two are tied by the type URL, whose part after the last slash must be the full name of a
 * message type linked into the program.
 */
#include "pkg/common/rpcerror.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "pkg/common/rpcstatus.pb.h"

namespace common {

namespace {

constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";

}  // namespace

grpc::StatusCode CodeOf(const base::Status& s) {
  if (s.ok()) return grpc::StatusCode::OK;
  // The number is cast without a range check, so a service's own code such as 1001 comes out as
  // 1001 rather than UNKNOWN.
  if (auto code = base::GrpcCode(s)) return static_cast<grpc::StatusCode>(*code);
  return grpc::StatusCode::UNKNOWN;
}

bool HasCode(const base::Status& s, grpc::StatusCode code) { return !s.ok() && CodeOf(s) == code; }

grpc::Status WithDetails(grpc::StatusCode code, const std::string& message,
                         const std::vector<const google::protobuf::Message*>& details) {
  google::rpc::Status rich;
  rich.set_code(static_cast<int32_t>(code));
  rich.set_message(message);
  for (const auto* d : details) {
    // The entry is added before the detail is serialised, so one that fails keeps its place and
    // type URL.
    auto* any = rich.add_details();
    any->set_type_url(std::string(kTypeUrlPrefix) + d->GetDescriptor()->full_name());
    // A message that cannot be serialised (invalid UTF-8 in a string) leaves an empty value.
    if (!d->SerializeToString(any->mutable_value())) any->clear_value();
  }
  return grpc::Status(code, message, rich.SerializeAsString());
}

grpc::Status WithDetails(const grpc::Status& status,
                         const std::vector<const google::protobuf::Message*>& details) {
  return WithDetails(status.error_code(), status.error_message(), details);
}

std::vector<std::unique_ptr<google::protobuf::Message>> DecodeDetails(const base::Status& s) {
  std::vector<std::unique_ptr<google::protobuf::Message>> out;
  if (s.ok() || !base::GrpcCode(s).has_value()) return out;
  const std::string bin = base::GrpcDetails(s);
  if (bin.empty()) return out;
  google::rpc::Status rich;
  if (!rich.ParseFromString(bin)) return out;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const auto& any : rich.details()) {
    // The type is named by everything after the URL's last slash.
    const std::string& url = any.type_url();
    const auto slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    const auto* desc = pool->FindMessageTypeByName(name);
    // Skips this detail alone: an unknown type does not hide the details after it.
    if (desc == nullptr) continue;
    const auto* prototype = factory->GetPrototype(desc);
    if (prototype == nullptr) continue;
    std::unique_ptr<google::protobuf::Message> msg(prototype->New());
    if (!msg->ParseFromString(any.value())) continue;
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace common

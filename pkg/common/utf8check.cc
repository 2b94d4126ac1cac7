/*
 * Finds a string field with invalid UTF-8 by walking a message through reflection, depth first,
 * and turns it into a gRPC INTERNAL error. The search stops at the first hit, so the error names
 * one field even when several are bad.
 */
#include "pkg/common/utf8check.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/status.h>

#include <string>
#include <vector>

#include "pkg/sinkkit/utf8.h"

namespace common {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

const FieldDescriptor* FirstInvalid(const Message& msg) {
  const auto* r = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields gives the fields that are set, ordered by field number.
  r->ListFields(msg, &fields);
  for (const auto* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          std::string scratch;
          if (!sinkkit::IsValidUTF8(r->GetRepeatedStringReference(msg, f, i, &scratch))) return f;
        }
      } else {
        // Backs the returned reference when the field is not stored as a std::string, so it must
        // outlive the check.
        std::string scratch;
        if (!sinkkit::IsValidUTF8(r->GetStringReference(msg, f, &scratch))) return f;
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Maps arrive here as repeated entry messages, so the recursion reaches their keys and
      // values.
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          if (const auto* bad = FirstInvalid(r->GetRepeatedMessage(msg, f, i))) return bad;
        }
      } else if (const auto* bad = FirstInvalid(r->GetMessage(msg, f))) {
        return bad;
      }
    }
  }
  return nullptr;
}

}  // namespace

base::Status CheckUTF8Strings(const Message& msg) {
  const FieldDescriptor* bad = FirstInvalid(msg);
  if (bad == nullptr) return base::OkStatus();
  return base::Status::FromGrpc(
      static_cast<int>(grpc::StatusCode::INTERNAL),
      "grpc: error while marshaling: string field contains invalid UTF-8: " + bad->full_name());
}

}  // namespace common

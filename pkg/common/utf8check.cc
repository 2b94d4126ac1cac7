#include "pkg/common/utf8check.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <string>
#include <vector>

namespace common {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

const FieldDescriptor* FirstInvalid(const Message& msg) {
  const auto* r = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  for (const auto* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          std::string scratch;
          if (!IsValidUTF8(r->GetRepeatedStringReference(msg, f, i, &scratch))) return f;
        }
      } else {
        std::string scratch;
        if (!IsValidUTF8(r->GetStringReference(msg, f, &scratch))) return f;
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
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

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

base::Status CheckUTF8Strings(const Message& msg) {
  const FieldDescriptor* bad = FirstInvalid(msg);
  if (bad == nullptr) return base::OkStatus();
  return base::Status::FromGrpc(
      static_cast<int>(grpc::StatusCode::INTERNAL),
      "grpc: error while marshaling: string field contains invalid UTF-8: " + bad->full_name());
}

}  // namespace common

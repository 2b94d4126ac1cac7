/*
 * Builds errors as trees of shared, immutable Rep nodes and answers questions by walking them; OK
 * is a null rep_. Wrap and Join put a new node above existing ones and share those by pointer, so
 * no text below is copied. FindRep serves Is and the gRPC getters, while AppendText renders the
 * full message.
 */
#include "pkg/base/status.h"

#include <fmt/format.h>

namespace base {
namespace {

// Searches depth first: the node itself, then its cause, then the joined members in order,
// stopping at the first match. The gRPC getters use the same predicate, so code, message and
// details come from one node.
template <typename R, typename Pred>
const R* FindRep(const R* r, const Pred& pred) {
  if (r == nullptr) return nullptr;
  if (pred(*r)) return r;
  if (const R* found = FindRep(r->cause.get(), pred)) return found;
  for (const auto& member : r->joined) {
    if (const R* found = FindRep(member.get(), pred)) return found;
  }
  return nullptr;
}

}  // namespace

Status Status::Error(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Status(std::move(rep));
}

Status Status::FromKind(const Kind& kind) { return FromKind(kind, kind.text()); }

Status Status::FromKind(const Kind& kind, std::string message) {
  auto rep = std::make_shared<Rep>();
  // Only the address is kept, so the kind must outlive every Status made from it.
  rep->kind = &kind;
  rep->message = std::move(message);
  return Status(std::move(rep));
}

Status Status::FromGrpc(int code, std::string message, std::string details) {
  if (code == 0) return Status();
  auto rep = std::make_shared<Rep>();
  // Must run before message is moved into grpc_message. For code 14 and "down" the text becomes
  // "rpc error: code = Unavailable desc = down", while grpc_message keeps the bare "down" for
  // ToGrpcStatus to send on.
  rep->message = fmt::format("rpc error: code = {} desc = {}", GrpcCodeName(code), message);
  rep->grpc_code = code;
  rep->grpc_message = std::move(message);
  rep->grpc_details = std::move(details);
  return Status(std::move(rep));
}

void Status::AppendText(const Rep& r, std::string& out) {
  out += r.message;
  if (r.cause) {
    out += r.separator;
    AppendText(*r.cause, out);
  }
  for (size_t i = 0; i < r.joined.size(); ++i) {
    // The first member gets a line feed only when this level has text of its own. A node from Join
    // has none, so "a" and "b" give "a\nb" with no leading break.
    if (i > 0 || !r.message.empty()) out += '\n';
    AppendText(*r.joined[i], out);
  }
}

std::string Status::message() const {
  std::string out;
  if (rep_) AppendText(*rep_, out);
  return out;
}

const Kind* Status::kind() const { return rep_ ? rep_->kind : nullptr; }

Status Wrap(const Status& cause, std::string_view context, std::string_view separator) {
  if (cause.ok()) return cause;
  auto rep = std::make_shared<Status::Rep>();
  rep->message = std::string(context);
  rep->separator = std::string(separator);
  rep->cause = cause.rep_;
  return Status(std::move(rep));
}

Status Join(std::vector<Status> errors) {
  std::vector<std::shared_ptr<const Status::Rep>> members;
  for (auto& e : errors) {
    if (!e.ok()) members.push_back(e.rep_);
  }
  if (members.empty()) return Status();
  // Reuses the lone error's own node, so kind() still answers for it; a new joining node would
  // have no kind.
  if (members.size() == 1) return Status(members.front());
  auto rep = std::make_shared<Status::Rep>();
  rep->joined = std::move(members);
  return Status(std::move(rep));
}

bool Is(const Status& s, const Kind& kind) {
  return FindRep(s.rep_.get(), [&](const Status::Rep& r) { return r.kind == &kind; }) != nullptr;
}

std::optional<int> GrpcCode(const Status& s) {
  const auto* r =
      FindRep(s.rep_.get(), [](const Status::Rep& r) { return r.grpc_code.has_value(); });
  if (r == nullptr) return std::nullopt;
  return r->grpc_code;
}

std::string GrpcMessage(const Status& s) {
  const auto* r =
      FindRep(s.rep_.get(), [](const Status::Rep& r) { return r.grpc_code.has_value(); });
  return r ? r->grpc_message : std::string();
}

std::string GrpcDetails(const Status& s) {
  const auto* r =
      FindRep(s.rep_.get(), [](const Status::Rep& r) { return r.grpc_code.has_value(); });
  return r ? r->grpc_details : std::string();
}

std::string GrpcCodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // Codes 0 to 16 index the table directly, so its order must follow gRPC's numbering. Anything
  // outside, such as 17 or -1, is printed as a number.
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return fmt::format("Code({})", code);
}

}  // namespace base

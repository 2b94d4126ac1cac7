// Status and Result<T>: the error values every package returns.
//
// A Status is either OK or an error with a message. Errors can carry:
//   - a Kind: a named category (not found, canceled, data corrupted, ...) that callers test with
//     Is(); packages define their own kinds for sentinel errors;
//   - a gRPC status code, message and serialized details, kept from the call that failed;
//   - a wrapped cause (Wrap) or a list of joined errors (Join).
// Wrapping keeps the kind, the gRPC code and the details of everything below it reachable:
// Is(), GrpcCode() and GrpcDetails() look through every wrap and every joined member.
//
// Status is cheap to copy (a shared immutable representation) and thread-compatible.
#ifndef ORVEL_PKG_BASE_STATUS_H_
#define ORVEL_PKG_BASE_STATUS_H_

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace base {

// A named category of error. Kinds are compared by identity, so each one must be a single object
// with static storage duration, typically `inline constexpr base::Kind kErrSomething{"text"};`.
// The text is the message of an error made from the kind alone (see Status::FromKind).
class Kind {
 public:
  constexpr explicit Kind(const char* text) : text_(text) {}
  Kind(const Kind&) = delete;
  Kind& operator=(const Kind&) = delete;

  constexpr const char* text() const { return text_; }

 private:
  const char* text_;
};

// Kinds shared by every package.
inline constexpr Kind kCanceled{"context canceled"};
inline constexpr Kind kDeadlineExceeded{"context deadline exceeded"};
inline constexpr Kind kNotFound{"not found"};
inline constexpr Kind kInvalidArgument{"invalid argument"};
inline constexpr Kind kAlreadyExists{"already exists"};
inline constexpr Kind kPermissionDenied{"permission denied"};
inline constexpr Kind kUnavailable{"unavailable"};
inline constexpr Kind kInternal{"internal error"};
inline constexpr Kind kUnsupported{"unsupported operation"};
inline constexpr Kind kEndOfStream{"EOF"};

class [[nodiscard]] Status {
 public:
  // OK.
  Status() = default;

  // An error with the given message and no kind.
  static Status Error(std::string message);
  // An error of the given kind whose message is the kind's text.
  static Status FromKind(const Kind& kind);
  // An error of the given kind with its own message.
  static Status FromKind(const Kind& kind, std::string message);
  // An error that carries a gRPC status. The message reads as gRPC's own error text:
  // "rpc error: code = <Name> desc = <message>". `details` is the serialized google.rpc.Status
  // carried in "grpc-status-details-bin" (may be empty).
  static Status FromGrpc(int code, std::string message, std::string details = {});

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const = delete;

  // The full text: "<outer> - <inner>" for wraps, joined members separated by line feeds.
  // Empty for OK.
  std::string message() const;
  // The kind of this level only (nullptr when none); use Is() to look through wraps.
  const Kind* kind() const;

  // Makes an explicit "ignored on purpose" visible to the reader and the compiler.
  void IgnoreError() const {}

 private:
  friend Status Wrap(const Status& cause, std::string_view context, std::string_view separator);
  friend Status Join(std::vector<Status> errors);
  friend bool Is(const Status& s, const Kind& kind);
  friend std::optional<int> GrpcCode(const Status& s);
  friend std::string GrpcMessage(const Status& s);
  friend std::string GrpcDetails(const Status& s);

  struct Rep {
    const Kind* kind = nullptr;
    std::string message;  // this level's own text (the context for a wrap)
    std::string separator;
    std::shared_ptr<const Rep> cause;  // wrapped error
    std::vector<std::shared_ptr<const Rep>> joined;
    std::optional<int> grpc_code;
    std::string grpc_message;
    std::string grpc_details;
  };

  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static void AppendText(const Rep& r, std::string& out);

  std::shared_ptr<const Rep> rep_;
};

inline Status OkStatus() { return Status(); }

// Adds context in front of a cause: the result's message is "<context><separator><cause>".
// Wrapping OK gives OK. The cause's kind, gRPC status and details stay reachable.
Status Wrap(const Status& cause, std::string_view context, std::string_view separator = " - ");

// Joins errors: OK members are dropped; no error left gives OK, one error left is returned as it
// is, otherwise the message is the members' messages separated by line feeds.
Status Join(std::vector<Status> errors);

// True when `s`, a cause it wraps or a member it joins has the given kind.
bool Is(const Status& s, const Kind& kind);

// The first gRPC status code found in `s` or below it, if any.
std::optional<int> GrpcCode(const Status& s);
// The gRPC message and serialized details of that same status ("" when none).
std::string GrpcMessage(const Status& s);
std::string GrpcDetails(const Status& s);

// The name gRPC gives a status code: "Unavailable", "Unauthenticated", ..., "Code(1001)".
std::string GrpcCodeName(int code);

// Either a value or an error. Accessing the value of an error is a programming fault.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Status status) : v_(std::move(status)) {  // NOLINT: implicit by design
    assert(!std::get<Status>(v_).ok() && "Result built from an OK status");
    if (std::get<Status>(v_).ok()) v_ = Status::Error("Result built from an OK status");
  }
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Status> &&
           !std::is_same_v<std::decay_t<U>, Result>) Result(U&& value)
      : v_(T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(v_); }
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }

  T& value() & {
    assert(ok());
    return std::get<T>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<T>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<T>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T other) const& { return ok() ? std::get<T>(v_) : std::move(other); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace base

#define ORVEL_CONCAT_INNER_(a, b) a##b
#define ORVEL_CONCAT_(a, b) ORVEL_CONCAT_INNER_(a, b)

// Returns the status from the enclosing function when it is an error.
#define RETURN_IF_ERROR(expr)                      \
  do {                                             \
    ::base::Status orvel_status_ = (expr);         \
    if (!orvel_status_.ok()) return orvel_status_; \
  } while (0)

// `ASSIGN_OR_RETURN(auto x, f());` declares x from a Result or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(ORVEL_CONCAT_(orvel_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return tmp.status();          \
  lhs = std::move(tmp).value()

#endif  // ORVEL_PKG_BASE_STATUS_H_

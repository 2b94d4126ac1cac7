/*
 * Checks how Status composes its text, how lookups pass through nested wraps and joins, and how a
 * gRPC status survives a round trip through base::Status. Half and Quarter are small helpers that
 * give Result and ASSIGN_OR_RETURN both a success path and failures at different steps.
 */
#include "pkg/base/status.h"

#include <gtest/gtest.h>

#include "pkg/base/grpc_status.h"

namespace base {
namespace {

// Two separate objects, because Is compares addresses; kErrOther is the one that must not match.
inline constexpr Kind kErrTest{"test sentinel"};
inline constexpr Kind kErrOther{"other sentinel"};

TEST(StatusTest, WrapTextsReadOuterFirst) {
  const Status inner = Status::Error("open(/x/y) - No such file or directory");
  EXPECT_EQ(Wrap(Wrap(inner, "failed to open index"), "backup failed").message(),
            "backup failed - failed to open index - open(/x/y) - No such file or directory");
  // An explicit separator replaces the default " - " for this level only.
  EXPECT_EQ(Wrap(inner, "failed to run installer process", ": ").message(),
            "failed to run installer process: open(/x/y) - No such file or directory");
  EXPECT_TRUE(Wrap(Status(), "context").ok());
  EXPECT_EQ(Status().message(), "");
}

TEST(StatusTest, IsLooksThroughWrapsAndJoins) {
  const Status sentinel = Status::FromKind(kErrTest);
  EXPECT_EQ(sentinel.message(), "test sentinel");
  const Status deep = Wrap(Wrap(sentinel, "a"), "b");
  EXPECT_TRUE(Is(deep, kErrTest));
  EXPECT_FALSE(Is(deep, kErrOther));

  // The sentinel sits in the second member under three wraps, so the search has to get past
  // "first" and then go down.
  const Status joined = Join({Status::Error("first"), Wrap(deep, "c")});
  EXPECT_TRUE(Is(joined, kErrTest));
  EXPECT_TRUE(Is(Wrap(joined, "outer"), kErrTest));
  EXPECT_FALSE(Is(Status(), kErrTest));
}

TEST(StatusTest, JoinSkipsOkAndSeparatesByLineFeeds) {
  EXPECT_TRUE(Join({}).ok());
  EXPECT_TRUE(Join({Status(), Status()}).ok());
  const Status one = Status::FromKind(kErrTest, "only");
  EXPECT_EQ(Join({Status(), one}).message(), "only");
  EXPECT_EQ(Join({Status::Error("a"), Status(), Status::Error("b")}).message(), "a\nb");
  // The separator stands once, before the whole joined text, and is not repeated for "b".
  EXPECT_EQ(Wrap(Join({Status::Error("a"), Status::Error("b")}), "ctx").message(), "ctx - a\nb");
}

TEST(StatusTest, GrpcCodeAndDetailsSurviveWrapsAndJoins) {
  const Status rpc =
      FromGrpcStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down", "\x01\x02"));
  EXPECT_EQ(rpc.message(), "rpc error: code = Unavailable desc = down");
  // Member "x" carries no gRPC code, so the lookup passes over it and finds 14 two wraps down in
  // the second member.
  const Status wrapped = Join({Status::Error("x"), Wrap(Wrap(rpc, "call"), "sync")});
  EXPECT_EQ(GrpcCode(wrapped), 14);
  EXPECT_EQ(GrpcMessage(wrapped), "down");
  EXPECT_EQ(GrpcDetails(wrapped), "\x01\x02");
  EXPECT_EQ(GrpcCode(Status::Error("plain")), std::nullopt);

  const grpc::Status back = ToGrpcStatus(wrapped);
  EXPECT_EQ(back.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The contexts "sync" and "call" are not sent: the peer gets the original gRPC message.
  EXPECT_EQ(back.error_message(), "down");
  EXPECT_EQ(back.error_details(), "\x01\x02");
  // No gRPC code is stored here, so the result comes from the kind.
  EXPECT_EQ(ToGrpcStatus(Status::FromKind(kCanceled)).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(FromGrpcStatus(grpc::Status::OK).ok());
}

TEST(StatusTest, GrpcCodeNames) {
  EXPECT_EQ(GrpcCodeName(16), "Unauthenticated");
  EXPECT_EQ(GrpcCodeName(2), "Unknown");
  EXPECT_EQ(GrpcCodeName(1001), "Code(1001)");
}

// Both returns convert implicitly: the Status becomes the error and the int becomes the value.
Result<int> Half(int v) {
  if (v % 2 != 0) return Status::FromKind(kInvalidArgument, "odd");
  return v / 2;
}

Status Quarter(int v, int& out) {
  ASSIGN_OR_RETURN(int h, Half(v));
  // The target may be a new declaration, as with h, or an existing variable, as here. The macro
  // names its temporary after the source line, so two uses in one scope need separate lines.
  ASSIGN_OR_RETURN(out, Half(h));
  return Status();
}

TEST(ResultTest, ValueOrErrorAndMacros) {
  EXPECT_EQ(*Half(8), 4);
  EXPECT_TRUE(Is(Half(3).status(), kInvalidArgument));
  int out = 0;
  EXPECT_TRUE(Quarter(8, out).ok());
  EXPECT_EQ(out, 2);
  // Half(6) gives 3 and Half(3) then fails, so the macro returns before assigning and out stays 2.
  EXPECT_EQ(Quarter(6, out).message(), "odd");
  EXPECT_EQ(Half(5).value_or(-1), -1);
}

}  // namespace
}  // namespace base

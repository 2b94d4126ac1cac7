#include <gtest/gtest.h>

#include "pkg/security/authrpc/auth.pb.h"

namespace {

TEST(AuthProtoTest, EmptyFieldsAreNotSentAndReadAsEmpty) {
  authrpc::AuthorizeRequest req;
  EXPECT_EQ(req.SerializeAsString(), "");
  req.set_identity("a.b.c");
  EXPECT_EQ(req.SerializeAsString(), std::string("\x0a\x05"
                                                 "a.b.c",
                                                 7));

  authrpc::AuthorizeReply reply;
  ASSERT_TRUE(reply.ParseFromString(""));
  EXPECT_EQ(reply.asset_token(), "");
  EXPECT_EQ(authrpc::AuthorizeReply::descriptor()->full_name(), "authrpc.AuthorizeReply");
}

}  // namespace

#include "pkg/security/fips.h"

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace security {
namespace {

using ::testing::StartsWith;

// This machine's OpenSSL has no FIPS provider: with approved mode off the check passes, and with
// it switched on the module cannot serve it, which must stop the agent.
TEST(FipsTest, ApprovedModeNeedsAWorkingProvider) {
  auto off = CheckFipsMode();
  ASSERT_TRUE(off.ok()) << off.status().message();
  EXPECT_FALSE(*off);

  ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1);
  auto on = CheckFipsMode();
  ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 0), 1);
  if (on.ok()) GTEST_SKIP() << "this OpenSSL has a working FIPS provider";
  EXPECT_THAT(on.status().message(),
              StartsWith("FIPS approved mode is on but the FIPS provider failed its self-test - "));
}

}  // namespace
}  // namespace security

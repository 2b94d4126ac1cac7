/*
 * Runs the set-up in a temporary folder and checks the modes, the late creation of the vault file,
 * a repeated call and the failure text.
 */
#include "pkg/agent/secrets_setup.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/util/temp_dir.h"

namespace agent {
namespace {

// Permission bits only; 0 when stat fails, so a missing path matches none of the modes expected
// below.
unsigned Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(AgentSecretsSetupTest, KeyStoreFolderAndVault) {
  testing_util::TempDir dir;
  auto secrets = CreateAgentSecrets(dir.Path("base"));
  ASSERT_TRUE(secrets.ok()) << secrets.status().message();
  EXPECT_EQ(Mode(dir.Path("base/keychain")), 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("base/keychain/keychain")));  // made on write
  ASSERT_TRUE(secrets->SetAgentID("agent-7").ok());
  EXPECT_EQ(Mode(dir.Path("base/keychain/keychain")), 0600u);
  EXPECT_EQ(secrets->GetAgentID().value_or("?"), "agent-7");

  // An existing folder keeps its mode.
  ASSERT_EQ(chmod(dir.Path("base/keychain").c_str(), 0750), 0);
  ASSERT_TRUE(CreateAgentSecrets(dir.Path("base")).ok());
  EXPECT_EQ(Mode(dir.Path("base/keychain")), 0750u);

  // With a plain file as base folder, mkdir gives EEXIST and stat finds no folder, so the loop
  // stops before "keychain".
  dir.WriteFile("file", "");
  EXPECT_THAT(CreateAgentSecrets(dir.Path("file")).status().message(),
              ::testing::HasSubstr("failed to create keychain directory - "));
}

}  // namespace
}  // namespace agent

/*
 * Runs the enrolment calls against a test service and checks both what the service received and
 * what the caller gets back. The first test goes through the whole sequence, where each step feeds
 * the next: enrolment gives the asset ID, the commander request gives an address, and that address
 * serves the key. The others cover the optional fields and the failures. Service, client factory,
 * settings and secret store come from the ServiceTest fixture.
 */
#include "pkg/agent/tasks/enrolment.h"

#include <sys/statfs.h>

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/tasks/service_testing.h"
#include "pkg/registerrpc/clients.h"

namespace agent::tasks {
namespace {

using testing::AgentKey;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_backupservice::kRegisterMethod;

class EnrolmentTest : public testing::ServiceTest {};

TEST_F(EnrolmentTest, EnrolNotPairedTwiceThenDeployAndStoreTheKey) {
  // Has to match the loop below: two commander requests are turned away as not paired, and the
  // third succeeds.
  service_.SetNotPairedReplies(2);
  const std::string id = Enrol();
  ASSERT_EQ(id, "asset-1");

  auto asset = service_.Asset(id);
  ASSERT_TRUE(asset.has_value());
  const registerrpc::RegisterRequest& got = asset->enrolment;
  EXPECT_EQ(got.public_key(), security::EncodeRsaPublicKey(AgentKey().PublicKey()));
  EXPECT_EQ(got.asset_name(), "fixture-host");
  struct statfs st;
  ASSERT_EQ(::statfs(dir_.Path("mnt").c_str(), &st), 0);
  ASSERT_EQ(got.volumes_info_size(), 1);
  EXPECT_EQ(got.volumes_info(0).volume_id(), "uuid-a");
  EXPECT_EQ(got.volumes_info(0).mount_point(), dir_.Path("mnt"));
  // statfs counts f_blocks in units of f_frsize, so the product is the total in bytes. Unlike the
  // used size it holds still, which allows an exact comparison.
  EXPECT_EQ(got.volumes_info(0).size_bytes(), static_cast<int64_t>(st.f_frsize * st.f_blocks));
  // The used size moves with whatever else writes to that file system.
  EXPECT_GT(got.volumes_info(0).used_size_bytes(), 0);
  EXPECT_LE(got.volumes_info(0).used_size_bytes(), got.volumes_info(0).size_bytes());

  // Not paired yet: the service's code stays readable through the wrap, and the step is retried.
  for (int i = 0; i < 2; ++i) {
    auto commander = RequestCommander(ctx_, {Registration()}, *factory_);
    ASSERT_FALSE(commander.ok());
    EXPECT_TRUE(registerrpc::IsNotPaired(commander.status()));
    EXPECT_THAT(commander.status().message(), StartsWith("failed to send register request - "));
  }
  auto commander = RequestCommander(ctx_, {Registration()}, *factory_);
  ASSERT_TRUE(commander.ok()) << commander.status().message();
  EXPECT_EQ(commander->Commander, Commander());
  EXPECT_EQ(commander->TenantID, "tenant-1");

  // Uses the address just received instead of the fixture's, so a wrong reply would break this
  // step too.
  auto wrapped = RequestEncryptionKey(ctx_, {commander->Commander, id}, *factory_);
  ASSERT_TRUE(wrapped.ok()) << wrapped.status().message();
  // Works only with the private half of the key pair whose public half was sent at enrolment.
  auto plain = security::UnwrapEncryptionKey(AgentKey(), wrapped->EncryptionKeyWrapped);
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  ASSERT_TRUE(secrets_.SetOrvelEncryptionKey(plain->view()).ok());
  auto stored = secrets_.GetEncryptionKey();
  ASSERT_TRUE(stored.ok());
  // Should the service hold no key for this asset, "?" makes the comparison fail instead of
  // reading an empty optional.
  EXPECT_EQ(stored->Key.view(), service_.EncryptionKey(id).value_or("?"));
  EXPECT_FALSE(stored->Customer);

  // A token for the registration address is cached now; enrolment still carries none.
  ASSERT_FALSE(Enrol().empty());
  const auto calls = service_.server().Calls(kRegisterMethod);
  // The enrolment at the start and the one just made. The commander and key requests went to other
  // methods and are not counted.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call.metadata.count("id"), 0u);
}

// Asks for presence as well as value: a field set to empty text would have the right value but
// still count as sent.
TEST_F(EnrolmentTest, OptionalFieldsOnlyWhenThereIsAValue) {
  struct Case {
    std::string token;
    std::optional<std::string> legacy;  // the setting; nullopt: absent
    bool with_config;
    bool want_token;
    bool want_legacy;
  };
  const Case cases[] = {
      {"", std::nullopt, true, false, false},
      {"reg-token", std::nullopt, true, true, false},
      {"", "", true, false, false},
      {"", "legacy-1", true, false, true},
      {"reg-token", "legacy-1", false, true, false},  // no settings given
  };
  for (const Case& c : cases) {
    // The setting outlives a single pass of the loop, so each case sets or deletes it and does not
    // rely on what the case before left. In the last case "legacy-1" is stored but no config is
    // passed, which shows that nothing is read without one.
    if (c.legacy) {
      ASSERT_TRUE(config_->SetLegacyAgentID(*c.legacy).ok());
    } else {
      ASSERT_TRUE(store_->DeleteConfigValue(data::kKeyLegacyAgentID).ok());
    }
    auto reg = Register(
        ctx_, {Registration(), c.token, security::EncodeRsaPublicKey(AgentKey().PublicKey())},
        *factory_, c.with_config ? config_.get() : nullptr, host_);
    ASSERT_TRUE(reg.ok()) << reg.status().message();
    // Looked up by the ID just returned, so each case sees its own enrolment and not an earlier
    // one.
    const registerrpc::RegisterRequest got = service_.Asset(reg->AgentID)->enrolment;
    const std::string name = "token=" + c.token + " legacy=" + c.legacy.value_or("<absent>");
    EXPECT_EQ(got.has_registration_token(), c.want_token) << name;
    EXPECT_EQ(got.has_legacy_id(), c.want_legacy) << name;
    if (c.want_token) {
      EXPECT_EQ(got.registration_token(), c.token);
    }
    if (c.want_legacy) {
      EXPECT_EQ(got.legacy_id(), *c.legacy);
    }
  }
}

TEST_F(EnrolmentTest, Failures) {
  // No asset ID yet: the commander-address request cannot get a token.
  EXPECT_EQ(RequestCommander(ctx_, {Registration()}, *factory_).status().message(),
            "failed to authorize register client - cannot create token without an AssetId");
  // The empty agent ID plays no part in this error, as the function does not read that field; the
  // token is what cannot be made.
  EXPECT_EQ(RequestEncryptionKey(ctx_, {Commander(), ""}, *factory_).status().message(),
            "failed to authorize commander client - cannot create token without an AssetId");

  // Volume discovery's error comes back as it is.
  helpers::HostFacts broken = host_;
  // Points discovery at a file that does not exist. The client is created before volumes are read,
  // so getting this message also shows that client creation succeeded.
  broken.volumes.mountinfo = dir_.Path("missing");
  auto reg = Register(ctx_, {Registration(), "", PublicPem()}, *factory_, nullptr, broken);
  EXPECT_THAT(reg.status().message(), StartsWith("failed to read mountinfo"));

  // A host name that cannot be read leaves the name empty; enrolment goes on.
  broken = host_;
  // Starting again from host_ removes the missing mountinfo, leaving the host name as the only
  // fault.
  broken.hostname = [] { return base::Result<std::string>(base::Status::Error("no name")); };
  reg = Register(ctx_, {Registration(), "", PublicPem()}, *factory_, nullptr, broken);
  ASSERT_TRUE(reg.ok()) << reg.status().message();
  EXPECT_EQ(service_.Asset(reg->AgentID)->enrolment.asset_name(), "");

  // Set last, because the enrolments above send no token and would be refused from here on.
  service_.RequireRegistrationToken("secret");
  reg = Register(ctx_, {Registration(), "wrong", PublicPem()}, *factory_, nullptr, host_);
  EXPECT_THAT(reg.status().message(), StartsWith("failed to send register request - "));
  // The gRPC status name survives in the wrapped text, so the cause can be read behind the prefix.
  EXPECT_THAT(reg.status().message(), HasSubstr("PermissionDenied"));
}

}  // namespace
}  // namespace agent::tasks

// The registration and common schemas as the agent relies on them.
#include <gtest/gtest.h>

#include "pkg/common/common.pb.h"
#include "pkg/common/testing/schema_check.h"
#include "pkg/registerrpc/register.pb.h"

namespace registerrpc {
namespace {

using common::testing::Card;
using FD = google::protobuf::FieldDescriptor;

// Pins the number, type and cardinality of each listed field. Protobuf identifies fields by number
// on the wire, so a renumbered or retyped field would break exchange with peers built from the
// earlier schema even though the code still compiled.
TEST(RegisterSchemaTest, FieldsTheAgentUses) {
  constexpr auto S = FD::TYPE_STRING;
  constexpr auto I64 = FD::TYPE_INT64;
  // Each row gives message, field, number and type, then a cardinality where it is stated, and for
  // message fields the type's full name. Rows without a cardinality use FieldSpec's default.
  const common::testing::FieldSpec kFields[] = {
      {"registerrpc.RegisterRequest", "registration_token", 1, S, Card::kOptional},
      {"registerrpc.RegisterRequest", "public_key", 2, S},
      {"registerrpc.RegisterRequest", "asset_name", 3, S},
      {"registerrpc.RegisterRequest", "legacy_id", 4, S, Card::kOptional},
      {"registerrpc.RegisterRequest", "volumes_info", 5, FD::TYPE_MESSAGE, Card::kRepeated,
       "common.VolumeInfo"},
      {"registerrpc.RegisterReply", "asset_id", 1, S},
      {"registerrpc.GetControlDeploymentReply", "control_deployment", 1, S},
      {"registerrpc.GetControlDeploymentReply", "tenant_id", 2, S},
      {"registerrpc.GetVersionRequest", "asset_id", 1, S},
      {"registerrpc.GetVersionRequest", "agent_version", 2, S},
      {"registerrpc.GetVersionRequest", "os", 3, S},
      {"registerrpc.GetVersionRequest", "arch", 4, S},
      {"registerrpc.GetVersionRequest", "package_type", 5, S},
      {"registerrpc.GetVersionReply", "agent_version", 1, S},
      {"registerrpc.GetVersionReply", "agent_url", 2, S},
      {"common.VolumeInfo", "volume_id", 1, S},
      {"common.VolumeInfo", "size_bytes", 2, I64},
      {"common.VolumeInfo", "mount_point", 3, S},
      {"common.VolumeInfo", "used_size_bytes", 4, I64},
      {"registerrpc.Tenant", "salesforce_id", 5, S},
      {"registerrpc.PairRequest", "cloud_tenant_id", 11, S, Card::kOptional},
  };
  for (const auto& f : kFields) common::testing::CheckField(f);
  EXPECT_EQ(GetControlDeploymentRequest::descriptor()->field_count(), 0);

  // Declaration order keeps the gaps of the numbering.
  const auto* tenant = Tenant::descriptor();
  // field(i) counts by position in the declaration, not by field number: salesforce_id has number
  // 5 but sits at index 1. The count is asserted first because an index out of range is not
  // allowed.
  ASSERT_EQ(tenant->field_count(), 5);
  EXPECT_EQ(tenant->field(1)->name(), "salesforce_id");

  common::testing::CheckEnum("common.BackupCapability", {{"CAP_CHANGES_AND_ERRORS", 0}});
  // The value 2 is unused, so VALIDATION must stay 3; renumbering the values consecutively would
  // change the meaning of codes already sent.
  common::testing::CheckEnum("registerrpc.CreateTenantError",
                             {{"ALREADY_EXISTS", 0}, {"FAILED", 1}, {"VALIDATION", 3}});
}

// Checks service and method names along with request and reply types. gRPC builds the call path
// from these names, as in "/registerrpc.Asset/Register", so a rename would make calls fail at run
// time with an unimplemented method.
TEST(RegisterSchemaTest, Services) {
  using common::testing::CheckUnaryService;
  CheckUnaryService("registerrpc.Asset",
                    {{"Register", "registerrpc.RegisterRequest", "registerrpc.RegisterReply"},
                     {"GetControlDeployment", "registerrpc.GetControlDeploymentRequest",
                      "registerrpc.GetControlDeploymentReply"}});
  CheckUnaryService("registerrpc.AgentVersion", {{"GetVersion", "registerrpc.GetVersionRequest",
                                                  "registerrpc.GetVersionReply"}});
  CheckUnaryService(
      "registerrpc.Manage",
      {{"GetTenant", "registerrpc.GetTenantRequest", "registerrpc.GetTenantReply"},
       {"ListTenants", "registerrpc.ListTenantsRequest", "registerrpc.ListTenantsReply"},
       {"Pair", "registerrpc.PairRequest", "registerrpc.PairReply"},
       {"RecoveryPair", "registerrpc.RecoveryPairRequest", "registerrpc.RecoveryPairReply"}});
  // The schema file names that the service descriptions carry, and the plain-name import.
  const auto* file = RegisterRequest::descriptor()->file();
  // The descriptor keeps the name the schema was compiled under, so these checks fail if the build
  // starts passing a directory prefix such as "pkg/registerrpc/register.proto".
  EXPECT_EQ(file->name(), "register.proto");
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(1)->name(), "common.proto");
  EXPECT_EQ(common::VolumeInfo::descriptor()->file()->name(), "common.proto");
}

TEST(RegisterSchemaTest, EmptyMessagesAndUnsetOptionals) {
  common::VolumeInfo empty;
  // Plain fields holding their default value are left out of the encoding, so an untouched message
  // takes zero bytes, and parsing zero bytes gives the defaults back.
  EXPECT_EQ(empty.SerializeAsString(), "");
  common::VolumeInfo back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.volume_id(), "");
  EXPECT_EQ(back.used_size_bytes(), 0);

  // Neither optional text is sent unless set; an empty list sends no entries.
  RegisterRequest req;
  req.set_public_key("k");
  // 0x12 is the tag of field 2 with a length-delimited value (2 * 8 + 2 = 18), 0x01 is the length,
  // then comes "k". The unset asset_name adds nothing.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x12\x01k", 3));
  req.set_legacy_id("");
  // Setting an optional field to "" still sends it: tag 0x22 (4 * 8 + 2 = 34) and length 0. The
  // explicit size 5 is needed because the literal contains a zero byte that would otherwise end
  // the string early.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x12\x01k\x22\x00", 5));
}

}  // namespace
}  // namespace registerrpc

// The control schema as the agent relies on it: field numbers, types and presence, enums,
// methods, golden wire encodings and the text form of enum values.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "pkg/common/enums.h"
#include "pkg/common/rpcerror.h"
#include "pkg/common/testing/schema_check.h"
#include "pkg/common/utf8check.h"
#include "pkg/controlrpc/control.pb.h"
#include "pkg/sinkkit/utf8.h"

namespace controlrpc {
namespace {

using common::testing::Card;
using common::testing::FieldSpec;
using FD = google::protobuf::FieldDescriptor;

// Short names keep one field to a table row. These are descriptor types, which are finer than what
// the wire shows: int32, int64, bool and enum all travel as varints, so golden bytes alone could
// not tell them apart.
constexpr auto S = FD::TYPE_STRING;
constexpr auto I32 = FD::TYPE_INT32;
constexpr auto I64 = FD::TYPE_INT64;
constexpr auto B = FD::TYPE_BOOL;
constexpr auto M = FD::TYPE_MESSAGE;
constexpr auto E = FD::TYPE_ENUM;
// The fifth column of a row. A row may leave it out, but the columns are positional, so a row that
// names a message or enum type in the sixth column has to spell the cardinality out first, even
// when it is Card::kPlain.
constexpr auto kOpt = Card::kOptional;
constexpr auto kRep = Card::kRepeated;
constexpr auto kOneof = Card::kOneof;
// Full name without a leading dot, the same form the descriptor pool uses. The type comes from the
// schema's first import, which FileFrameAndOrder pins.
constexpr const char* kTs = "google.protobuf.Timestamp";

// Compares the compiled-in descriptors with a hand-written table, one row per field. The table is
// a selection, not the whole schema: Region or UpdateTaskRequest, for instance, have no rows and
// are pinned by name and position in FileFrameAndOrder only.
TEST(ControlSchemaTest, FieldsTheAgentUses) {
  // Columns are message, field, number, type, cardinality and type name. Numbers are the wire
  // identity of a field, so a row follows the schema's number and gaps stay gaps. A map needs
  // three rows: the map field itself, then key (1) and value (2) of the entry message that
  // protobuf generates for it, here ConfigTask.ConfigurationsEntry.
  const FieldSpec kFields[] = {
      {"controlrpc.BackupPolicy", "schedule", 1, S},
      {"controlrpc.BackupPolicy", "inclusions", 2, S, kRep},
      {"controlrpc.BackupPolicy", "exclusions", 3, S, kRep},
      {"controlrpc.BackupPolicy", "include_system_state", 4, B},
      {"controlrpc.BackupPolicy", "throttling", 5, S},
      {"controlrpc.BackupPolicy", "policy_asset_type", 6, S},
      {"controlrpc.BackupPolicy", "pause_while_metered", 7, B},
      {"controlrpc.ServerConfig", "sync_interval_seconds", 1, I64, kOpt},
      {"controlrpc.SyncRequest", "backup_policy_hash", 1, S},
      {"controlrpc.SyncRequest", "prev_task_id", 2, S, kOpt},
      {"controlrpc.SyncRequest", "agent_info_hash", 3, S},
      {"controlrpc.SyncRequest", "weekly_backup_history", 5, M, Card::kPlain,
       "controlrpc.SyncRequest.BackupHistory"},
      {"controlrpc.SyncRequest", "server_config_hash", 6, S},
      {"controlrpc.SyncRequest", "daily_backup_history", 7, M, Card::kPlain,
       "controlrpc.SyncRequest.BackupHistory"},
      {"controlrpc.SyncRequest.BackupHistory", "total_intervals", 1, I32},
      {"controlrpc.SyncRequest.BackupHistory", "opportunity_intervals", 2, I32},
      {"controlrpc.SyncRequest.BackupHistory", "success_intervals", 3, I32},
      {"controlrpc.SyncReply", "backup_policy_changed", 1, B},
      {"controlrpc.SyncReply", "backup_policy", 2, M, kOpt, "controlrpc.BackupPolicy"},
      {"controlrpc.SyncReply", "has_task", 3, B},
      {"controlrpc.SyncReply", "agent_info_changed", 4, B},
      {"controlrpc.SyncReply", "paused", 5, B},
      {"controlrpc.SyncReply", "server_config_changed", 6, B},
      {"controlrpc.SyncReply", "server_config", 7, M, kOpt, "controlrpc.ServerConfig"},
      {"controlrpc.AgentInfo", "hostname", 1, S},
      {"controlrpc.AgentInfo", "agent_version", 2, S},
      {"controlrpc.AgentInfo", "os_version", 3, S},
      {"controlrpc.AgentInfo", "public_key", 4, S},
      {"controlrpc.AgentInfo", "has_customer_managed_key", 5, B},
      {"controlrpc.AgentInfo", "address", 6, S},
      {"controlrpc.AgentInfo", "timezone", 7, S},
      {"controlrpc.AgentInfo", "volumes", 8, S},
      {"controlrpc.AgentInfo", "throttling_target", 9, I64},
      {"controlrpc.AgentInfo", "legacy_id", 10, S},
      {"controlrpc.AgentInfo", "metered", 11, B},
      {"controlrpc.AgentInfo", "os_type", 12, S},
      {"controlrpc.AgentInfo", "os_arch", 13, S},
      {"controlrpc.AgentInfo", "boot_type", 14, S},
      {"controlrpc.AgentInfoRequest", "agent_info", 1, M, Card::kPlain, "controlrpc.AgentInfo"},
      {"controlrpc.GetEncryptionKeyReply", "encryption_key_wrapped", 1, S},
      {"controlrpc.AgentLogRequest", "log_messages", 1, S, kRep},
      {"controlrpc.NextTaskRequest", "prev_task_id", 1, S, kOpt},
      {"controlrpc.NextTaskReply", "task", 1, M, kOpt, "controlrpc.Task"},
      {"controlrpc.Task", "task_id", 1, S},
      {"controlrpc.Task", "type", 2, E, Card::kPlain, "controlrpc.TaskType"},
      {"controlrpc.Task", "action", 3, E, Card::kPlain, "controlrpc.ActionType"},
      {"controlrpc.Task", "backup", 4, M, kOneof, "controlrpc.BackupTask"},
      {"controlrpc.Task", "restore", 5, M, kOneof, "controlrpc.RestoreTask"},
      {"controlrpc.Task", "telemetry", 6, M, kOneof, "controlrpc.TelemetryTask"},
      {"controlrpc.Task", "config", 7, M, kOneof, "controlrpc.ConfigTask"},
      {"controlrpc.Task", "restart", 8, M, kOneof, "controlrpc.Restart"},
      {"controlrpc.BackupTask", "force_full", 1, B},
      {"controlrpc.RestoreTask", "access_token", 1, S},
      {"controlrpc.RestoreTask", "backup_id", 2, S},
      {"controlrpc.RestoreTask", "backup_asset_id", 3, S},
      {"controlrpc.RestoreTask", "backup_encryption_key_wrapped", 4, S, kOpt},
      {"controlrpc.RestoreTask", "storage_deployment", 5, S},
      {"controlrpc.RestoreTask", "restore_location", 6, S, kOpt},
      {"controlrpc.RestoreTask", "flatten", 7, B},
      {"controlrpc.RestoreTask", "conflict_resolution", 8, E, Card::kPlain,
       "controlrpc.ConflictResolution"},
      {"controlrpc.RestoreTask", "inclusions", 9, S, kRep},
      {"controlrpc.RestoreTask", "exclusions", 10, S, kRep},
      {"controlrpc.RestoreTask", "purge_unrestored", 11, B},
      {"controlrpc.RestoreTask", "first_backup_time", 12, M, kOpt, kTs},
      {"controlrpc.RestoreTask", "last_backup_time", 13, M, kOpt, kTs},
      {"controlrpc.TelemetryTask", "access_token", 1, S},
      {"controlrpc.TelemetryTask", "bundle_encryption_key_wrapped", 2, S},
      {"controlrpc.TelemetryTask", "storage_deployment", 3, S},
      {"controlrpc.TelemetryTask", "days", 4, I32},
      {"controlrpc.TelemetryTask", "bundle_id", 5, S},
      {"controlrpc.ConfigTask", "configurations", 1, M, Card::kMap},
      {"controlrpc.ConfigTask.ConfigurationsEntry", "key", 1, S},
      {"controlrpc.ConfigTask.ConfigurationsEntry", "value", 2, S},
      {"controlrpc.FinalizeTaskRequest", "task_id", 1, S},
      {"controlrpc.FinalizeTaskRequest", "status", 2, E, Card::kPlain, "controlrpc.Status"},
      {"controlrpc.FinalizeTaskRequest", "size_bytes", 3, I64},
      {"controlrpc.FinalizeTaskRequest", "restoreTaskProgress", 4, M, kOneof,
       "controlrpc.RestoreTaskProgress"},
      {"controlrpc.CreateBackupRequest", "backup_policy_hash", 1, S},
      {"controlrpc.CreateBackupReply", "access_token", 1, S},
      {"controlrpc.CreateBackupReply", "backup_id", 2, S},
      {"controlrpc.CreateBackupReply", "storage_deployment", 4, S},
      {"controlrpc.ResumeBackupRequest", "backup_id", 1, S},
      {"controlrpc.ResumeBackupReply", "access_token", 1, S},
      {"controlrpc.ResumeBackupReply", "storage_deployment", 2, S},
      {"controlrpc.GetBackupTokenRequest", "backup_id", 1, S},
      {"controlrpc.GetBackupTokenReply", "access_token", 1, S},
      {"controlrpc.UpdateBackupRequest", "backup_id", 1, S},
      {"controlrpc.UpdateBackupRequest", "volume_count", 2, I32},
      {"controlrpc.UpdateBackupRequest", "volume_id", 3, I32},
      {"controlrpc.UpdateBackupRequest", "volume_name", 4, S},
      {"controlrpc.UpdateBackupRequest", "total_size", 5, I64},
      {"controlrpc.UpdateBackupRequest", "processed_size", 6, I64},
      {"controlrpc.UpdateBackupRequest", "current_file", 7, S},
      {"controlrpc.UpdateBackupRequest", "sent_size", 8, I64},
      {"controlrpc.UpdateBackupRequest", "changed_files", 9, I64},
      {"controlrpc.UpdateBackupRequest", "error_count", 10, I64},
      {"controlrpc.UpdateBackupRequest", "agent_time", 11, M, Card::kPlain, kTs},
      {"controlrpc.UpdateBackupRequest", "current_speed", 12, I64},
      {"controlrpc.UpdateBackupRequest", "current_error", 13, S, kOpt},
      {"controlrpc.UpdateBackupReply", "access_token", 1, S},
      {"controlrpc.FinalizeBackupRequest", "backup_id", 1, S},
      {"controlrpc.FinalizeBackupRequest", "selection_size_bytes", 4, I64, kOpt},
      {"controlrpc.FinalizeBackupRequest", "actual_sent_size_bytes", 5, I64, kOpt},
      {"controlrpc.FinalizeBackupRequest", "file_count", 6, I64, kOpt},
      {"controlrpc.FinalizeBackupRequest", "error_count", 7, I64, kOpt},
      {"controlrpc.FinalizeBackupRequest", "duration_seconds", 8, I64, kOpt},
      {"controlrpc.FinalizeBackupRequest", "volumes", 9, M, kRep,
       "controlrpc.FinalizeBackupRequest.Volume"},
      {"controlrpc.FinalizeBackupRequest", "capabilities", 10, E, kRep, "common.BackupCapability"},
      {"controlrpc.FinalizeBackupRequest.Volume", "name", 1, S},
      {"controlrpc.FinalizeBackupRequest.Volume", "id", 2, S},
      {"controlrpc.FinalizeBackupRequest.Volume", "selection_size_bytes", 3, I64},
      {"controlrpc.FinalizeBackupRequest.Volume", "actual_sent_size_bytes", 4, I64},
      {"controlrpc.FinalizeBackupRequest.Volume", "file_count", 5, I64},
      {"controlrpc.FinalizeBackupRequest.Volume", "error_count", 6, I64},
      {"controlrpc.FinalizeBackupRequest.Volume", "duration_seconds", 7, I32},
      {"controlrpc.FinalizeBackupRequest.Volume", "degraded", 8, B},
      {"controlrpc.UpdateRestoreRequest", "restore_id", 1, S},
      {"controlrpc.UpdateRestoreRequest", "restore_type", 2, E, Card::kPlain,
       "controlrpc.RestoreType"},
      {"controlrpc.UpdateRestoreRequest", "total_size", 3, I64},
      {"controlrpc.UpdateRestoreRequest", "processed_size", 4, I64},
      {"controlrpc.UpdateRestoreRequest", "restored_size", 5, I64},
      {"controlrpc.UpdateRestoreRequest", "current_file", 6, S},
      {"controlrpc.UpdateRestoreRequest", "total_files", 7, I64},
      {"controlrpc.UpdateRestoreRequest", "restored_files", 8, I64},
      {"controlrpc.UpdateRestoreRequest", "client_time", 9, M, Card::kPlain, kTs},
      {"controlrpc.UpdateRestoreRequest", "current_speed", 10, I64},
      {"controlrpc.UpdateRestoreReply", "cancelled", 1, B},
      {"controlrpc.UpdateRestoreReply", "access_token", 2, S},
      {"controlrpc.FinalizeRestoreRequest", "restore_id", 1, S},
      {"controlrpc.FinalizeRestoreRequest", "restore_type", 2, E, Card::kPlain,
       "controlrpc.RestoreType"},
      {"controlrpc.FinalizeRestoreRequest", "status", 3, E, Card::kPlain,
       "controlrpc.FinalizeRestoreRequest.RestoreStatus"},
      {"controlrpc.FinalizeRestoreRequest", "total_size", 4, I64},
      {"controlrpc.FinalizeRestoreRequest", "restored_size", 5, I64},
      {"controlrpc.FinalizeRestoreRequest", "total_files", 6, I64},
      {"controlrpc.FinalizeRestoreRequest", "restored_files", 7, I64},
      {"controlrpc.FinalizeRestoreRequest", "error_count", 8, I64},
      {"controlrpc.FinalizeRestoreRequest", "duration_seconds", 9, I64},
      {"controlrpc.FinalizeRestoreRequest", "avg_speed", 10, I64},
      {"controlrpc.FinalizeRestoreRequest", "download_link", 11, M, Card::kPlain,
       "controlrpc.DownloadLink"},
      {"controlrpc.CurrentBackupDetail", "backup_id", 1, S},
  };
  // A message without fields cannot have a row in the table, which is why the loop after this one
  // takes such messages by name.
  for (const auto& f : kFields) common::testing::CheckField(f);

  // Messages the agent sends or receives without fields.
  for (const char* name : {"controlrpc.AgentInfoReply", "controlrpc.GetEncryptionKeyRequest",
                           "controlrpc.AgentLogReply", "controlrpc.FinalizeTaskReply",
                           "controlrpc.FinalizeBackupReply", "controlrpc.FinalizeRestoreReply",
                           "controlrpc.Restart"}) {
    // The generated pool holds the schemas compiled into this binary and answers null for a name
    // it does not know, so a renamed or removed message shows up here and not as a build error.
    const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    // ASSERT and not EXPECT, because the next line dereferences the descriptor. It leaves the
    // whole test, so names later in the list are not looked at after a miss.
    ASSERT_NE(d, nullptr) << name;
    // The first field added to one of these messages fails here; the message then belongs in the
    // table above.
    EXPECT_EQ(d->field_count(), 0) << name;
  }
}

// Pins what the field table cannot see: syntax, imports, file name, and the order in which
// messages, enums and services are declared. The order has no effect on the wire, but descriptors
// are indexed by it, so a new declaration must be entered in these lists at the same place as in
// the schema.
TEST(ControlSchemaTest, FileFrameAndOrder) {
  // Any top-level or nested message of the schema would do; it only serves to reach the descriptor
  // of the file that declares it.
  const auto* file = CurrentBackupDetail::descriptor()->file();
  // Later tests rest on proto3 rules: an undeclared enum value stays in its field, a singular
  // scalar without presence is left out when zero, and a string that is not UTF-8 makes parsing
  // fail.
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->package(), "controlrpc");
  // Stops the test on another count, so that the indexed reads of both imports stay in range.
  // Imports are numbered in the order the schema lists them.
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/timestamp.proto");
  // This import supplies common.BackupCapability, the element type of
  // FinalizeBackupRequest.capabilities.
  EXPECT_EQ(file->dependency(1)->package(), "common");
  // Schemas are registered, and import each other, by their plain file names.
  EXPECT_EQ(file->name(), "control.proto");
  // Because the import carries no directory, protoc finds it only with pkg/common on its search
  // path, which is the reason ProtocEncode passes two --proto_path options.
  EXPECT_EQ(file->dependency(1)->name(), "common.proto");

  // Top-level messages only. Nested ones, such as SyncRequest.BackupHistory,
  // FinalizeBackupRequest.Volume and the generated map entry, are not counted by
  // message_type_count() and must not be listed.
  const char* kMessages[] = {"ListStorageRegionsRequest",
                             "Region",
                             "ListStorageRegionsReply",
                             "CreateTenantRequest",
                             "CreateTenantReply",
                             "LookupTenantsRequest",
                             "LookupTenantsReply",
                             "CreateBackupRequest",
                             "CreateBackupReply",
                             "UpdateBackupRequest",
                             "UpdateBackupReply",
                             "GetBackupTokenRequest",
                             "GetBackupTokenReply",
                             "CurrentBackupDetail",
                             "ResumeBackupRequest",
                             "ResumeBackupReply",
                             "FinalizeBackupRequest",
                             "FinalizeBackupReply",
                             "UpdateTaskRequest",
                             "UpdateTaskReply",
                             "FinalizeTaskRequest",
                             "FinalizeTaskReply",
                             "RestoreTask",
                             "BackupTask",
                             "TelemetryTask",
                             "ConfigTask",
                             "Task",
                             "BackupPolicy",
                             "ServerConfig",
                             "SetServerConfigRequest",
                             "SetServerConfigReply",
                             "GetServerConfigRequest",
                             "GetServerConfigReply",
                             "SyncRequest",
                             "SyncReply",
                             "AgentInfo",
                             "AgentInfoRequest",
                             "AgentInfoReply",
                             "GetEncryptionKeyRequest",
                             "GetEncryptionKeyReply",
                             "ResolveRawAssetKeyRequest",
                             "ResolveRawAssetKeyReply",
                             "NextTaskRequest",
                             "NextTaskReply",
                             "DeletePolicyRequest",
                             "DeletePolicyReply",
                             "CreateAssetByTokenRequest",
                             "CreateAssetRequest",
                             "CreateAssetByTokenReply",
                             "CreateAssetReply",
                             "DeleteAssetRequest",
                             "DeleteAssetReply",
                             "RestoreTaskProgress",
                             "UpdateBackupHistoryRequest",
                             "UpdateBackupHistoryReply",
                             "GetRecoveryDataRequest",
                             "GetRecoveryDataReply",
                             "CreateRecoveryAssetRequest",
                             "CreateRecoveryAssetReply",
                             "AgentLogRequest",
                             "AgentLogReply",
                             "DownloadLink",
                             "UpdateRestoreRequest",
                             "UpdateRestoreReply",
                             "FinalizeRestoreRequest",
                             "FinalizeRestoreReply",
                             "Restart",
                             "Empty",
                             "PlacementServer",
                             "ListStoragePlacementServersReply",
                             "AssignShadowPolicyRequest",
                             "AssignShadowPolicyReply",
                             "UnAssignShadowPolicyRequest",
                             "UnAssignShadowPolicyReply"};
  // Equal counts are required before the loop, since it indexes kMessages by the file's count and
  // would otherwise run past the array when the schema has grown.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(std::size(kMessages)));
  for (int i = 0; i < file->message_type_count(); ++i) {
    // EXPECT lets the loop go on, so the failures show the shape of a change: two swapped
    // neighbours give two failing positions, while a moved message shifts each one between its old
    // and new place.
    EXPECT_EQ(file->message_type(i)->name(), kMessages[i]) << i;
  }

  // Declaration order with the gaps that the service relies on.
  const auto* create_asset = CreateAssetRequest::descriptor();
  // field() takes the zero-based position in the declaration, not the field number. Position 5 is
  // the sixth declared field, and it carries number 12; looking up number 5 would be a different
  // question.
  EXPECT_EQ(create_asset->field(5)->name(), "legacy_id");
  EXPECT_EQ(create_asset->field(5)->number(), 12);
  // The same distinction at the start of a message: the first declared field has number 3, not 1.
  EXPECT_EQ(CreateTenantReply::descriptor()->field(0)->number(), 3);

  // Top-level enums only. RestoreStatus is declared inside FinalizeRestoreRequest, so it is absent
  // here and checked by its nested name in the Enums test.
  const char* kEnums[] = {"Status",     "CreateTenantResult", "CreateTenantError", "TaskType",
                          "ActionType", "ConflictResolution", "DeletePolicyError", "RestoreType"};
  // Guards the kEnums index below in the same way as the message count above.
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(std::size(kEnums)));
  for (int i = 0; i < file->enum_type_count(); ++i) {
    EXPECT_EQ(file->enum_type(i)->name(), kEnums[i]);
  }
  // Must hold before the three indexed reads. The methods behind these names are checked in the
  // Services test.
  ASSERT_EQ(file->service_count(), 3);
  EXPECT_EQ(file->service(0)->name(), "Control");
  EXPECT_EQ(file->service(1)->name(), "Manage");
  EXPECT_EQ(file->service(2)->name(), "Storage");
}

// Pins names together with numbers, as both are relied on: the number travels on the wire, and the
// name is what EnumText prints for a declared value.
TEST(ControlSchemaTest, Enums) {
  using common::testing::CheckEnum;
  // Proto3 requires the first value to be zero, and a field that was never set reads as that
  // value. Here an unset status reads as NOSTATUS, distinct from PENDING.
  CheckEnum("controlrpc.Status", {{"NOSTATUS", 0},
                                  {"PENDING", 1},
                                  {"ACCEPTED", 2},
                                  {"COMPLETED", 3},
                                  {"FAILED", 4},
                                  {"CANCELED", 5}});
  CheckEnum("controlrpc.CreateTenantResult",
            {{"CT_NOOP", 0}, {"CT_INSERTED", 1}, {"CT_UPDATED", 2}});
  // Zero is a real outcome in this enum, so a field of this type that was never set reads as
  // ALREADY_EXISTS. Code that needs to tell the two apart has to look at something other than the
  // value.
  CheckEnum("controlrpc.CreateTenantError",
            {{"ALREADY_EXISTS", 0}, {"OTHER", 1}, {"VALIDATION", 2}});
  // The values are not the field numbers of the Task members: RESTORE is 2, while the restore
  // member is field 5. Tests below use 7 as an undeclared value, so declaring a 7 here means
  // choosing another number there.
  CheckEnum("controlrpc.TaskType", {{"NOTASKTYPE", 0},
                                    {"BACKUP", 1},
                                    {"RESTORE", 2},
                                    {"TELEMETRY", 3},
                                    {"CONFIG", 4},
                                    {"RESTART_AGENT", 5}});
  CheckEnum("controlrpc.ActionType",
            {{"NOACTIONTYPE", 0}, {"START", 1}, {"CANCEL", 2}, {"PAUSE", 3}, {"RESUME", 4}});
  CheckEnum("controlrpc.ConflictResolution", {{"NOCONFLICTRESOLUTION", 0},
                                              {"OVERWRITE_EXISTING", 1},
                                              {"SKIP_EXISTING", 2},
                                              {"KEEP_NEWEST", 3}});
  // As with CreateTenantError, zero is a real value: an unset field reads as INTERNAL.
  CheckEnum("controlrpc.DeletePolicyError",
            {{"INTERNAL", 0}, {"HAS_TOKENS", 1}, {"HAS_ASSETS", 2}, {"NOT_FOUND", 3}});
  // An unset restore_type in UpdateRestoreRequest or FinalizeRestoreRequest reads as FILE.
  CheckEnum("controlrpc.RestoreType",
            {{"FILE", 0}, {"BMR", 1}, {"ZIP", 2}, {"MULTI_VERSION", 3}, {"VDISK", 4}});
  // COMPLETED and FAILED also occur in controlrpc.Status, with 3 and 4 instead of 1 and 2. Enum
  // values live in the scope that encloses their enum, so the names can repeat only because this
  // enum is nested in a message. An unset status reads as IN_PROGRESS.
  CheckEnum("controlrpc.FinalizeRestoreRequest.RestoreStatus",
            {{"IN_PROGRESS", 0}, {"COMPLETED", 1}, {"FAILED", 2}});
}

// A gRPC call is addressed by service and method name, for example /controlrpc.Control/Sync, so
// renaming either breaks peers even when the messages stay the same.
TEST(ControlSchemaTest, Services) {
  using common::testing::CheckUnaryService;
  // Each row is method, request type, reply type. A method name may equal a message name: the
  // AgentInfo method takes an AgentInfoRequest, not the AgentInfo message itself.
  CheckUnaryService(
      "controlrpc.Control",
      {{"Sync", "controlrpc.SyncRequest", "controlrpc.SyncReply"},
       {"AgentInfo", "controlrpc.AgentInfoRequest", "controlrpc.AgentInfoReply"},
       {"GetEncryptionKey", "controlrpc.GetEncryptionKeyRequest",
        "controlrpc.GetEncryptionKeyReply"},
       {"CreateBackup", "controlrpc.CreateBackupRequest", "controlrpc.CreateBackupReply"},
       {"UpdateBackup", "controlrpc.UpdateBackupRequest", "controlrpc.UpdateBackupReply"},
       {"GetBackupToken", "controlrpc.GetBackupTokenRequest", "controlrpc.GetBackupTokenReply"},
       {"ResumeBackup", "controlrpc.ResumeBackupRequest", "controlrpc.ResumeBackupReply"},
       {"FinalizeBackup", "controlrpc.FinalizeBackupRequest", "controlrpc.FinalizeBackupReply"},
       {"UpdateBackupHistory", "controlrpc.UpdateBackupHistoryRequest",
        "controlrpc.UpdateBackupHistoryReply"},
       {"NextTask", "controlrpc.NextTaskRequest", "controlrpc.NextTaskReply"},
       {"UpdateTask", "controlrpc.UpdateTaskRequest", "controlrpc.UpdateTaskReply"},
       {"FinalizeTask", "controlrpc.FinalizeTaskRequest", "controlrpc.FinalizeTaskReply"},
       {"GetRecoveryData", "controlrpc.GetRecoveryDataRequest", "controlrpc.GetRecoveryDataReply"},
       {"AgentLog", "controlrpc.AgentLogRequest", "controlrpc.AgentLogReply"},
       {"UpdateRestore", "controlrpc.UpdateRestoreRequest", "controlrpc.UpdateRestoreReply"},
       {"FinalizeRestore", "controlrpc.FinalizeRestoreRequest",
        "controlrpc.FinalizeRestoreReply"}});
  // UpdateRestore and FinalizeRestore exist in Control as well, with the same request and reply
  // types. They are still separate endpoints, because the service name is part of the call path,
  // so a change to one pair has to be weighed for the other.
  CheckUnaryService(
      "controlrpc.Storage",
      {{"UpdateRestore", "controlrpc.UpdateRestoreRequest", "controlrpc.UpdateRestoreReply"},
       {"FinalizeRestore", "controlrpc.FinalizeRestoreRequest", "controlrpc.FinalizeRestoreReply"},
       {"ResolveRawAssetKey", "controlrpc.ResolveRawAssetKeyRequest",
        "controlrpc.ResolveRawAssetKeyReply"}});
  // Manage is held more loosely than the other two services: its number of methods and one input
  // type are pinned, not the full list of signatures.
  const auto* manage =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("controlrpc.Manage");
  ASSERT_NE(manage, nullptr);
  // Changes whenever a method is added to or removed from Manage.
  EXPECT_EQ(manage->method_count(), 13);
  // The expected type is this package's own Empty, not google.protobuf.Empty. The file imports
  // only the timestamp and common schemas.
  EXPECT_EQ(manage->FindMethodByName("ListStoragePlacementServers")->input_type()->full_name(),
            "controlrpc.Empty");
}

// Runs protoc --encode over a text form; empty when protoc is not available.
std::string ProtocEncode(const std::string& type, const std::string& text) {
  // For type controlrpc.Task the command ends in "--encode=controlrpc.Task control.proto". The
  // first search path finds control.proto and the second its import common.proto. ORVEL_SOURCE_DIR
  // has to be a string literal, as it is joined to its neighbours by literal concatenation.
  const std::string cmd = std::string(ORVEL_PROTOC) +
                          " --proto_path=" ORVEL_SOURCE_DIR
                          "/pkg/controlrpc"
                          " --proto_path=" ORVEL_SOURCE_DIR "/pkg/common --encode=" +
                          type + " control.proto";
  // popen gives a pipe in one direction only, and that one is needed for the output, so the text
  // goes in through a file on standard input. The name is fixed and each call overwrites the file,
  // so calls have to follow one another.
  std::string tmp = ::testing::TempDir() + "/encode_in.txt";
  // controlrpc::FILE (a RestoreType) hides the C type inside this namespace.
  ::FILE* in = std::fopen(tmp.c_str(), "w");
  if (in == nullptr) return {};
  std::fputs(text.c_str(), in);
  // Closing flushes the buffered text. It must happen before the command starts, or protoc could
  // read an empty or partial file.
  std::fclose(in);
  // The deleter closes the pipe and waits for the child on every way out. It drops the exit
  // status, so a failed run is visible to the caller only through the output.
  std::unique_ptr<::FILE, int (*)(::FILE*)> p(popen((cmd + " < " + tmp).c_str(), "r"), pclose);
  // Covers a pipe or shell that could not be started. When the shell runs but finds no protoc,
  // popen still succeeds and the result is empty because nothing is read.
  if (!p) return {};
  std::string out;
  // Encodings contain zero bytes, for instance 20 00 28 00, so the chunks are appended with their
  // length and never treated as C strings.
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

// Gives two lowercase digits per byte without separators, the form in which the golden strings are
// written. Empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: where char is signed, the byte 0xff would be -1, and shifting it
  // would index before the start of kDigits.
  for (unsigned char c : bytes) {
    // High half first, so 0x6a becomes "6a": 0x6a >> 4 is 6, and 0x6a & 15 is 10, the digit 'a'.
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Holds three encodings of one text form against each other: the generated classes, protoc reading
// the schema sources, and the fixed bytes. Comparing with protoc catches generated code that no
// longer matches the .proto files. The test needs a working protoc, since its empty result differs
// from each non-empty golden string.
TEST(ControlSchemaTest, GoldenEncodings) {
  // The bytes can be worked out by hand. A tag is the field number times 8 plus the wire type, 0
  // for varints and 2 for length-delimited data. So access_token "t" is 0a 01 74: tag 1*8+2,
  // length 1, 't'. A present but empty current_error, field 13, is 6a 00: tag 13*8+2 = 106, length
  // 0.
  struct Case {
    const char* type;
    const char* text;
    const char* hex;  // the encoding as the service's peers produce it
  };
  // In the Task row, 10 07 is field 2 with value 7, and 2a 03 opens field 5 with three bytes,
  // which are backup_id as 12 01 62. A repeated enum is packed in proto3, so capabilities is 52 01
  // 05: tag 10*8+2, a length of one byte, then the value, rather than a tag per element. New rows
  // should avoid map fields, whose entry order protobuf does not fix.
  const Case kCases[] = {
      // Number 3 is never written: storage_deployment is field 4 (tag 0x22).
      {"controlrpc.CreateBackupReply",
       R"(access_token: "t" backup_id: "b" storage_deployment: "s")",
       "0a01741201622201"
       "73"},
      // A present optional is sent even when zero; absent it is not sent at all.
      {"controlrpc.ServerConfig", "sync_interval_seconds: 0", "0800"},
      {"controlrpc.ServerConfig", "", ""},
      {"controlrpc.UpdateBackupRequest", R"(current_error: "")", "6a00"},
      {"controlrpc.FinalizeBackupRequest",
       "selection_size_bytes: 0 actual_sent_size_bytes: 0 file_count: 0 error_count: 0 "
       "duration_seconds: 0",
       "20002800300038004000"},
      // An undeclared enum value travels unchanged.
      {"controlrpc.Task", R"(task_id: "x" type: 7 restore { backup_id: "b" })",
       "0a017810072a03120162"},
      {"controlrpc.FinalizeBackupRequest", "capabilities: 5", "520105"},
  };
  for (const auto& c : kCases) {
    // The assertions below are the same lines for all rows, so the trace is what tells which type
    // and text failed.
    SCOPED_TRACE(std::string(c.type) + " {" + c.text + "}");
    // Looking types up by name lets one loop serve unrelated message classes, with no code per
    // type.
    const auto* desc =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(c.type);
    ASSERT_NE(desc, nullptr);
    // The factory keeps ownership of the prototype, while New() hands the caller a fresh, mutable
    // message, which the unique_ptr then owns.
    std::unique_ptr<google::protobuf::Message> msg(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
    // Text format accepts a bare number for an open enum, which is how the rows with type 7 and
    // capability 5 get in. An empty text is valid and gives an empty message.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, msg.get()));
    std::string ours;
    ASSERT_TRUE(msg->SerializeToString(&ours));
    EXPECT_EQ(Hex(ours), c.hex);
    // protoc gets the original text and not our bytes, so the two encodings come about
    // independently.
    EXPECT_EQ(Hex(ProtocEncode(c.type, c.text)), c.hex);
    // And it decodes back to the same message.
    std::unique_ptr<google::protobuf::Message> back(msg->New());
    // Parsing into a new object, so nothing left in msg can hide a loss.
    ASSERT_TRUE(back->ParseFromString(ours));
    // Comparing bytes also covers presence: if parsing 08 00 lost the fact that the zero was set,
    // the second encoding would be empty.
    EXPECT_EQ(back->SerializeAsString(), ours);
  }
}

TEST(ControlSchemaTest, UndeclaredValuesSurviveAndPrintAsNumbers) {
  Task task;
  // TaskType declares 0 to 5, so 7 stands for a value added by a newer peer.
  task.set_type(static_cast<TaskType>(7));
  Task back;
  ASSERT_TRUE(back.ParseFromString(task.SerializeAsString()));
  // The number stays readable in the field itself. Under proto2 rules it would move to the unknown
  // fields and the getter would return the default.
  EXPECT_EQ(back.type(), 7);
  EXPECT_EQ(common::EnumText(back.type()), "7");
  EXPECT_EQ(common::EnumText(TaskType::RESTORE), "RESTORE");
  // This is the nested RestoreStatus value 1, not Status COMPLETED, which is 3; both print the
  // same name.
  EXPECT_EQ(common::EnumText(FinalizeRestoreRequest::COMPLETED), "COMPLETED");

  FinalizeBackupRequest req;
  // The repeated case is separate because elements travel packed, and an undeclared element must
  // be neither dropped nor set to zero.
  req.add_capabilities(static_cast<common::BackupCapability>(5));
  FinalizeBackupRequest req_back;
  ASSERT_TRUE(req_back.ParseFromString(req.SerializeAsString()));
  // Must hold before element 0 is read, as the index has to be in range.
  ASSERT_EQ(req_back.capabilities_size(), 1);
  EXPECT_EQ(req_back.capabilities(0), 5);
  EXPECT_EQ(common::EnumText(req_back.capabilities(0)), "5");
}

TEST(ControlSchemaTest, PresenceAndOneofMembers) {
  // Absent and present-but-empty optional texts differ on the wire.
  UpdateBackupRequest absent, empty;
  // Setting the empty string still marks the field as present, so this message encodes to 6a 00
  // and the untouched one to no bytes.
  empty.set_current_error("");
  EXPECT_NE(absent.SerializeAsString(), empty.SerializeAsString());
  UpdateBackupRequest back;
  ASSERT_TRUE(back.ParseFromString(empty.SerializeAsString()));
  EXPECT_TRUE(back.has_current_error());

  // A member that does not match the type still decodes; the other members read as absent.
  Task task;
  // The type field and the oneof are independent as far as protobuf is concerned. The type says
  // RESTORE, while the mutable_config() call below selects the config member.
  task.set_type(RESTORE);
  (*task.mutable_config()->mutable_configurations())["log_level"] = "debug";
  Task task_back;
  ASSERT_TRUE(task_back.ParseFromString(task.SerializeAsString()));
  // The active member follows from which field number arrived last, here 7, and not from the type.
  // Code that handles a task therefore has to check the member as well.
  EXPECT_EQ(task_back.data_case(), Task::kConfig);
  EXPECT_FALSE(task_back.has_restore());
  // Reading an inactive member returns a shared default instance and leaves the oneof alone.
  // Calling mutable_restore() instead would select restore and discard config.
  EXPECT_EQ(task_back.restore().backup_id(), "");

  // Getters through absent messages give zero values.
  NextTaskReply none;
  EXPECT_FALSE(none.has_task());
  EXPECT_EQ(none.task().restore().storage_deployment(), "");
}

TEST(ControlSchemaTest, InvalidUtf8InAStringIsRefused) {
  AgentLogRequest req;
  req.add_log_messages("fine");
  EXPECT_TRUE(common::CheckUTF8Strings(req).ok());
  // One bad element is enough to refuse the request, although the first message in the list is
  // fine.
  req.add_log_messages(std::string("bad \xff name"));
  const base::Status s = common::CheckUTF8Strings(req);
  // Callers see a gRPC status code, and both it and the "invalid UTF-8" wording are pinned here,
  // so rewording the message means changing this test.
  EXPECT_EQ(common::CodeOf(s), grpc::StatusCode::INTERNAL);
  EXPECT_NE(s.message().find("invalid UTF-8"), std::string::npos) << s.message();

  // Nested messages and map values are checked too; bytes fields are not texts.
  Task task;
  (*task.mutable_config()->mutable_configurations())["k"] = std::string("\xc0\xaf");
  // The key "k" is valid; the refusal comes from the map value, an overlong form of '/'.
  EXPECT_FALSE(common::CheckUTF8Strings(task).ok());

  // Decoding such a text fails as well.
  std::string wire = std::string("\x0a\x01\xff", 3);  // AgentLogRequest.log_messages = "\xff"
  AgentLogRequest back;
  // The wire bytes are well formed as a message: tag 0a, length 1, one byte. Only the proto3 rule
  // that string fields hold UTF-8 makes parsing return false.
  EXPECT_FALSE(back.ParseFromString(wire));
}

// Exercises the byte-level validator in sinkkit directly, apart from the message check used in the
// test above.
TEST(ControlSchemaTest, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The refused rows sit on the edges of the format. E0 80 AF has the shape of three bytes but
  // decodes to 0x2F, which fits in one; ED A0 80 decodes to 0xD800; F4 90 80 80 decodes to
  // 0x110000, one past the limit. The last literal is split because 'b' is a hex digit and would
  // otherwise be read as part of the \x80 escape.
  const Case kCases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9t\xc3\xa9", true},  // été
      {"\xe2\x80\xa8", true},       // U+2028
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xff", false},              // never a lead byte
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // truncated at the end
      {"a\x80"
       "b",
       false},  // stray continuation byte
  };
  for (const auto& c : kCases) EXPECT_EQ(sinkkit::IsValidUTF8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace controlrpc

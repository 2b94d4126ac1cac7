// The tables of the control service's CQL database, as table definitions, and the row records
// of the two asset tables.
//
// No program reads or writes these tables; the definitions exist so that the start-up checks of
// package controldb can prove that the tables of deleted assets and deleted backup policies keep
// the shape of their live counterparts. Every column list is in alphabetical order.
#ifndef ORVEL_PKG_CONTROLDB_MODELS_MODELS_H_
#define ORVEL_PKG_CONTROLDB_MODELS_MODELS_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/controldb/models/fields.h"

namespace controldb::models {

// A CQL table definition: the name, the columns in order, the partition-key columns and the
// sort-key (clustering) columns; each list may be empty.
struct TableMetadata {
  // Points at a string literal in each definition below. A literal lives as long as the program,
  // so copies of the record stay valid.
  std::string_view Name;
  // A span does not own its elements. The definitions below point at namespace-scope constexpr
  // arrays, whose static lifetime keeps the span valid and lets the whole record be a constant; a
  // span over a local array would dangle once that array went out of scope.
  std::span<const std::string_view> Columns;
  // The columns whose values together choose the partition a row is stored in. In the definitions
  // below they also appear in Columns, so a renamed key column has to change in both lists.
  std::span<const std::string_view> PartKey;
  // The columns that order the rows within a partition and, with PartKey, make up the primary key.
  // Their order counts: rows sort by the first, then by the next. Where the list is empty, a
  // partition holds at most one row.
  std::span<const std::string_view> SortKey;
};

// "assets"
namespace assets_def {
// These 56 names must equal deletedassets_def::kColumns and match the members of AssetsStruct one
// by one. A new column therefore goes into both lists, both row records and both StructFields
// lists, at the same alphabetical place. The array takes its length from the initialiser, but
// FieldsTest expects 56 members.
inline constexpr std::string_view kColumns[] = {
    "address",
    "agent_info_hash",
    "agent_version",
    "asset_id",
    "asset_type",
    "backup_changed_files",
    "backup_clock_time",
    "backup_current_file",
    "backup_error",
    "backup_error_count",
    "backup_id",
    "backup_metric",
    "backup_policy_hash",
    "backup_speed",
    "backup_status",
    "backup_storage_deployments",
    "backup_volume_count",
    "backup_volume_id",
    "backup_volume_name",
    "backup_volume_processed_size",
    "backup_volume_sent_size",
    "backup_volume_total_size",
    "boot_type",
    "cloud_tenant_id",
    "control_deployment",
    "deleted_at",
    "has_customer_managed_key",
    "history",
    "incomplete_tasks",
    "last_backup_end_time",
    "last_backup_id",
    "last_seen",
    "last_updated",
    "legacy_id",
    "maintenance",
    "metered",
    "name",
    "organization_id",
    "os_arch",
    "os_type",
    "os_version",
    "paused",
    "policy_id",
    "public_key",
    "pushed_to_korvane",
    "queued_tasks",
    "restore_processed_files",
    "restore_processed_size",
    "restore_total_files",
    "restore_total_size",
    "storage_deployment",
    "storage_used",
    "tenant_id",
    "throttling_target",
    "timezone",
    "volumes",
};
// One partition holds all assets of a tenant, so they can be read together, while a lookup by
// asset_id alone lacks the partition key.
inline constexpr std::string_view kPartKey[] = {"tenant_id"};
// The primary key is the pair (tenant_id, asset_id), so asset_id has to be unique only within its
// tenant. An insert with an existing pair overwrites the columns it sets instead of adding a row.
inline constexpr std::string_view kSortKey[] = {"asset_id"};
}  // namespace assets_def
// Being inline, this is a single object in the whole program, however many source files include
// the header. The arrays need their namespace prefix because each _def namespace has its own
// kColumns and kPartKey.
inline constexpr TableMetadata Assets{"assets", assets_def::kColumns, assets_def::kPartKey,
                                      assets_def::kSortKey};

// "backup_policies"
namespace backuppolicies_def {
// The names read left to right, then down: created_at, description, exclusions and so on to
// throttling, 14 in all. deletedbackuppolicies_def::kColumns repeats them and has to change with
// them.
inline constexpr std::string_view kColumns[] = {
    "created_at",    "description", "exclusions",          "include_system_state", "inclusions",
    "last_modified", "name",        "pause_while_metered", "policy_asset_type",    "policy_id",
    "retention",     "schedule",    "tenant_id",           "throttling",
};
inline constexpr std::string_view kPartKey[] = {"tenant_id"};
// The column "name" is not part of the key, so this key does not stop two policies of a tenant
// from sharing a name.
inline constexpr std::string_view kSortKey[] = {"policy_id"};
}  // namespace backuppolicies_def
inline constexpr TableMetadata BackupPolicies{"backup_policies", backuppolicies_def::kColumns,
                                              backuppolicies_def::kPartKey,
                                              backuppolicies_def::kSortKey};

// "backup_policy_names"
namespace backuppolicynames_def {
// Both columns belong to the primary key, so a row carries no further data; its presence is all
// that it records.
inline constexpr std::string_view kColumns[] = {
    "policy_name",
    "tenant_id",
};
inline constexpr std::string_view kPartKey[] = {"tenant_id"};
// A tenant can hold a given policy_name once, as a second insert of the same pair lands on the
// same row. CQL cannot update key columns, so a changed name means deleting one row and inserting
// another.
inline constexpr std::string_view kSortKey[] = {"policy_name"};
}  // namespace backuppolicynames_def
inline constexpr TableMetadata BackupPolicyNames{
    "backup_policy_names", backuppolicynames_def::kColumns, backuppolicynames_def::kPartKey,
    backuppolicynames_def::kSortKey};

// "backups"
namespace backups_def {
// The underscore sorts before the lower-case letters, which puts volume_count ahead of volumes.
// Keep to this byte order when adding a name.
inline constexpr std::string_view kColumns[] = {
    "actual_sent_size_bytes",
    "asset_id",
    "backup_id",
    "degraded_volumes",
    "duration_seconds",
    "end_time",
    "error_count",
    "exclusions",
    "file_count",
    "inclusions",
    "policy_id",
    "selection_size_bytes",
    "size_bytes",
    "start_time",
    "status",
    "storage_deployment",
    "supports_changes_and_errors",
    "volume_count",
    "volumes",
};
// Partitioned by asset and not by tenant. There is no tenant_id column, so finding a tenant's
// backups takes the ids of its assets first.
inline constexpr std::string_view kPartKey[] = {"asset_id"};
// An asset can have many backups, which sort by backup_id and not by start_time.
inline constexpr std::string_view kSortKey[] = {"backup_id"};
}  // namespace backups_def
inline constexpr TableMetadata Backups{"backups", backups_def::kColumns, backups_def::kPartKey,
                                       backups_def::kSortKey};

// "cutover_tasks_by_asset"
namespace cutovertasksbyasset_def {
inline constexpr std::string_view kColumns[] = {
    "asset_id", "cutover_time", "cutover_type", "old_storage_deployment", "task_id", "tenant_id",
};
inline constexpr std::string_view kPartKey[] = {"tenant_id"};
// With task_id outside the key, a tenant has at most one row for each asset. Writing tenant T and
// asset A with task 1, then again with task 2, leaves one row, which names task 2.
inline constexpr std::string_view kSortKey[] = {"asset_id"};
}  // namespace cutovertasksbyasset_def
inline constexpr TableMetadata CutoverTasksByAsset{
    "cutover_tasks_by_asset", cutovertasksbyasset_def::kColumns, cutovertasksbyasset_def::kPartKey,
    cutovertasksbyasset_def::kSortKey};

// "cutover_tasks_by_storage"
namespace cutovertasksbystorage_def {
// The same columns as in cutover_tasks_by_tenant, with storage_deployment in place of tenant_id.
// The place in the order differs too: storage_deployment comes before task_id, tenant_id after it.
inline constexpr std::string_view kColumns[] = {
    "end_time", "errors", "failed_assets", "start_time", "status", "storage_deployment", "task_id",
};
// This one column is the whole primary key, so a later task written for the same storage
// deployment overwrites the earlier one.
inline constexpr std::string_view kPartKey[] = {"storage_deployment"};
}  // namespace cutovertasksbystorage_def
// The braces at the end make SortKey an empty span, as this namespace declares no kSortKey.
inline constexpr TableMetadata CutoverTasksByStorage{"cutover_tasks_by_storage",
                                                     cutovertasksbystorage_def::kColumns,
                                                     cutovertasksbystorage_def::kPartKey,
                                                     {}};

// "cutover_tasks_by_tenant"
namespace cutovertasksbytenant_def {
inline constexpr std::string_view kColumns[] = {
    "end_time", "errors", "failed_assets", "start_time", "status", "task_id", "tenant_id",
};
// A tenant has a single row however many tasks are written for it, because task_id is not a key
// column. Keeping one row per task would need a different primary key, which CQL cannot change on
// an existing table.
inline constexpr std::string_view kPartKey[] = {"tenant_id"};
}  // namespace cutovertasksbytenant_def
inline constexpr TableMetadata CutoverTasksByTenant{"cutover_tasks_by_tenant",
                                                    cutovertasksbytenant_def::kColumns,
                                                    cutovertasksbytenant_def::kPartKey,
                                                    {}};

// "deleted_assets"
namespace deletedassets_def {
// A full copy and not an alias of assets_def::kColumns, so editing one list leaves the other as it
// was. If this were an alias, a comparison of the two could never fail.
inline constexpr std::string_view kColumns[] = {
    "address",
    "agent_info_hash",
    "agent_version",
    "asset_id",
    "asset_type",
    "backup_changed_files",
    "backup_clock_time",
    "backup_current_file",
    "backup_error",
    "backup_error_count",
    "backup_id",
    "backup_metric",
    "backup_policy_hash",
    "backup_speed",
    "backup_status",
    "backup_storage_deployments",
    "backup_volume_count",
    "backup_volume_id",
    "backup_volume_name",
    "backup_volume_processed_size",
    "backup_volume_sent_size",
    "backup_volume_total_size",
    "boot_type",
    "cloud_tenant_id",
    "control_deployment",
    "deleted_at",
    "has_customer_managed_key",
    "history",
    "incomplete_tasks",
    "last_backup_end_time",
    "last_backup_id",
    "last_seen",
    "last_updated",
    "legacy_id",
    "maintenance",
    "metered",
    "name",
    "organization_id",
    "os_arch",
    "os_type",
    "os_version",
    "paused",
    "policy_id",
    "public_key",
    "pushed_to_korvane",
    "queued_tasks",
    "restore_processed_files",
    "restore_processed_size",
    "restore_total_files",
    "restore_total_size",
    "storage_deployment",
    "storage_used",
    "tenant_id",
    "throttling_target",
    "timezone",
    "volumes",
};
// The key is the same as that of assets, so a row can move between the tables with its key values
// unchanged.
inline constexpr std::string_view kPartKey[] = {"tenant_id"};
inline constexpr std::string_view kSortKey[] = {"asset_id"};
}  // namespace deletedassets_def
// A comparison with Assets has to go through the elements of the lists, since the spans point at
// different arrays. Name has to be left out of it, as the two table names differ.
inline constexpr TableMetadata DeletedAssets{"deleted_assets", deletedassets_def::kColumns,
                                             deletedassets_def::kPartKey,
                                             deletedassets_def::kSortKey};

// "deleted_backup_policies"
namespace deletedbackuppolicies_def {
// A separate copy of the 14 names in backuppolicies_def, laid out in the same rows, so a
// difference shows when the two are read side by side.
inline constexpr std::string_view kColumns[] = {
    "created_at",    "description", "exclusions",          "include_system_state", "inclusions",
    "last_modified", "name",        "pause_while_metered", "policy_asset_type",    "policy_id",
    "retention",     "schedule",    "tenant_id",           "throttling",
};
inline constexpr std::string_view kPartKey[] = {"tenant_id"};
// As in backup_policies, a policy is found by tenant_id and policy_id; its name is an ordinary
// column and does not lead to the row.
inline constexpr std::string_view kSortKey[] = {"policy_id"};
}  // namespace deletedbackuppolicies_def
inline constexpr TableMetadata DeletedBackupPolicies{
    "deleted_backup_policies", deletedbackuppolicies_def::kColumns,
    deletedbackuppolicies_def::kPartKey, deletedbackuppolicies_def::kSortKey};

// "deployment_tokens"
namespace deploymenttokens_def {
inline constexpr std::string_view kColumns[] = {
    "organization_id", "paused", "policy_id", "storage_location", "tenant_id", "token_id",
};
inline constexpr std::string_view kPartKey[] = {"tenant_id"};
// Finding a token takes tenant_id as well as token_id. A query with token_id alone names no
// partition and would need an index or a scan of the table.
inline constexpr std::string_view kSortKey[] = {"token_id"};
}  // namespace deploymenttokens_def
inline constexpr TableMetadata DeploymentTokens{"deployment_tokens", deploymenttokens_def::kColumns,
                                                deploymenttokens_def::kPartKey,
                                                deploymenttokens_def::kSortKey};

// "migrations"
namespace migrations_def {
// Two names to a line, read across before down: asset_id, corrupted, in_progress, priority. A name
// inserted in the middle shifts the ones after it.
inline constexpr std::string_view kColumns[] = {
    "asset_id",         "corrupted",
    "in_progress",      "priority",
    "retries",          "source_storage_deployment",
    "target_backup_id", "target_storage_deployment",
    "tenant_id",
};
// An asset has at most one migration row. Unlike in assets, tenant_id is an ordinary column here,
// so the key does not lead from a tenant to its migrations.
inline constexpr std::string_view kPartKey[] = {"asset_id"};
}  // namespace migrations_def
inline constexpr TableMetadata Migrations{
    "migrations", migrations_def::kColumns, migrations_def::kPartKey, {}};

// "recovery_data"
namespace recoverydata_def {
inline constexpr std::string_view kColumns[] = {
    "asset_id",
    "source_asset_id",
    "source_backup_id",
    "source_encryption_key_wrapped",
    "source_storage_deployment",
    "task_id",
};
inline constexpr std::string_view kPartKey[] = {"asset_id"};
// Both columns are needed to tell rows apart: for one asset_id, (S1, B1), (S1, B2) and (S2, B1)
// are three rows, in that order. The key serves a query that gives source_asset_id alone but not
// one that gives source_backup_id alone, so swapping the names would change which reads are
// possible.
inline constexpr std::string_view kSortKey[] = {"source_asset_id", "source_backup_id"};
}  // namespace recoverydata_def
inline constexpr TableMetadata RecoveryData{"recovery_data", recoverydata_def::kColumns,
                                            recoverydata_def::kPartKey, recoverydata_def::kSortKey};

// "server_config"
namespace serverconfig_def {
inline constexpr std::string_view kColumns[] = {
    "id",
    "sync_interval_seconds",
};
// There is one row for each id, and sync_interval_seconds is the only value it carries beside the
// key.
inline constexpr std::string_view kPartKey[] = {"id"};
}  // namespace serverconfig_def
inline constexpr TableMetadata ServerConfig{
    "server_config", serverconfig_def::kColumns, serverconfig_def::kPartKey, {}};

// "task_restore_files"
namespace taskrestorefiles_def {
inline constexpr std::string_view kColumns[] = {
    "backup_asset_id",
    "backup_encryption_key_wrapped",
    "backup_id",
    "conflict_resolution",
    "exclusions",
    "first_backup_time",
    "flatten",
    "inclusions",
    "last_backup_time",
    "purge_unrestored",
    "restore_location",
    "restore_type",
    "storage_deployment",
    "task_id",
    "total_files",
    "total_size",
};
// A task has at most one row here and is found without knowing its asset, whereas the tasks table
// needs asset_id as well. backup_asset_id is an ordinary column and cannot stand in for the key.
inline constexpr std::string_view kPartKey[] = {"task_id"};
}  // namespace taskrestorefiles_def
inline constexpr TableMetadata TaskRestoreFiles{
    "task_restore_files", taskrestorefiles_def::kColumns, taskrestorefiles_def::kPartKey, {}};

// "tasks"
namespace tasks_def {
inline constexpr std::string_view kColumns[] = {
    "action",     "asset_id", "end_time", "request", "result",
    "start_time", "status",   "task_id",  "type",
};
inline constexpr std::string_view kPartKey[] = {"asset_id"};
// The tasks of an asset share a partition and sort by task_id. The key does not serve a search by
// status or time, which are ordinary columns.
inline constexpr std::string_view kSortKey[] = {"task_id"};
}  // namespace tasks_def
inline constexpr TableMetadata Tasks{"tasks", tasks_def::kColumns, tasks_def::kPartKey,
                                     tasks_def::kSortKey};

// "tenants"
namespace tenants_def {
inline constexpr std::string_view kColumns[] = {
    "enabled",
    "policy_name_index_built",
    "salesforce_id",
    "tenant_id",
};
// Each tenant is a partition of its own, so listing all tenants reads across the whole table.
inline constexpr std::string_view kPartKey[] = {"tenant_id"};
}  // namespace tenants_def
inline constexpr TableMetadata Tenants{"tenants", tenants_def::kColumns, tenants_def::kPartKey, {}};

// A row of "assets": one field per column, in the columns' order, named in upper camel case.
struct AssetsStruct {
  // Declared first and so at offset 0, which FieldsTest checks. A member placed before it would
  // break that test.
  std::string Address;
  std::string AgentInfoHash;
  std::string AgentVersion;
  // Text, while TenantId, PolicyId and OrganizationId are of type UUID. The camel-case form writes
  // Id with a small d: asset_id becomes AssetId.
  std::string AssetId;
  std::string AssetType;
  // The braces set the number to zero; without them a plain AssetsStruct variable would hold an
  // indeterminate value here. The same goes for the other numbers and flags of the record.
  int64_t BackupChangedFiles{};
  base::Time BackupClockTime;
  std::string BackupCurrentFile;
  std::string BackupError;
  int64_t BackupErrorCount{};
  UUID BackupId;
  std::string BackupMetric;
  std::string BackupPolicyHash;
  // FieldsTest expects the type text "float32", so widening this to double means changing the test
  // and DeletedAssetsStruct too.
  float BackupSpeed{};
  // 32 bits wide, like BackupVolumeCount and BackupVolumeId, while BackupErrorCount and the size
  // members have 64. The width shows in the type text, "int32" here, so it has to be the same in
  // both records.
  int32_t BackupStatus{};
  std::vector<std::string> BackupStorageDeployments;
  int32_t BackupVolumeCount{};
  int32_t BackupVolumeId{};
  std::string BackupVolumeName;
  int64_t BackupVolumeProcessedSize{};
  int64_t BackupVolumeSentSize{};
  int64_t BackupVolumeTotalSize{};
  std::string BootType;
  std::string CloudTenantId;
  std::string ControlDeployment;
  // Present in the live record too, because both tables have the same columns.
  base::Time DeletedAt;
  bool HasCustomerManagedKey{};
  std::string History;
  // A list, which starts out empty; FieldsTest expects the type text "[]UUID".
  std::vector<UUID> IncompleteTasks;
  base::Time LastBackupEndTime;
  UUID LastBackupId;
  base::Time LastSeen;
  base::Time LastUpdated;
  std::string LegacyId;
  bool Maintenance{};
  bool Metered{};
  std::string Name;
  UUID OrganizationId;
  std::string OsArch;
  std::string OsType;
  std::string OsVersion;
  bool Paused{};
  UUID PolicyId;
  std::string PublicKey;
  bool PushedToKorvane{};
  // One pair of a UUID and a 32-bit number and not a list, in spite of the plural name. FieldsTest
  // expects "tuple(UUID, int32)".
  UUIDInt32 QueuedTasks;
  int64_t RestoreProcessedFiles{};
  int64_t RestoreProcessedSize{};
  int64_t RestoreTotalFiles{};
  int64_t RestoreTotalSize{};
  std::string StorageDeployment;
  int64_t StorageUsed{};
  UUID TenantId;
  int64_t ThrottlingTarget{};
  std::string Timezone;
  // A single text value, though the name is a plural.
  std::string Volumes;
};

// A row of "deleted_assets": exactly the fields of AssetsStruct.
struct DeletedAssetsStruct {
  // These members are declared anew, neither inherited nor aliased, so the compiler does not keep
  // them in step with AssetsStruct. A change of name, type or position there has to be repeated
  // here by hand.
  std::string Address;
  std::string AgentInfoHash;
  std::string AgentVersion;
  std::string AssetId;
  std::string AssetType;
  int64_t BackupChangedFiles{};
  base::Time BackupClockTime;
  std::string BackupCurrentFile;
  std::string BackupError;
  int64_t BackupErrorCount{};
  UUID BackupId;
  std::string BackupMetric;
  std::string BackupPolicyHash;
  float BackupSpeed{};
  int32_t BackupStatus{};
  std::vector<std::string> BackupStorageDeployments;
  int32_t BackupVolumeCount{};
  int32_t BackupVolumeId{};
  std::string BackupVolumeName;
  int64_t BackupVolumeProcessedSize{};
  int64_t BackupVolumeSentSize{};
  int64_t BackupVolumeTotalSize{};
  std::string BootType;
  std::string CloudTenantId;
  std::string ControlDeployment;
  base::Time DeletedAt;
  bool HasCustomerManagedKey{};
  std::string History;
  std::vector<UUID> IncompleteTasks;
  base::Time LastBackupEndTime;
  UUID LastBackupId;
  base::Time LastSeen;
  base::Time LastUpdated;
  std::string LegacyId;
  bool Maintenance{};
  bool Metered{};
  std::string Name;
  UUID OrganizationId;
  std::string OsArch;
  std::string OsType;
  std::string OsVersion;
  bool Paused{};
  UUID PolicyId;
  std::string PublicKey;
  bool PushedToKorvane{};
  UUIDInt32 QueuedTasks;
  int64_t RestoreProcessedFiles{};
  int64_t RestoreProcessedSize{};
  int64_t RestoreTotalFiles{};
  int64_t RestoreTotalSize{};
  std::string StorageDeployment;
  int64_t StorageUsed{};
  UUID TenantId;
  int64_t ThrottlingTarget{};
  std::string Timezone;
  std::string Volumes;
};

// Specialises the template for this record, so that generic code can walk its members as data. The
// specialisation has to be declared before any use that would instantiate the template for this
// type.
template <>
struct StructFields<AssetsStruct> {
  // Builds a new vector on each call and hands it to the caller. Each macro line yields one
  // FieldInfo with the member's name, type text and offset, in the order of declaration. The code
  // still compiles when a member is left out, so a new one has to be added by hand; FieldsTest
  // checks the size against 56.
  static std::vector<FieldInfo> Get() {
    return {
        ORVEL_MODEL_FIELD(AssetsStruct, Address),
        ORVEL_MODEL_FIELD(AssetsStruct, AgentInfoHash),
        ORVEL_MODEL_FIELD(AssetsStruct, AgentVersion),
        ORVEL_MODEL_FIELD(AssetsStruct, AssetId),
        ORVEL_MODEL_FIELD(AssetsStruct, AssetType),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupChangedFiles),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupClockTime),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupCurrentFile),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupError),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupErrorCount),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupId),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupMetric),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupPolicyHash),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupSpeed),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupStatus),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupStorageDeployments),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupVolumeCount),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupVolumeId),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupVolumeName),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupVolumeProcessedSize),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupVolumeSentSize),
        ORVEL_MODEL_FIELD(AssetsStruct, BackupVolumeTotalSize),
        ORVEL_MODEL_FIELD(AssetsStruct, BootType),
        ORVEL_MODEL_FIELD(AssetsStruct, CloudTenantId),
        ORVEL_MODEL_FIELD(AssetsStruct, ControlDeployment),
        ORVEL_MODEL_FIELD(AssetsStruct, DeletedAt),
        ORVEL_MODEL_FIELD(AssetsStruct, HasCustomerManagedKey),
        ORVEL_MODEL_FIELD(AssetsStruct, History),
        ORVEL_MODEL_FIELD(AssetsStruct, IncompleteTasks),
        ORVEL_MODEL_FIELD(AssetsStruct, LastBackupEndTime),
        ORVEL_MODEL_FIELD(AssetsStruct, LastBackupId),
        ORVEL_MODEL_FIELD(AssetsStruct, LastSeen),
        ORVEL_MODEL_FIELD(AssetsStruct, LastUpdated),
        ORVEL_MODEL_FIELD(AssetsStruct, LegacyId),
        ORVEL_MODEL_FIELD(AssetsStruct, Maintenance),
        ORVEL_MODEL_FIELD(AssetsStruct, Metered),
        ORVEL_MODEL_FIELD(AssetsStruct, Name),
        ORVEL_MODEL_FIELD(AssetsStruct, OrganizationId),
        ORVEL_MODEL_FIELD(AssetsStruct, OsArch),
        ORVEL_MODEL_FIELD(AssetsStruct, OsType),
        ORVEL_MODEL_FIELD(AssetsStruct, OsVersion),
        ORVEL_MODEL_FIELD(AssetsStruct, Paused),
        ORVEL_MODEL_FIELD(AssetsStruct, PolicyId),
        ORVEL_MODEL_FIELD(AssetsStruct, PublicKey),
        ORVEL_MODEL_FIELD(AssetsStruct, PushedToKorvane),
        ORVEL_MODEL_FIELD(AssetsStruct, QueuedTasks),
        ORVEL_MODEL_FIELD(AssetsStruct, RestoreProcessedFiles),
        ORVEL_MODEL_FIELD(AssetsStruct, RestoreProcessedSize),
        ORVEL_MODEL_FIELD(AssetsStruct, RestoreTotalFiles),
        ORVEL_MODEL_FIELD(AssetsStruct, RestoreTotalSize),
        ORVEL_MODEL_FIELD(AssetsStruct, StorageDeployment),
        ORVEL_MODEL_FIELD(AssetsStruct, StorageUsed),
        ORVEL_MODEL_FIELD(AssetsStruct, TenantId),
        ORVEL_MODEL_FIELD(AssetsStruct, ThrottlingTarget),
        ORVEL_MODEL_FIELD(AssetsStruct, Timezone),
        ORVEL_MODEL_FIELD(AssetsStruct, Volumes),
    };
  }
};

// Every macro line here has to name DeletedAssetsStruct. A line pasted from the list above would
// still compile, but it would describe a member of AssetsStruct and so hide a difference between
// the two records.
template <>
struct StructFields<DeletedAssetsStruct> {
  // The entries stand in the same order as those for AssetsStruct, so equal positions describe
  // counterparts: entry 0 is Address and entry 55 is Volumes in both.
  static std::vector<FieldInfo> Get() {
    return {
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, Address),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, AgentInfoHash),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, AgentVersion),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, AssetId),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, AssetType),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupChangedFiles),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupClockTime),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupCurrentFile),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupError),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupErrorCount),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupId),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupMetric),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupPolicyHash),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupSpeed),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupStatus),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupStorageDeployments),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupVolumeCount),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupVolumeId),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupVolumeName),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupVolumeProcessedSize),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupVolumeSentSize),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BackupVolumeTotalSize),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, BootType),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, CloudTenantId),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, ControlDeployment),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, DeletedAt),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, HasCustomerManagedKey),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, History),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, IncompleteTasks),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, LastBackupEndTime),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, LastBackupId),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, LastSeen),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, LastUpdated),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, LegacyId),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, Maintenance),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, Metered),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, Name),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, OrganizationId),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, OsArch),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, OsType),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, OsVersion),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, Paused),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, PolicyId),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, PublicKey),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, PushedToKorvane),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, QueuedTasks),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, RestoreProcessedFiles),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, RestoreProcessedSize),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, RestoreTotalFiles),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, RestoreTotalSize),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, StorageDeployment),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, StorageUsed),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, TenantId),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, ThrottlingTarget),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, Timezone),
        ORVEL_MODEL_FIELD(DeletedAssetsStruct, Volumes),
    };
  }
};

}  // namespace controldb::models

#endif  // ORVEL_PKG_CONTROLDB_MODELS_MODELS_H_

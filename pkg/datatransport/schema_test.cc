// The storage schema as the agent relies on it: field numbers, types and presence, enums, the
// services with their stream kinds, and the presence rules that decide what goes on the wire.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/common/enums.h"
#include "pkg/common/testing/schema_check.h"
#include "pkg/datatransport/datatransport.pb.h"
#include "pkg/datatransport/records.h"

namespace datatransport {
namespace {

using common::testing::Card;
using common::testing::FieldSpec;
using FD = google::protobuf::FieldDescriptor;

// Short names for the descriptor types keep each row of the field table readable: message, field,
// number, type, and then, where needed, the cardinality and the full name of the message or enum
// it refers to.
constexpr auto S = FD::TYPE_STRING;
constexpr auto BY = FD::TYPE_BYTES;
constexpr auto I32 = FD::TYPE_INT32;
constexpr auto U32 = FD::TYPE_UINT32;
constexpr auto I64 = FD::TYPE_INT64;
constexpr auto U64 = FD::TYPE_UINT64;
constexpr auto B = FD::TYPE_BOOL;
constexpr auto M = FD::TYPE_MESSAGE;
constexpr auto E = FD::TYPE_ENUM;
// kPlain is written out only in rows that go on to name a message or enum type, because the
// cardinality comes before that name. Rows of plain scalar fields stop after the type.
constexpr auto kPlain = Card::kPlain;
constexpr auto kOpt = Card::kOptional;
constexpr auto kRep = Card::kRepeated;
constexpr auto kMap = Card::kMap;
constexpr auto kOneof = Card::kOneof;
// Descriptors report a type as its package and name joined by dots, without a leading dot, so the
// names in the table are written the same way.
constexpr const char* kTs = "google.protobuf.Timestamp";

// Protobuf identifies a field on the wire by its number and not by its name. A renumbered or
// retyped field could therefore still compile here and yet be misread by the other side; this
// table makes such a change fail.
TEST(DataTransportSchemaTest, FieldsTheAgentUses) {
  // Each row is independent, so a new field needs just one more row. Maps appear with the message
  // type M, since protobuf represents a map field as repeated entry messages, and members of a
  // oneof are marked kOneof because setting one of them clears the others.
  const FieldSpec kFields[] = {
      {"datatransport.Volume", "guid", 1, S},
      {"datatransport.Volume", "fstype", 2, S},
      {"datatransport.Volume", "mountpoint", 3, S},
      {"datatransport.Volume", "size", 4, U64},
      {"datatransport.Volume", "hash", 5, S},
      {"datatransport.VolumeBackupTypeMap", "map", 1, M, kMap},
      {"datatransport.CreateBackupRequest", "asset_uuid", 1, S},
      {"datatransport.CreateBackupRequest", "backup_uuid", 2, S},
      {"datatransport.CreateBackupRequest", "key", 3, S},
      {"datatransport.CreateBackupRequest", "volumes", 4, M, kRep, "datatransport.Volume"},
      {"datatransport.CreateBackupReply", "volume_backup_types", 1, M, kPlain,
       "datatransport.VolumeBackupTypeMap"},
      {"datatransport.CreateBackupReply", "previous_start_time", 2, M, kPlain, kTs},
      {"datatransport.CreateBackupReply", "capabilities", 3, E, kRep, "common.BackupCapability"},
      {"datatransport.SendBackupErrorsRequest", "backup_uuid", 1, S},
      {"datatransport.SendBackupErrorsRequest", "volume_uuid", 2, S},
      {"datatransport.SendBackupErrorsRequest", "key", 3, S},
      {"datatransport.SendBackupErrorsRequest", "asset_uuid", 4, S},
      {"datatransport.SendBackupErrorsRequest", "errors", 5, M, kRep, "datatransport.Error"},
      {"datatransport.SendBackupErrorsRequest", "discard", 6, B},
      {"datatransport.Error", "text", 1, S},
      {"datatransport.Error", "warning", 2, B},
      {"datatransport.UpdateVolumeHashRequest", "backup_uuid", 1, S},
      {"datatransport.UpdateVolumeHashRequest", "volumes", 2, M, kRep, "datatransport.Volume"},
      {"datatransport.FinalizeBackupRequest", "backup_uuid", 1, S},
      {"datatransport.FinalizeBackupRequest", "volumes", 2, M, kRep, "datatransport.Volume"},
      {"datatransport.SendFilesRequest", "backup_uuid", 1, S},
      {"datatransport.SendFilesRequest", "volume_uuid", 2, S},
      {"datatransport.SendFilesRequest", "key", 3, S},
      {"datatransport.SendFilesRequest", "asset_uuid", 4, S},
      {"datatransport.SendFilesRequest", "content", 5, M, kRep,
       "datatransport.SendFilesRequest.Content"},
      {"datatransport.SendFilesRequest", "backup_size_max", 6, U64},
      {"datatransport.SendFilesRequest.Content", "file", 1, M, kOneof, "datatransport.File"},
      {"datatransport.SendFilesRequest.Content", "data", 2, M, kOneof, "datatransport.Block"},
      {"datatransport.File", "syn", 1, U64},
      {"datatransport.File", "name", 2, S},
      {"datatransport.File", "size", 3, U64},
      {"datatransport.File", "mode", 4, U64},
      {"datatransport.File", "ctime", 5, I64},
      {"datatransport.File", "mtime", 6, I64},
      {"datatransport.File", "atime", 7, I64},
      {"datatransport.File", "path", 8, S},
      {"datatransport.File", "type", 9, E, kPlain, "datatransport.FileType"},
      {"datatransport.File", "isDeleted", 10, B},
      {"datatransport.File", "attributes", 11, U64},
      {"datatransport.File", "acl", 12, BY},
      {"datatransport.File", "xattrs", 13, M, kMap},
      {"datatransport.File", "isRelativePath", 14, B},
      {"datatransport.File", "isNormalizedPath", 15, B},
      {"datatransport.File", "link", 16, BY},
      {"datatransport.File", "isRemote", 17, B},
      {"datatransport.Block", "syn", 1, U64},
      {"datatransport.Block", "offset", 2, U64},
      {"datatransport.Block", "data", 3, BY},
      {"datatransport.DownloadFilesRequest", "file_selections", 1, M, kOneof,
       "datatransport.DownloadFilesRequest.FileSelection"},
      {"datatransport.DownloadFilesRequest", "block_request", 2, M, kOneof,
       "datatransport.DownloadFilesRequest.BlockRequest"},
      {"datatransport.DownloadFilesRequest", "file_request", 3, M, kOneof,
       "datatransport.DownloadFilesRequest.FileRequest"},
      {"datatransport.DownloadFilesRequest", "first_backup_time", 4, M, kOpt, kTs},
      {"datatransport.DownloadFilesRequest", "last_backup_time", 5, M, kOpt, kTs},
      {"datatransport.DownloadFilesRequest.FileSelection", "asset_id", 1, S},
      {"datatransport.DownloadFilesRequest.FileSelection", "backup_uuid", 2, S},
      {"datatransport.DownloadFilesRequest.FileSelection", "key", 3, S},
      {"datatransport.DownloadFilesRequest.FileSelection", "includes", 4, S, kRep},
      {"datatransport.DownloadFilesRequest.FileSelection", "excludes", 5, S, kRep},
      {"datatransport.DownloadFilesRequest.FileSelection", "legacy_last_file", 6, S, kOpt},
      {"datatransport.DownloadFilesRequest.FileSelection", "skip_requesting", 7, B},
      {"datatransport.DownloadFilesRequest.FileSelection", "last_file", 8, M, kOpt,
       "datatransport.DownloadFilesRequest.FileSelection.FastForward"},
      {"datatransport.DownloadFilesRequest.FileSelection", "traversal_order", 9, E, kPlain,
       "datatransport.DownloadFilesRequest.TraversalOrder"},
      {"datatransport.DownloadFilesRequest.FileSelection.FastForward", "path", 1, S},
      {"datatransport.DownloadFilesRequest.FileSelection.FastForward", "offset", 2, U64},
      {"datatransport.DownloadFilesRequest.BlockRequest", "blocks", 1, U32, kRep},
      {"datatransport.DownloadFilesRequest.FileRequest", "legacy_files", 1, U32, kRep},
      {"datatransport.DownloadFilesRequest.FileRequest", "files", 2, M, kRep,
       "datatransport.DownloadFilesRequest.FileRequest.Request"},
      {"datatransport.DownloadFilesRequest.FileRequest.Request", "file", 1, U32},
      {"datatransport.DownloadFilesRequest.FileRequest.Request", "offset", 2, U64},
      {"datatransport.DownloadFilesRequest.FileRequest.Request", "block", 3, B},
      {"datatransport.DownloadFilesReply", "file_reply", 1, M, kOneof,
       "datatransport.DownloadFilesReply.FileReply"},
      {"datatransport.DownloadFilesReply", "block_reply", 2, M, kOneof,
       "datatransport.DownloadFilesReply.BlockReply"},
      {"datatransport.DownloadFilesReply", "data_reply", 3, M, kOneof,
       "datatransport.DownloadFilesReply.DataReply"},
      {"datatransport.DownloadFilesReply", "stats_reply", 4, M, kOneof,
       "datatransport.DownloadFilesReply.StatsReply"},
      {"datatransport.DownloadFilesReply.FileReply", "files", 1, M, kRep, "datatransport.File"},
      {"datatransport.DownloadFilesReply.BlockReply", "blocks", 1, M, kRep, "datatransport.Block"},
      {"datatransport.DownloadFilesReply.DataReply", "data", 1, M, kRep, "datatransport.Block"},
      {"datatransport.DownloadFilesReply.StatsReply", "total_files", 1, U64},
      {"datatransport.DownloadFilesReply.StatsReply", "total_size", 2, U64},
      {"datatransport.TelemetryRequest", "asset_id", 1, S},
      {"datatransport.TelemetryRequest", "bundle_id", 2, S},
      {"datatransport.TelemetryRequest", "bundle_key", 3, S},
      {"datatransport.TelemetryRequest", "data", 4, M, kPlain, "datatransport.Block"},
      // Presence and signedness that the service-side messages depend on.
      {"datatransport.GetMigrationStatusReply", "migrationRunning", 2, B, kOpt},
      {"datatransport.GetMigrationStatusReply", "migrationHadError", 3, B, kOpt},
      {"datatransport.MigrationStatus", "currentBackingFileIndex", 3, U64},
      {"datatransport.MigrationStatus", "currentMapIndex", 4, U64},
      {"datatransport.SetAssetDeletionRequest", "reason", 2, S},
      {"datatransport.SetAssetDeletionRequest", "grace_period_minutes", 3, U32, kOpt},
      {"datatransport.UpdateAssetDeletionRequest", "reason", 2, S, kOpt},
      {"datatransport.UpdateAssetDeletionRequest", "grace_period_minutes", 3, U32, kOpt},
      {"datatransport.UpdateAssetDeletionRequest", "deleted_at", 4, M, kOpt, kTs},
      {"datatransport.SetRestoreHoldRequest", "first_backup_time", 5, M, kOpt, kTs},
      {"datatransport.SetRestoreHoldRequest", "last_backup_time", 6, M, kOpt, kTs},
      {"datatransport.StructuredRetention", "type", 1, I32},
      {"datatransport.RetentionSettings", "type", 1, E, kPlain, "datatransport.RetentionType"},
      {"datatransport.Bundle", "status", 3, E, kPlain, "datatransport.BundleStatus"},
      {"datatransport.ListFilesRequest", "page_token", 7, I32},
      {"datatransport.DownloadFilesStatisticsReply", "total_files", 1, I64},
      {"datatransport.DownloadFilesStatisticsReply", "total_size", 2, I64},
      {"datatransport.CreateMultiVersionBundleRequest", "include", 3, S},
  };
  for (const auto& f : kFields) common::testing::CheckField(f);

  // The two maps: string keys to backup types and to bytes.
  const auto* types = VolumeBackupTypeMap::descriptor()->FindFieldByName("map")->message_type();
  // For a map field, message_type() is the generated entry message, and map_key() and map_value()
  // return its two fields. They would be null for an ordinary message, so these lines also rely on
  // the kMap rows above being right.
  EXPECT_EQ(types->map_key()->type(), S);
  // The field type alone would only say that the value is an enum; the full name shows which one.
  EXPECT_EQ(types->map_value()->enum_type()->full_name(), "datatransport.BackupType");
  const auto* xattrs = File::descriptor()->FindFieldByName("xattrs")->message_type();
  EXPECT_EQ(xattrs->map_key()->type(), S);
  // Bytes may hold any content, whereas a proto3 string has to be valid UTF-8, so changing this
  // type would restrict which attribute values can be sent.
  EXPECT_EQ(xattrs->map_value()->type(), BY);
}

TEST(DataTransportSchemaTest, FileFrame) {
  const auto* file = File::descriptor()->file();
  EXPECT_EQ(file->package(), "datatransport");
  // Under proto3 a singular scalar field without the optional keyword has no presence: its default
  // value is not written, and the reader cannot tell it from a field that was not set. The
  // presence tests further down depend on this.
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // An ASSERT, because the lines after it index dependencies 0 and 1 and must not run when there
  // are fewer. Dependencies are listed in the order of the import statements.
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/timestamp.proto");
  EXPECT_EQ(file->dependency(1)->package(), "common");
  // Schemas are registered, and import each other, by their plain file names.
  EXPECT_EQ(file->name(), "datatransport.proto");
  EXPECT_EQ(file->dependency(1)->name(), "common.proto");
  // The generated record keeps declaration order, which the field numbers follow.
  for (int i = 0; i < File::descriptor()->field_count(); ++i) {
    // Indexes start at 0 and field numbers at 1, so syn at index 0 must have number 1 and isRemote
    // at index 16 number 17. A gap, or a field declared out of order, fails here.
    EXPECT_EQ(File::descriptor()->field(i)->number(), i + 1);
  }
}

// The value with number 0 deserves the most care in each enum, because it is what a reader gets
// when the field was not sent.
TEST(DataTransportSchemaTest, Enums) {
  using common::testing::CheckEnum;
  // With IGNORE as 0, a type that was left out asks for no particular kind of backup. BackupTypeOf
  // falls back to the same value.
  CheckEnum("datatransport.BackupType",
            {{"IGNORE", 0}, {"FULL", 1}, {"INCREMENTAL", 2}, {"TIME_INCREMENTAL", 3}});
  // An entry whose type was not sent reads as REGULAR; the test of removed entries below shows
  // this case.
  CheckEnum("datatransport.FileType", {{"REGULAR", 0}, {"DIRECTORY", 1}, {"SYMLINK", 2}});
  // Postorder is 0, so a selection that does not mention an order means postorder, which is what
  // the download test expects of its request.
  CheckEnum("datatransport.DownloadFilesRequest.TraversalOrder",
            {{"TRAVERSAL_ORDER_POSTORDER", 0}, {"TRAVERSAL_ORDER_PREORDER", 1}});
  CheckEnum("datatransport.BundleStatus",
            {{"NOSTATUS", 0}, {"BUILDING", 1}, {"COMPLETED", 2}, {"FAILED", 3}, {"CANCELED", 4}});
  // RESTORE is 0 and there is no separate value for an unknown type, so an unset bundle type
  // cannot be told from a restore. BundleStatus and RetentionType, in contrast, reserve 0 for
  // none.
  CheckEnum("datatransport.BundleType",
            {{"RESTORE", 0}, {"MULTIVERSION_RESTORE", 1}, {"TELEMETRY", 2}});
  CheckEnum("datatransport.RetentionType", {{"NORETENTIONTYPE", 0}, {"ROLLUP", 1}});

  // A declared number gives its name.
  EXPECT_EQ(common::EnumText(TIME_INCREMENTAL), "TIME_INCREMENTAL");
  // 7 lies outside the declared range of 0 to 3. Such a number can arrive from a peer with a newer
  // schema, since proto3 enums are open, and its text is then the plain decimal number.
  EXPECT_EQ(common::EnumText(static_cast<BackupType>(7)), "7");
}

// The stream kinds are part of the contract as much as the messages are: they decide whether a
// side may send several messages in one call, and the generated client and server code differs for
// each kind.
TEST(DataTransportSchemaTest, DataStorageMethodsAndStreamKinds) {
  // Names are given without the package, which the loop below puts in front: "SendFilesRequest"
  // becomes "datatransport.SendFilesRequest". The two flags follow the descriptor's
  // client_streaming() and server_streaming().
  struct Method {
    const char* name;
    const char* request;
    const char* reply;
    bool client_stream;
    bool server_stream;
  };
  // Row i is compared with method i of the service, so the rows must keep the order in which the
  // schema declares the methods. SendFiles and DownloadFiles stream both ways, SendTelemetry
  // streams from the client only, and the other seven are unary.
  const std::vector<Method> kMethods = {
      {"CreateBackup", "CreateBackupRequest", "CreateBackupReply", false, false},
      {"SendFiles", "SendFilesRequest", "SendFilesReply", true, true},
      {"SendBackupErrors", "SendBackupErrorsRequest", "SendBackupErrorsReply", false, false},
      {"FinalizeBackup", "FinalizeBackupRequest", "FinalizeBackupReply", false, false},
      {"UpdateVolumeHash", "UpdateVolumeHashRequest", "UpdateVolumeHasReply", false, false},
      {"DiscardBackup", "DiscardBackupRequest", "DiscardBackupReply", false, false},
      {"SendTelemetry", "TelemetryRequest", "SendTelemetryReply", true, false},
      {"CreateTelemetryBundle", "CreateTelemetryBundleRequest", "CreateBundleReply", false, false},
      {"DownloadFiles", "DownloadFilesRequest", "DownloadFilesReply", true, true},
      {"GetStorageUsedV2", "StorageUsedRequestV2", "StorageUsedReplyV2", false, false},
  };
  // The generated pool knows the schemas linked into this binary and returns null for a name it
  // cannot find, hence the ASSERT before the pointer is used.
  const auto* s = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      "datatransport.DataStorage");
  ASSERT_NE(s, nullptr);
  // The equal count catches a method added to the schema without a row here, and it also keeps the
  // loop from indexing past the end of the table.
  ASSERT_EQ(s->method_count(), static_cast<int>(kMethods.size()));
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    // Adds the method's name to the failures reported from this round of the loop, which would
    // otherwise show just the differing values.
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), kMethods[i].name);
    EXPECT_EQ(m->input_type()->full_name(), std::string("datatransport.") + kMethods[i].request);
    EXPECT_EQ(m->output_type()->full_name(), std::string("datatransport.") + kMethods[i].reply);
    EXPECT_EQ(m->client_streaming(), kMethods[i].client_stream);
    EXPECT_EQ(m->server_streaming(), kMethods[i].server_stream);
    // The schema's one deprecated method belongs to DataBrowse and is checked in the next test.
    EXPECT_FALSE(m->options().deprecated());
  }
}

// Covers the services in which no method streams. Each row holds the method, its request and its
// reply, here with full type names, unlike the table of the previous test.
TEST(DataTransportSchemaTest, UnaryServices) {
  using common::testing::CheckUnaryService;
  // CreateBundle, CreateMultiVersionBundle and ExportVdisk answer with the same CreateBundleReply,
  // as does CreateTelemetryBundle of DataStorage. A change to that message therefore reaches four
  // calls in two services.
  CheckUnaryService(
      "datatransport.DataBrowse",
      {{"ListBackups", "datatransport.ListBackupsRequest", "datatransport.ListBackupsReply"},
       {"ListFiles", "datatransport.ListFilesRequest", "datatransport.ListFilesReply"},
       {"GetServerOfBackup", "datatransport.GetServerOfBackupRequest",
        "datatransport.GetServerOfBackupReply"},
       {"BackupServerByStartTime", "datatransport.BackupServerByStartTimeRequest",
        "datatransport.BackupServerByStartTimeReply"},
       {"GetBackupErrors", "datatransport.GetBackupErrorsRequest",
        "datatransport.GetBackupErrorsReply"},
       {"GetBackupChanges", "datatransport.GetBackupChangesRequest",
        "datatransport.GetBackupChangesReply"},
       {"VerifyEncryptionKey", "datatransport.VerifyEncryptionKeyRequest",
        "datatransport.VerifyEncryptionKeyReply"},
       {"ListBundles", "datatransport.ListBundlesRequest", "datatransport.ListBundlesReply"},
       {"GetBundle", "datatransport.GetBundleRequest", "datatransport.GetBundleReply"},
       {"CreateBundle", "datatransport.CreateBundleRequest", "datatransport.CreateBundleReply"},
       {"CreateMultiVersionBundle", "datatransport.CreateMultiVersionBundleRequest",
        "datatransport.CreateBundleReply"},
       {"TeardownBundle", "datatransport.TeardownBundleRequest",
        "datatransport.TeardownBundleReply"},
       {"ExtendBundle", "datatransport.ExtendBundleRequest", "datatransport.ExtendBundleReply"},
       {"GetStorageUsed", "datatransport.StorageUsedRequest", "datatransport.StorageUsedReply"},
       {"DownloadFilesStatistics", "datatransport.DownloadFilesStatisticsRequest",
        "datatransport.DownloadFilesStatisticsReply"},
       {"ExportVdisk", "datatransport.ExportVdiskRequest", "datatransport.CreateBundleReply"}});
  CheckUnaryService("datatransport.StorageUtils",
                    {{"DropImageFromCache", "datatransport.DropImageFromCacheRequest",
                      "datatransport.DropImageFromCacheReply"},
                     {"GetMigrationStatus", "datatransport.GetMigrationStatusRequest",
                      "datatransport.GetMigrationStatusReply"},
                     {"StartSingleMigration", "datatransport.StartSingleMigrationRequest",
                      "datatransport.StartSingleMigrationReply"},
                     {"GetDataPointCount", "datatransport.GetDataPointCountRequest",
                      "datatransport.GetDataPointCountReply"},
                     {"ResetAssetLimit", "datatransport.ResetAssetLimitRequest",
                      "datatransport.ResetAssetLimitReply"},
                     {"CutoverAssets", "datatransport.CutoverAssetsRequest",
                      "datatransport.CutoverAssetsReply"}});
  // The requests of this service include some whose optional fields matter: the field table
  // requires presence for the grace period of SetAssetDeletionRequest and for both times of
  // SetRestoreHoldRequest.
  CheckUnaryService("datatransport.StorageSync",
                    {{"SetAssetMetadata", "datatransport.SetAssetMetadataRequest",
                      "datatransport.SetAssetMetadataReply"},
                     {"SetAssetDeletion", "datatransport.SetAssetDeletionRequest",
                      "datatransport.SetAssetDeletionReply"},
                     {"SetAssetUndeletion", "datatransport.SetAssetUndeletionRequest",
                      "datatransport.SetAssetUndeletionReply"},
                     {"SetRestoreHold", "datatransport.SetRestoreHoldRequest",
                      "datatransport.SetRestoreHoldReply"}});
  // The request here differs from SetAssetDeletionRequest above: its reason is optional and it has
  // a deleted_at time, so the two messages are not interchangeable even though fields 2 and 3 bear
  // the same names.
  CheckUnaryService("datatransport.StorageTestSupport",
                    {{"UpdateAssetDeletion", "datatransport.UpdateAssetDeletionRequest",
                      "datatransport.UpdateAssetDeletionReply"}});

  // The one method of the schema with an option.
  const auto* browse = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      "datatransport.DataBrowse");
  // Stops the test here when the service is not found, because the loop below goes through this
  // pointer.
  ASSERT_NE(browse, nullptr);
  for (int i = 0; i < browse->method_count(); ++i) {
    // Comparing the flag with the name test checks both directions at once:
    // DownloadFilesStatistics has to be deprecated, and a deprecated mark on any other method of
    // the service fails as well.
    EXPECT_EQ(browse->method(i)->options().deprecated(),
              browse->method(i)->name() == "DownloadFilesStatistics")
        << browse->method(i)->name();
  }
}

// Shows what a reader receives for a deleted file: the fields that were set and nothing else,
// since defaults are not written.
TEST(DataTransportSchemaTest, RemovedEntryCarriesOnlyItsPathAndFlags) {
  File removed;
  removed.set_path("./a");
  removed.set_name("gone");
  // Generated accessors are in lower case, while the descriptor keeps the declared spelling. That
  // is why isDeleted is set through set_isdeleted but shows up as "isDeleted" in the list of names
  // below.
  removed.set_isdeleted(true);
  removed.set_isnormalizedpath(true);
  File decoded;
  ASSERT_TRUE(decoded.ParseFromString(removed.SerializeAsString()));
  std::vector<const FD*> set;
  // ListFields returns the fields that count as set, ordered by field number. For a scalar without
  // presence that means a value other than the default, so size, mode and the times are missing
  // from the list.
  decoded.GetReflection()->ListFields(decoded, &set);
  std::vector<std::string> names;
  for (const auto* f : set) names.push_back(f->name());
  // The order is that of the numbers 2, 8, 10 and 15 and not that of the setter calls above, where
  // the path came first.
  EXPECT_EQ(names, (std::vector<std::string>{"name", "path", "isDeleted", "isNormalizedPath"}));
  // No type was sent, yet the getter answers REGULAR. A reader therefore has to look at isDeleted
  // to recognise a removed entry; the type does not reveal it.
  EXPECT_EQ(decoded.type(), REGULAR);
}

// Checks that an optional field set to its default value is still written and still reads as
// present after decoding, for a number, a string and a bool.
TEST(DataTransportSchemaTest, OptionalFieldsTellAbsentFromZero) {
  SetAssetDeletionRequest absent;
  SetAssetDeletionRequest zero;
  // Calling the setter is what marks the field as present, whatever the value; the message named
  // absent differs from this one only in that call.
  zero.set_grace_period_minutes(0);
  EXPECT_EQ(absent.SerializeAsString(), "");
  // 0x18 is field 3 (3 << 3) with wire type 0, a varint, and the second byte is its value 0.
  // Without the optional keyword both bytes would be left out and the message would encode like
  // the absent one.
  EXPECT_EQ(zero.SerializeAsString(), std::string("\x18\x00", 2));

  UpdateAssetDeletionRequest empty_reason;
  // For an optional string too, the call itself sets presence, so the field goes on the wire and
  // has_reason() holds after decoding. A message on which the setter was not called reports no
  // reason.
  empty_reason.set_reason("");
  UpdateAssetDeletionRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(empty_reason.SerializeAsString()));
  EXPECT_TRUE(decoded.has_reason());
  EXPECT_FALSE(UpdateAssetDeletionRequest().has_reason());

  GetMigrationStatusReply reply;
  EXPECT_FALSE(reply.has_migrationrunning());
  // The getter returns false for an absent field as well, so has_migrationrunning() has to be
  // asked first to tell "not running" from "not reported".
  EXPECT_FALSE(reply.migrationrunning());
  reply.set_migrationrunning(false);
  GetMigrationStatusReply reread;
  ASSERT_TRUE(reread.ParseFromString(reply.SerializeAsString()));
  // The explicit false has made the trip through the encoding, which a plain proto3 bool could not
  // do.
  EXPECT_TRUE(reread.has_migrationrunning());

  // Messages without fields encode to nothing.
  EXPECT_EQ(ResetAssetLimitRequest().SerializeAsString(), "");
  // The size calculation agrees: there is not even a tag to write.
  EXPECT_EQ(ResetAssetLimitReply().ByteSizeLong(), 0u);
}

// Runs BackupTypeOf on a decoded reply instead of the one built here, so that the odd numbers have
// passed through the wire format first, as they would in a real exchange.
TEST(DataTransportSchemaTest, BackupTypeOfAVolume) {
  CreateBackupReply reply;
  // mutable_volume_backup_types() creates the nested message, which makes the field present; the
  // last line of the test shows the opposite state.
  auto& m = *reply.mutable_volume_backup_types()->mutable_map();
  m["full"] = FULL;
  m["incr"] = INCREMENTAL;
  m["time"] = TIME_INCREMENTAL;
  // A map entry with the value 0 is still an entry. This volume is found and then mapped to IGNORE
  // by the switch, while "missing" ends at IGNORE because the lookup finds nothing.
  m["ignored"] = IGNORE;
  m["undeclared"] = static_cast<BackupType>(9);
  // Enum values travel as signed 32-bit numbers, so -1 comes back as -1 and falls to the default
  // branch just as 9 does.
  m["negative"] = static_cast<BackupType>(-1);
  CreateBackupReply decoded;
  ASSERT_TRUE(decoded.ParseFromString(reply.SerializeAsString()));
  const auto& types = decoded.volume_backup_types();
  EXPECT_EQ(types.map().at("undeclared"), 9) << "an undeclared number is kept as it came";

  // The first three rows must come back unchanged; the other four reach IGNORE, three through the
  // default branch and one through the failed lookup.
  const std::pair<const char*, BackupType> kCases[] = {
      {"full", FULL},      {"incr", INCREMENTAL},  {"time", TIME_INCREMENTAL},
      {"ignored", IGNORE}, {"undeclared", IGNORE}, {"negative", IGNORE},
      {"missing", IGNORE},
  };
  for (const auto& [guid, want] : kCases) EXPECT_EQ(BackupTypeOf(types, guid), want) << guid;
  // On such a reply the getter returns a default message with an empty map, so a lookup through it
  // would give IGNORE for any volume.
  EXPECT_FALSE(CreateBackupReply().has_volume_backup_types());
}

}  // namespace
}  // namespace datatransport

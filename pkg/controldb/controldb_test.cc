/*
 * Tests the shape checks at three levels: on small made-up tables and records that differ in one
 * respect, on the real definitions of package models, and as death tests that watch the process
 * exit. The made-up records need StructFields specialisations, which are placed in
 * controldb::models ahead of the tests that instantiate CompareStructFields with them. Other tests
 * hold the real column lists to rules the comparisons rely on, such as their sorted order.
 */
#include "pkg/controldb/controldb.h"

#include <memory>

#include <gtest/gtest.h>

#include "pkg/base/io.h"
#include "pkg/sinkkit/log/log.h"

namespace test_records {

// The reference record: the comparison tests set it against the records below, which depart from
// it in field count, name, type, order or listing.
struct Base {
  std::string A;
  int64_t B{};
};
struct OneMore {
  std::string A;
  int64_t B{};
  bool C{};
};
struct Renamed {
  std::string A;
  int64_t C{};
};
struct Retyped {
  std::string A;
  int32_t B{};
};
struct Reordered {
  int64_t B{};
  std::string A;
};
// Declares one field fewer than it has.
struct Incomplete {
  std::string A;
  int64_t B{};
};

}  // namespace test_records

namespace controldb::models {
using namespace test_records;  // NOLINT: the test's records
// An explicit specialisation has to be declared before the first use that would instantiate the
// template, so these stand above the tests.
template <>
struct StructFields<Base> {
  static std::vector<FieldInfo> Get() {
    return {ORVEL_MODEL_FIELD(Base, A), ORVEL_MODEL_FIELD(Base, B)};
  }
};
template <>
struct StructFields<OneMore> {
  static std::vector<FieldInfo> Get() {
    return {ORVEL_MODEL_FIELD(OneMore, A), ORVEL_MODEL_FIELD(OneMore, B),
            ORVEL_MODEL_FIELD(OneMore, C)};
  }
};
template <>
struct StructFields<Renamed> {
  static std::vector<FieldInfo> Get() {
    return {ORVEL_MODEL_FIELD(Renamed, A), ORVEL_MODEL_FIELD(Renamed, C)};
  }
};
template <>
struct StructFields<Retyped> {
  static std::vector<FieldInfo> Get() {
    return {ORVEL_MODEL_FIELD(Retyped, A), ORVEL_MODEL_FIELD(Retyped, B)};
  }
};
template <>
struct StructFields<Reordered> {
  // Listed in another order than declared: the declaration order counts.
  static std::vector<FieldInfo> Get() {
    // Sorting by offset turns this list into B, A, the order in which the record declares them.
    return {ORVEL_MODEL_FIELD(Reordered, A), ORVEL_MODEL_FIELD(Reordered, B)};
  }
};
template <>
struct StructFields<Incomplete> {
  static std::vector<FieldInfo> Get() { return {ORVEL_MODEL_FIELD(Incomplete, A)}; }
};
}  // namespace controldb::models

namespace controldb {
namespace {

using namespace test_records;  // NOLINT

TEST(ModelsCheckTest, CompareModels) {
  static constexpr std::string_view kAB[] = {"a", "b"};
  static constexpr std::string_view kBA[] = {"b", "a"};
  static constexpr std::string_view kABC[] = {"a", "b", "c"};
  static constexpr std::string_view kT[] = {"tenant_id"};
  static constexpr std::string_view kX[] = {"x"};
  const models::TableMetadata live{"assets", kAB, kT, kX};
  const struct {
    const char* name;
    models::TableMetadata deleted;
    // An empty text stands for success, so one comparison of message() serves both the matching
    // and the differing cases.
    const char* error;
  } cases[] = {
      {"same", {"deleted_assets", kAB, kT, kX}, ""},
      {"same names, other order",
       {"deleted_assets", kBA, kT, kX},
       "assets and deleted_assets column sets differ"},
      {"one more column",
       {"deleted_assets", kABC, kT, kX},
       "assets and deleted_assets column sets differ"},
      {"partition key",
       {"deleted_assets", kAB, kX, kX},
       "assets and deleted_assets partition keys differ"},
      {"sort key", {"deleted_assets", kAB, kT, {}}, "assets and deleted_assets sort keys differ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareModels(live, c.deleted).message(), c.error) << c.name;
  }
  // Two empty sort keys are equal.
  EXPECT_TRUE(CompareModels({"t", kAB, kT, {}}, {"u", kAB, kT, {}}).ok());
}

TEST(ModelsCheckTest, TheDefinitionsPass) {
  EXPECT_TRUE(CompareModels(models::Assets, models::DeletedAssets).ok());
  EXPECT_TRUE(CompareModels(models::BackupPolicies, models::DeletedBackupPolicies).ok());
  const base::Status s = CompareStructFields<models::AssetsStruct, models::DeletedAssetsStruct>();
  EXPECT_TRUE(s.ok()) << s.message();
  // Ties the record to the table: a column added to Assets without a field in AssetsStruct, or the
  // reverse, fails here.
  EXPECT_EQ(models::FieldCount<models::AssetsStruct>(), models::Assets.Columns.size());
  RunStartupChecks();  // the definitions pass, and a second call returns quietly
  RunStartupChecks();
}

TEST(ModelsCheckTest, AssetRecordsFollowTheColumns) {
  // Each field is the column's name in upper camel case, in the columns' order.
  std::vector<models::FieldInfo> fields = models::StructFields<models::AssetsStruct>::Get();
  // The order in which Get() lists the fields carries no meaning; sorting by offset restores
  // declaration order, which is then matched to the columns by index.
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  ASSERT_EQ(fields.size(), models::Assets.Columns.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string camel;
    // Starts true so that the first letter is raised; each underscore is dropped and raises the
    // letter after it. "tenant_id" becomes "TenantId", not "TenantID".
    bool up = true;
    for (char c : models::Assets.Columns[i]) {
      if (c == '_') {
        up = true;
        continue;
      }
      // The cast matters because std::toupper is undefined for a negative char value.
      camel += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      up = false;
    }
    EXPECT_EQ(fields[i].name, camel);
  }
}

TEST(ModelsCheckTest, EveryColumnListIsSorted) {
  // The tables are written out by hand, so a new one is covered only once it is added here.
  for (const models::TableMetadata* t :
       {&models::Assets, &models::BackupPolicies, &models::BackupPolicyNames, &models::Backups,
        &models::CutoverTasksByAsset, &models::CutoverTasksByStorage, &models::CutoverTasksByTenant,
        &models::DeletedAssets, &models::DeletedBackupPolicies, &models::DeploymentTokens,
        &models::Migrations, &models::RecoveryData, &models::ServerConfig,
        &models::TaskRestoreFiles, &models::Tasks, &models::Tenants}) {
    // CompareModels compares columns in order, so two tables with the same columns match only if
    // both lists are ordered alike; sorting guarantees that. Equal neighbours would pass this
    // test.
    EXPECT_TRUE(std::is_sorted(t->Columns.begin(), t->Columns.end())) << t->Name;
    EXPECT_FALSE(t->PartKey.empty()) << t->Name;
  }
}

TEST(ModelsCheckTest, CompareStructFields) {
  // The extra parentheses keep the macro from splitting its argument at the comma between the
  // template arguments.
  EXPECT_TRUE((CompareStructFields<Base, Base>().ok()));
  EXPECT_EQ((CompareStructFields<Base, OneMore>().message()),
            "structs do not match in kind or number of fields");
  // int is not a class, so the first constexpr branch is taken and no StructFields<int> is needed.
  EXPECT_EQ((CompareStructFields<Base, int>().message()),
            "structs do not match in kind or number of fields");
  // The first pair, A and A, matches; the second has equal types but different names, and the
  // message shows both sides.
  EXPECT_EQ((CompareStructFields<Base, Renamed>().message()),
            "fields do not match: B (int64) vs C (int64)");
  EXPECT_EQ((CompareStructFields<Base, Retyped>().message()),
            "fields do not match: B (int64) vs B (int32)");
  // By offset the pairs are A against B, then B against A, so the first pair already fails
  // although both records hold the same fields.
  EXPECT_EQ((CompareStructFields<Base, Reordered>().message()),
            "fields do not match: A (string) vs B (int64)");
  // The list has one entry while FieldCount finds two fields, so the comparison is refused before
  // the sizes of the two lists are compared.
  EXPECT_FALSE((CompareStructFields<Base, Incomplete>().ok()));
}

TEST(ModelsCheckDeathTest, FailedChecksStopTheProgram) {
  // The threadsafe style runs the test binary anew for each death test, so the child does not
  // inherit state left by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static constexpr std::string_view kBA[] = {"b", "a"};
  static constexpr std::string_view kAB[] = {"a", "b"};
  static constexpr std::string_view kT[] = {"tenant_id"};
  // Anchored at both ends: other output on standard error, before or after the line, would fail
  // the match.
  EXPECT_EXIT(AssertModelsAreIdentical({"assets", kAB, kT, {}}, {"deleted_assets", kBA, kT, {}}),
              ::testing::ExitedWithCode(2), "^assets and deleted_assets column sets differ\n$");
  const auto mismatch = [] {
    // EXPECT_EXIT matches standard error, so the log has to go to descriptor 2. The lambda runs in
    // the child process, which leaves the parent's log writer alone.
    sinkkit::log::SetLogWriter(std::make_shared<base::FdWriter>(2));
    CheckAssetStructs<Base, Retyped>();
  };
  // The log line must come before the final text, as CheckAssetStructs logs first and then stops.
  // There is no ^ here, so whatever the logger puts before "level=" is accepted.
  EXPECT_EXIT(
      mismatch(), ::testing::ExitedWithCode(2),
      "level=ERROR msg=\"Asset and DeletedAssets structs do not match\" error=\"fields do not "
      "match: B \\(int64\\) vs B \\(int32\\)\"\n"
      "Asset and DeletedAssets structs do not match\n$");
}

}  // namespace
}  // namespace controldb

/*
 * Checks the descriptions of the asset records: how many members they have, and the names, type
 * texts and offsets that StructFields reports.
 */
#include "pkg/controldb/models/models.h"

#include <map>

#include <gtest/gtest.h>

namespace controldb::models {
namespace {

TEST(FieldsTest, CountsTheMembersOfARecord) {
  // Members are counted, not contents, so the empty vector c counts as one.
  struct Three {
    std::string a;
    UUID b{};
    std::vector<UUID> c;
  };
  EXPECT_EQ(FieldCount<Three>(), 3u);
  EXPECT_EQ(FieldCount<AssetsStruct>(), 56u);
  EXPECT_EQ(FieldCount<DeletedAssetsStruct>(), 56u);
  EXPECT_EQ(StructFields<AssetsStruct>::Get().size(), 56u);
}

TEST(FieldsTest, TypesAndOrderComeFromTheDeclaration) {
  std::vector<FieldInfo> f = StructFields<AssetsStruct>::Get();
  // Calling front() on an empty vector is undefined, so the test stops here if there are no
  // fields.
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.front().name, "Address");
  EXPECT_EQ(f.front().type, "string");
  EXPECT_EQ(f.front().offset, 0u);
  // A sample of the less plain types, looked up by name, so the order of these entries does not
  // matter.
  const std::map<std::string_view, std::string_view> types = {{"QueuedTasks", "tuple(UUID, int32)"},
                                                              {"TenantId", "UUID"},
                                                              {"IncompleteTasks", "[]UUID"},
                                                              {"BackupSpeed", "float32"},
                                                              {"LastSeen", "time.Time"},
                                                              {"BackupStatus", "int32"}};
  for (const FieldInfo& x : f) {
    if (auto it = types.find(x.name); it != types.end()) {
      EXPECT_EQ(x.type, it->second) << x.name;
    }
  }
}

}  // namespace
}  // namespace controldb::models

/*
 * Checks at start-up that the tables of deleted rows, and the deleted asset record, match their
 * live counterparts, and ends the process when one does not. RunStartupChecks takes the table
 * pairs first, then the asset records; the comparing functions return a status, and their callers
 * end the program through StopProgram.
 */
#include "pkg/controldb/controldb.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pkg/sinkkit/log/log.h"

namespace controldb {
namespace {

// The four-iterator std::equal also compares lengths: {a, b} against {a, b, c} is false, with no
// read past the shorter list.
bool SameList(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

base::Status CompareModels(const models::TableMetadata& live,
                           const models::TableMetadata& deleted) {
  const auto differ = [&](std::string_view what) {
    return base::Status::Error(fmt::format("{} and {} {} differ", live.Name, deleted.Name, what));
  };
  if (!SameList(live.Columns, deleted.Columns)) return differ("column sets");
  if (!SameList(live.PartKey, deleted.PartKey)) return differ("partition keys");
  if (!SameList(live.SortKey, deleted.SortKey)) return differ("sort keys");
  return base::OkStatus();
}

void AssertModelsAreIdentical(const models::TableMetadata& live,
                              const models::TableMetadata& deleted) {
  if (base::Status s = CompareModels(live, deleted); !s.ok()) StopProgram(s.message());
}

void StopProgram(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  // _Exit runs no static destructors or atexit handlers and need not flush stdio, so the flush has
  // to come first.
  std::_Exit(2);
}

void LogStructMismatch(const base::Status& error) {
  sinkkit::log::Error("Asset and DeletedAssets structs do not match", "error", error);
}

void RunStartupChecks() {
  static std::once_flag once;
  std::call_once(once, [] {
    AssertModelsAreIdentical(models::Assets, models::DeletedAssets);
    AssertModelsAreIdentical(models::BackupPolicies, models::DeletedBackupPolicies);
    CheckAssetStructs<models::AssetsStruct, models::DeletedAssetsStruct>();
  });
}

}  // namespace controldb

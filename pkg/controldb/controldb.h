// Errors of row operations on the control service's tables, and the start-up checks that the
// tables of deleted assets and deleted backup policies keep the shape of their live tables.
//
// The checks run once per process, before the program's own work: each program's main calls
// RunStartupChecks first thing (a second call does nothing). With the definitions of package
// models none of them fails; a failure stops the program.
#ifndef ORVEL_PKG_CONTROLDB_CONTROLDB_H_
#define ORVEL_PKG_CONTROLDB_CONTROLDB_H_

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/status.h"
#include "pkg/controldb/models/fields.h"
#include "pkg/controldb/models/models.h"

namespace controldb {

inline constexpr base::Kind ErrModifyMissingRow{"Attempted to modify nonexistent row"};
inline constexpr base::Kind ErrCreateExistingRow{"Attempted to create already existing row"};

// Compares two table definitions, the live one first: the column lists, then the partition
// keys, then the sort keys, each as an ordered list. The first difference gives "<live> and
// <deleted> column sets differ", "... partition keys differ" or "... sort keys differ".
base::Status CompareModels(const models::TableMetadata& live, const models::TableMetadata& deleted);

// CompareModels, stopping the program with the difference's text when there is one.
void AssertModelsAreIdentical(const models::TableMetadata& live,
                              const models::TableMetadata& deleted);

// Compares two row records field by field: "structs do not match in kind or number of fields"
// unless both are records with the same number of fields; "fields do not match: <name> (<type>)
// vs <name> (<type>)" for the first field whose name or type differs.
template <typename A, typename B>
base::Status CompareStructFields() {
  if constexpr (!std::is_class_v<A> || !std::is_class_v<B> || !std::is_aggregate_v<A> ||
                !std::is_aggregate_v<B>) {
    return base::Status::Error("structs do not match in kind or number of fields");
  } else {
    std::vector<models::FieldInfo> a = models::StructFields<A>::Get();
    std::vector<models::FieldInfo> b = models::StructFields<B>::Get();
    // A field missing from a record's list would hide a difference.
    if (a.size() != models::FieldCount<A>() || b.size() != models::FieldCount<B>()) {
      return base::Status::FromKind(base::kInternal, "a record's field list is incomplete");
    }
    if (a.size() != b.size()) {
      return base::Status::Error("structs do not match in kind or number of fields");
    }
    const auto by_offset = [](const models::FieldInfo& x, const models::FieldInfo& y) {
      return x.offset < y.offset;
    };
    std::sort(a.begin(), a.end(), by_offset);
    std::sort(b.begin(), b.end(), by_offset);
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].name != b[i].name || a[i].type != b[i].type) {
        return base::Status::Error(fmt::format("fields do not match: {} ({}) vs {} ({})", a[i].name,
                                               a[i].type, b[i].name, b[i].type));
      }
    }
    return base::OkStatus();
  }
}

// Ends the program at once: writes the text and a line feed to standard error and exits with
// status 2.
[[noreturn]] void StopProgram(std::string_view text);

// CompareStructFields of the two asset records; on a difference logs at ERROR "Asset and
// DeletedAssets structs do not match" with "error", then stops the program with that text.
template <typename A, typename B>
void CheckAssetStructs();

// Runs every start-up check once per process (later calls do nothing): the two table pairs
// ("assets"/"deleted_assets", "backup_policies"/"deleted_backup_policies"), then the asset
// records. Stops the program on the first failure.
void RunStartupChecks();

// ---- implementation ----

void LogStructMismatch(const base::Status& error);

template <typename A, typename B>
void CheckAssetStructs() {
  if (base::Status s = CompareStructFields<A, B>(); !s.ok()) {
    LogStructMismatch(s);
    StopProgram("Asset and DeletedAssets structs do not match");
  }
}

}  // namespace controldb

#endif  // ORVEL_PKG_CONTROLDB_CONTROLDB_H_

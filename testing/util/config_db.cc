/*
 * Creates the SQLite file with its single table and hands the open database to the settings store.
 * The file lives in `dir`, which should outlive the returned store.
 */
#include "testing/util/config_db.h"

#include <utility>

#include "pkg/sinkkit/sqlite.h"

namespace testing_util {

base::Result<std::unique_ptr<sinkkit::Config>> CreateConfigDatabase(const TempDir& dir) {
  ASSIGN_OR_RETURN(auto db,
                   sinkkit::CreateSQLiteDatabase(
                       dir.Path("config.sqlite"),
                       {"CREATE TABLE config (key TEXT NOT NULL UNIQUE, value TEXT NOT NULL);"}));
  return sinkkit::CreateSQLConfig(std::move(db));
}

}  // namespace testing_util

// The configuration database "config.sqlite" of the data folder, which the agent and the updater
// share.
#ifndef ORVEL_PKG_AGENT_CONFIG_DB_H_
#define ORVEL_PKG_AGENT_CONFIG_DB_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/agent/data/agent_config.h"
#include "pkg/base/status.h"
#include "pkg/sinkkit/sqlite.h"

namespace agent {

inline constexpr std::string_view kConfigDatabaseName = "config.sqlite";

// The three migrations of the configuration database: the table `config`; the marker
// "preserve_agent_id" = "true" for an installation that already held an agent ID; dropping a
// stored "loop_sync_time" once.
const std::vector<std::string>& ConfigMigrations();

// Opens (creating and migrating) base_folder/data/config.sqlite. The file and its "-wal" and
// "-shm" companions are readable and writable by their owner only, since they hold the
// registration token. A file that SQLite reports as damaged, or whose table "config" lacks the
// columns "key" and "value", is deleted with its companions (logged at WARN) and created afresh
// once; everything stored in it is lost.
// Fails with the data folder's error, "failed to remove config sqlite - ...", or the database's
// error (the second one, after a recreation).
base::Result<std::unique_ptr<sinkkit::SQLDatabase>> CreateAgentSQLite(
    std::string_view base_folder = data::kBaseFolder);

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_CONFIG_DB_H_

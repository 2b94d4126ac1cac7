/*
 * Runs one self-update pass as a straight line of setup steps: folder, log writer, configuration
 * database, connection options, then RunUpdate. Each of the first three returns early on failure,
 * since the later steps depend on it. The log writer is installed before the database is opened,
 * so a database failure already reaches the updater's own log files.
 */
#include "pkg/agent/updater.h"

#include <optional>
#include <vector>

#include "pkg/agent/config_db.h"
#include "pkg/daemon/crash.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/log/rolling.h"

namespace agent {

namespace log = sinkkit::log;

void RunUpdaterProgram(const UpdaterOptions& options) {
  const std::optional<std::string> updater_dir = CreateUpdaterDirectory(options.base_folder);
  if (!updater_dir) return;
  auto writer = log::CreateRollingWriter(
      *updater_dir,
      {log::WithChangeFileHook([](int fd) { daemon_frame::SetCrashOutputFile(fd); })});
  if (!writer.ok()) {
    log::Error("Failed to create agent logger", "error", writer.status());
    return;
  }
  log::SetLogWriter(std::shared_ptr<log::RollingWriter>(std::move(*writer)));

  auto db = CreateAgentSQLite(options.base_folder);
  if (!db.ok()) {
    log::Error("Failed to create agent sqlite", "error", db.status());
    return;
  }
  const std::shared_ptr<sinkkit::Config> store = sinkkit::CreateSQLConfig(std::move(*db));
  data::AgentConfig config(store);

  bool insecure = false;
  // A missing value is the normal case and stays silent. Other read errors are logged, and the run
  // goes on with insecure still false.
  if (auto v = config.GetAllowInsecure(); v.ok()) {
    insecure = *v;
  } else if (!base::Is(v.status(), sinkkit::kErrConfigNoValue)) {
    log::Warn("Failed to get security config", "error", v.status());
  }
  // No signer, no compression, no throttling: the version call carries no token.
  std::vector<tasks::helpers::ConnectorModifier> connector_options = {
      tasks::helpers::WithInsecure(insecure)};
  // The system bundle adds no option; only a different path is handed to the connector.
  if (options.ca_file != kSystemCABundle) {
    connector_options.push_back(tasks::helpers::WithCACertificates(options.ca_file));
  }
  auto clients = tasks::helpers::CreateGRPCServiceClientCreator(connector_options);
  RunUpdate(base::Context::Background(), config, *clients,
            UpdateOptions{.base_folder = options.base_folder, .ca_file = options.ca_file});
  (void)store->Close();  // best effort: the pass is over
}

}  // namespace agent

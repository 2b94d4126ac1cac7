#include "pkg/agent/init.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "pkg/agent/config_db.h"
#include "pkg/agent/secrets_setup.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/ini.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/tree/index.h"

namespace agent {

namespace log = sinkkit::log;

namespace {

// Deletes the tracking folder of every volume, passing over what fails.
void RemoveTreeDataFolders(const InitOptions& options) {
  base::Result<std::vector<filesystem::Volume>> volumes = options.get_volumes();
  if (!volumes.ok()) {
    log::Warn("Failed to enumerate volumes", "error", volumes.status());
    return;
  }
  for (const filesystem::Volume& v : *volumes) {
    // remove_all removes a symbolic link found there, never what it points to.
    const std::string folder = tree::GetTreeDataFolder(v.Mountpoint);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) log::Warn("Failed to remove tree data folder", "folder", folder, "error", ec);
  }
}

base::Status InitWith(data::AgentConfig& config, data::AgentSecrets& secrets,
                      const AgentRunRequest& req, const InitOptions& options) {
  std::string agent_id;
  if (base::Result<std::string> id = config.GetAgentID(); id.ok()) {
    agent_id = *id;
  } else if (!base::Is(id.status(), sinkkit::kErrConfigNoValue)) {
    return base::Wrap(id.status(), "failed to get agent ID");
  } else if (base::Result<std::string> saved = secrets.GetAgentID(); saved.ok()) {
    log::Info("Recovered agent ID from secrets", "id", *saved);
    RETURN_IF_ERROR(base::Wrap(config.SetAgentID(*saved), "failed to store agent ID"));
    agent_id = *saved;
  } else if (!base::Is(saved.status(), security::secrets::kErrNotExist)) {
    return base::Wrap(saved.status(), "failed to recover agent ID from secrets");
  }

  if (req.CleanUp) {
    log::Info("Starting agent data cleanup");
    RETURN_IF_ERROR(base::Wrap(config.DeleteConfig(), "failed to delete agent config"));
    RETURN_IF_ERROR(base::Wrap(secrets.DeleteAgentID(), "failed to delete agent ID from secrets"));
    RETURN_IF_ERROR(
        base::Wrap(secrets.RemoveKeys(), "failed to remove pre-existing encryption keys"));
    RemoveTreeDataFolders(options);
    agent_id.clear();
  }

  if (!req.SeedFile.empty()) {
    log::Info("Received seed file path", "path", req.SeedFile);
    base::Result<std::vector<sinkkit::GroupKeyValue>> entries =
        sinkkit::ParseInitializationFile(req.SeedFile);
    if (!entries.ok()) return base::Wrap(entries.status(), "failed to parse seed file");
    RETURN_IF_ERROR(base::Wrap(config.InitializeConfig(*entries, data::SettingsSource::kSeedFile),
                               "failed to initialize agent config"));
  }

  if (!req.RegistrationHost.empty()) {
    log::Info("Received override for registration service address", "address",
              req.RegistrationHost);
    RETURN_IF_ERROR(base::Wrap(config.SetRegistrationAddress(req.RegistrationHost),
                               "failed to set registration address"));
  }
  if (!req.RegistrationToken.empty()) {
    log::Info("Received override for registration token");
    RETURN_IF_ERROR(base::Wrap(config.SetRegistrationToken(req.RegistrationToken),
                               "failed to set registration token"));
  }
  if (!req.EncryptionKey.empty() && agent_id.empty()) {
    log::Info("Received override for encryption key");
    RETURN_IF_ERROR(base::Wrap(secrets.SetCustomerEncryptionKey(req.EncryptionKey),
                               "failed to set customer encryption key"));
  }

  if (req.Init) return base::Status::FromKind(kErrInitDone);

  if (agent_id.empty()) {
    log::Info("Generating new private key for the agent");
    base::Result<security::RsaPrivateKey> key = secrets.SetPrivateKey();
    if (!key.ok()) return base::Wrap(key.status(), "failed to generate private key");
  }

  log::Info("Fetching legacy agent ID");
  base::Result<bool> preserve = config.GetPreserveAgentID();
  if (!preserve.ok()) return base::Wrap(preserve.status(), "failed to get preserve agent ID flag");
  if (!*preserve) return base::OkStatus();
  log::Info("Preserving agent ID to secrets");
  RETURN_IF_ERROR(
      base::Wrap(secrets.SetAgentID(agent_id), "failed to preserve agent ID to secrets"));
  return base::Wrap(config.ResetPreserveAgentID(), "failed to reset preserve agent ID flag");
}

}  // namespace

base::Status Init(const base::Context& ctx, const AgentRunRequest& req,
                  const InitOptions& options) {
  log::Info("Starting agent initialization");
  base::Result<std::string> dir = data::GetDataDirectory(options.base_folder);
  if (!dir.ok()) return base::Wrap(dir.status(), "failed to get agent data directory");
  log::Info("Loaded agent data folder", "path", *dir);

  base::Result<std::unique_ptr<sinkkit::SQLDatabase>> db = CreateAgentSQLite(options.base_folder);
  if (!db.ok()) return base::Wrap(db.status(), "failed to create agent sqlite");
  const std::shared_ptr<sinkkit::Config> store = sinkkit::CreateSQLConfig(std::move(*db));
  data::AgentConfig config(store);

  base::Status st;
  if (base::Result<data::AgentSecrets> secrets = CreateAgentSecrets(options.base_folder);
      !secrets.ok()) {
    st = base::Wrap(secrets.status(), "failed to create agent secrets");
  } else {
    st = InitWith(config, *secrets, req, options);
  }
  (void)store->Close();  // best effort: nothing was left unwritten
  return st;
}

}  // namespace agent

// Drives the agent's backup and restore entry points against a running backupservice program,
// one step per process, so that the end-to-end benchmark can time each step and read its peak
// memory on its own:
//   e2e_driver enrol STATE REGISTRATION CA   enrols a fresh key; keeps the asset, commander and
//                                            data key in the folder STATE
//   e2e_driver backup STATE FOLDER           one approved backup of FOLDER's volume
//   e2e_driver restore STATE                 takes the restore task the service queued and
//                                            carries it out
// Logs go to stderr at the level ORVEL_E2E_LOG_LEVEL names (default info).
// Exits 0 on success, 1 on failure (with the reason on stderr), 2 for bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/backup.h"
#include "pkg/agent/tasks/backup_approval.h"
#include "pkg/agent/tasks/enrolment.h"
#include "pkg/agent/tasks/restore.h"
#include "pkg/common/call_context.h"
#include "pkg/security/rsa.h"
#include "pkg/sinkkit/log/log.h"

namespace {

namespace at = agent::tasks;

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Put(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int Fail(const std::string& what, const base::Status& s) {
  std::fprintf(stderr, "e2e_driver: %s: %s\n", what.c_str(), s.message().c_str());
  return 1;
}

// Keeps no history: every step is a backup of its own.
class NoHistory final : public at::BackupHistoryProvider {
 public:
  base::Result<std::vector<at::BackupHistoryInterval>> GetIntervals() override {
    return std::vector<at::BackupHistoryInterval>{};
  }
  base::Status RecordBackup(base::Time) override { return base::OkStatus(); }
  base::Status RecordSync(base::Time) override { return base::OkStatus(); }
  base::Status UpdateIntervals(base::Time,
                               const controldb::jsonfields::schedule::Schedule&) override {
    return base::OkStatus();
  }
};

// What enrol leaves in the state folder.
struct State {
  std::filesystem::path dir;
  security::RsaPrivateKey key;
  std::string asset, commander, tenant, dataKey;

  std::unique_ptr<at::helpers::ServiceClientCreator> Factory() const {
    auto factory = at::helpers::CreateGRPCServiceClientCreator(
        {at::helpers::WithAuth(key), at::helpers::WithCACertificates(dir / "ca.pem")});
    factory->SetPrivateKey(key);
    factory->SetAssetID(asset);
    factory->SetTenantID(tenant);
    return factory;
  }
};

base::Result<State> Load(const std::filesystem::path& dir) {
  auto key = security::DecodeRsaPrivateKey(Slurp(dir / "key.pem"));
  if (!key.ok()) return key.status();
  return State{dir,
               *key,
               Slurp(dir / "asset"),
               Slurp(dir / "commander"),
               Slurp(dir / "tenant"),
               Slurp(dir / "data-key")};
}

int Enrol(const std::filesystem::path& dir, const std::string& registration,
          const std::string& ca) {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(ca, dir / "ca.pem", std::filesystem::copy_options::overwrite_existing);
  auto key = security::GenerateRsaPrivateKey();
  if (!key.ok()) return Fail("key", key.status());
  auto factory = at::helpers::CreateGRPCServiceClientCreator(
      {at::helpers::WithAuth(*key), at::helpers::WithCACertificates(dir / "ca.pem")});
  factory->SetPrivateKey(*key);
  const base::Context ctx;
  auto reg = at::Register(ctx,
                          {.RegistrationHost = registration,
                           .PublicKey = security::EncodeRsaPublicKey(key->PublicKey())},
                          *factory, nullptr);
  if (!reg.ok()) return Fail("register", reg.status());
  factory->SetAssetID(reg->AgentID);
  auto commander = at::RequestCommander(ctx, {.RegistrationHost = registration}, *factory);
  if (!commander.ok()) return Fail("commander", commander.status());
  factory->SetTenantID(commander->TenantID);
  auto wrapped = at::RequestEncryptionKey(
      ctx, {.CommanderHost = commander->Commander, .AgentID = reg->AgentID}, *factory);
  if (!wrapped.ok()) return Fail("data key", wrapped.status());
  auto dataKey = security::UnwrapEncryptionKey(*key, wrapped->EncryptionKeyWrapped);
  if (!dataKey.ok()) return Fail("data key", dataKey.status());
  if (!Put(dir / "key.pem", std::string(security::EncodeRsaPrivateKey(*key).view())) ||
      !Put(dir / "asset", reg->AgentID) || !Put(dir / "commander", commander->Commander) ||
      !Put(dir / "tenant", commander->TenantID) || !Put(dir / "data-key", dataKey->str())) {
    return Fail("state", base::Status::Error("cannot write " + dir.string()));
  }
  return 0;
}

int RunBackup(const State& st, const std::string& folder) {
  auto factory = st.Factory();
  controlrpc::BackupPolicy policy;
  policy.add_inclusions(folder);
  const base::Context ctx;
  auto approval =
      at::RegisterBackup(ctx, {.CommanderHost = st.commander, .Policy = policy}, *factory);
  if (!approval.ok()) return Fail("approval", approval.status());
  const at::BackupRequest req{.CommanderHost = st.commander,
                              .StorageHost = approval->StorageHost,
                              .AccessToken = approval->AccessToken,
                              .AgentID = st.asset,
                              .BackupID = approval->BackupID,
                              .EncryptionKey = st.dataKey,
                              .Policy = policy};
  at::BackupHost host;
  // No snapshot driver: the volume is read as it is mounted.
  host.snapshots.host = host.volumes;
  host.snapshots.driver.controlDevice = (st.dir / "no-driver").string();
  agent::status::ImplStatusNotifier notifier;
  NoHistory history;
  base::Status s = at::Backup(ctx, req, notifier, history, *factory, host);
  if (!s.ok()) return Fail("backup", s);
  if (!Put(st.dir / "backup-id", approval->BackupID)) return 1;
  std::printf("%s\n", approval->BackupID.c_str());
  return 0;
}

int RunRestore(const State& st) {
  auto factory = st.Factory();
  const base::Context ctx;
  auto client = factory->CreateCommanderClient(st.commander);
  if (!client.ok()) return Fail("commander client", client.status());
  controlrpc::Task task;
  // The service queues the task when told to; it may take a moment.
  for (int i = 0; i < 100 && !task.has_restore(); ++i) {
    auto authorized = (*client)->Authorize(ctx);
    if (!authorized.ok()) return Fail("authorize", authorized.status());
    common::CallContext call(*authorized);
    auto reply = (*client)->NextTask(call.get(), controlrpc::NextTaskRequest());
    if (!reply.ok()) return Fail("next task", reply.status());
    if (reply->has_task()) task = reply->task();
    if (!task.has_restore()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)(*client)->Close();
  if (!task.has_restore()) return Fail("next task", base::Status::Error("no restore task"));
  const controlrpc::RestoreTask& payload = task.restore();
  at::RestoreRequest req;
  req.StorageHost = payload.storage_deployment();
  req.CommanderHost = st.commander;
  req.EncryptionKey = st.dataKey;
  if (payload.has_backup_encryption_key_wrapped()) {
    auto key = security::UnwrapEncryptionKey(st.key, payload.backup_encryption_key_wrapped());
    if (!key.ok()) return Fail("restore key", key.status());
    req.EncryptionKey = key->str();
  }
  req.AccessToken = payload.access_token();
  req.AgentID = payload.backup_asset_id();
  req.BackupID = payload.backup_id();
  req.RestoreID = task.task_id();
  if (payload.has_restore_location()) req.Base = payload.restore_location();
  req.Inclusions.assign(payload.inclusions().begin(), payload.inclusions().end());
  req.Exclusions.assign(payload.exclusions().begin(), payload.exclusions().end());
  req.RestoreOwnership = true;
  agent::status::ImplStatusNotifier notifier;
  base::Status s = at::Restore(ctx, req, *factory, notifier, nullptr);
  if (!s.ok()) return Fail("restore", s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* level = std::getenv("ORVEL_E2E_LOG_LEVEL")) {
    auto parsed = sinkkit::log::ParseLogLevel(level);
    if (!parsed.ok()) return Fail("ORVEL_E2E_LOG_LEVEL", parsed.status());
    sinkkit::log::SetLogLevel(*parsed);
  }
  if (args.size() == 4 && args[0] == "enrol") return Enrol(args[1], args[2], args[3]);
  if ((args.size() == 3 && args[0] == "backup") || (args.size() == 2 && args[0] == "restore")) {
    auto st = Load(args[1]);
    if (!st.ok()) return Fail("state", st.status());
    return args[0] == "backup" ? RunBackup(*st, args[2]) : RunRestore(*st);
  }
  std::fputs(
      "usage: e2e_driver enrol STATE REGISTRATION CA | backup STATE FOLDER | restore STATE\n",
      stderr);
  return 2;
}

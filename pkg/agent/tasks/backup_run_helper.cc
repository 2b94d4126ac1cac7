// Runs one backup in a process of its own, so that a test can kill it mid-send:
//   backup_run_helper <request.json> <ca.pem> <key.pem> <asset-id> <by-uuid dir> <sys-block dir>
// Exits 0 when the backup completed, 1 when it failed, 2 for bad arguments.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/backup.h"
#include "pkg/security/rsa.h"

namespace {

std::string Slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps no history: the test looks at the storage and the commander only.
class NoHistory final : public agent::tasks::BackupHistoryProvider {
 public:
  base::Result<std::vector<agent::tasks::BackupHistoryInterval>> GetIntervals() override {
    return std::vector<agent::tasks::BackupHistoryInterval>{};
  }
  base::Status RecordBackup(base::Time) override { return base::OkStatus(); }
  base::Status RecordSync(base::Time) override { return base::OkStatus(); }
  base::Status UpdateIntervals(base::Time,
                               const controldb::jsonfields::schedule::Schedule&) override {
    return base::OkStatus();
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace agent::tasks;
  if (argc != 7) return 2;
  auto request = BackupRequest::FromJSON(Slurp(argv[1]));
  auto key = security::DecodeRsaPrivateKey(Slurp(argv[3]));
  if (!request.ok() || !key.ok()) return 2;
  auto factory = helpers::CreateGRPCServiceClientCreator(
      {helpers::WithAuth({}), helpers::WithCACertificates(argv[2])});
  factory->SetPrivateKey(*key);
  factory->SetAssetID(argv[4]);
  factory->SetTenantID("tenant-1");
  BackupHost host;
  host.volumes.byUUID = argv[5];
  host.volumes.sysBlock = argv[6];
  host.snapshots.host = host.volumes;
  host.snapshots.driver.controlDevice = std::string(argv[5]) + "/no-driver";
  agent::status::ImplStatusNotifier notifier;
  NoHistory history;
  base::Status s = Backup(base::Context(), *request, notifier, history, *factory, host);
  if (!s.ok()) std::fprintf(stderr, "backup failed: %s\n", s.message().c_str());
  return s.ok() ? 0 : 1;
}

// Runs one restore in a process of its own, so that a test can kill it mid-download:
//   restore_run_helper <request.json> <ca.pem> <key.pem> <asset-id> <config.sqlite>
// The configuration file keeps the resume point between runs. Exits 0 when the restore ran to
// its end (the commander holds its outcome), 1 when it failed, 2 for bad arguments.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/restore.h"
#include "pkg/security/rsa.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/sqlite.h"

namespace {

std::string Slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace agent::tasks;
  if (argc != 6) return 2;
  auto request = RestoreRequest::FromJSON(Slurp(argv[1]));
  auto key = security::DecodeRsaPrivateKey(Slurp(argv[3]));
  auto db = sinkkit::CreateSQLiteDatabase(
      argv[5], {"CREATE TABLE config (key TEXT NOT NULL UNIQUE, value TEXT NOT NULL);"});
  if (!request.ok() || !key.ok() || !db.ok()) return 2;
  agent::data::AgentConfig config(sinkkit::CreateSQLConfig(std::move(*db)));
  auto factory = helpers::CreateGRPCServiceClientCreator(
      {helpers::WithAuth({}), helpers::WithCACertificates(argv[2])});
  factory->SetPrivateKey(*key);
  factory->SetAssetID(argv[4]);
  factory->SetTenantID("tenant-1");
  agent::status::ImplStatusNotifier notifier;
  base::Status s = Restore(base::Context(), *request, *factory, notifier, &config);
  if (!s.ok()) std::fprintf(stderr, "restore failed: %s\n", s.message().c_str());
  return s.ok() ? 0 : 1;
}

// Drives the agent's backup and restore entry points against a running backupservice program,
// one step per process, so that the end-to-end benchmark can time each step and read its peak
// memory on its own:
//   e2e_driver enrol STATE REGISTRATION CA   enrols a fresh key; keeps the asset, commander and
//                                            data key in the folder STATE
//   e2e_driver backup STATE FOLDER           one approved backup of FOLDER's volume
//   e2e_driver restore STATE                 takes the restore task the service queued and
//                                            carries it out
//   e2e_driver tls-stream BYTES              streams BYTES over one loopback TLS connection
//                                            (the machine's floor for the wire)
// Logs go to stderr at the level ORVEL_E2E_LOG_LEVEL names (default info).
// Exits 0 on success, 1 on failure (with the reason on stderr), 2 for bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "pkg/agent/tasks/restore_task_request.h"
#include "pkg/agent/tasks/sync.h"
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
  auto request = at::RestoreRequestFromTask(task, st.commander, st.key, st.dataKey);
  if (!request.ok()) return Fail("restore request", request.status());
  at::RestoreRequest& req = *request;
  req.RestoreOwnership = true;
  agent::status::ImplStatusNotifier notifier;
  base::Status s = at::Restore(ctx, req, *factory, notifier, nullptr);
  if (!s.ok()) return Fail("restore", s);
  // As the agent's task runner does: the service hands an unfinished restore out again.
  s = at::CompleteTask(ctx,
                       {.CommanderHost = st.commander,
                        .AgentID = st.asset,
                        .TaskID = task.task_id(),
                        .Status = controlrpc::COMPLETED},
                       *factory);
  if (!s.ok()) return Fail("complete task", s);
  return 0;
}

// A self-signed P-256 certificate for the stream's server; the client does not verify it (the
// stream measures the cost of the cipher and the loopback, not of the handshake).
bool SelfSigned(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    ok = X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0 &&
         SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

int TlsFail(const std::string& what) {
  std::fprintf(stderr, "e2e_driver: tls-stream: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  return 1;
}

// Sends `bytes` from a client thread to a server on 127.0.0.1 over TLS 1.3 and checks that all
// of them arrived.
int TlsStream(uint64_t bytes) {
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  if (server_ctx == nullptr || client_ctx == nullptr || !SelfSigned(server_ctx)) {
    return TlsFail("cannot set up TLS");
  }
  SSL_CTX_set_min_proto_version(client_ctx, TLS1_3_VERSION);
  // Nothing flows back but the closing alert: unread tickets would turn the client's close into
  // a reset that can drop the last bytes sent.
  SSL_CTX_set_num_tickets(server_ctx, 0);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return TlsFail("cannot listen on 127.0.0.1");
  }
  uint64_t received = 0;
  std::thread server([&] {
    const int fd = accept(listener, nullptr, nullptr);
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, fd);
    if (fd >= 0 && SSL_accept(ssl) == 1) {
      std::vector<char> buf(1 << 20);
      for (;;) {
        const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        received += static_cast<uint64_t>(n);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    if (fd >= 0) close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  SSL* ssl = SSL_new(client_ctx);
  bool sent = false;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      const std::vector<char> block(1 << 18, 'x');
      uint64_t left = bytes;
      sent = true;
      while (left > 0 && sent) {
        const int n = static_cast<int>(std::min<uint64_t>(left, block.size()));
        sent = SSL_write(ssl, block.data(), n) == n;
        left -= static_cast<uint64_t>(n);
      }
      // Waits for the server's closing alert: everything sent has been read by then.
      SSL_shutdown(ssl);
      char c;
      while (SSL_read(ssl, &c, 1) > 0) {
      }
    }
  }
  SSL_free(ssl);
  if (fd >= 0) close(fd);
  server.join();
  close(listener);
  SSL_CTX_free(server_ctx);
  SSL_CTX_free(client_ctx);
  if (!sent || received != bytes) {
    return TlsFail("sent " + std::to_string(bytes) + " bytes, " + std::to_string(received) +
                   " arrived");
  }
  std::printf("%llu bytes over TLS\n", static_cast<unsigned long long>(bytes));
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
  if (args.size() == 2 && args[0] == "tls-stream") return TlsStream(std::stoull(args[1]));
  if (args.size() == 4 && args[0] == "enrol") return Enrol(args[1], args[2], args[3]);
  if ((args.size() == 3 && args[0] == "backup") || (args.size() == 2 && args[0] == "restore")) {
    auto st = Load(args[1]);
    if (!st.ok()) return Fail("state", st.status());
    return args[0] == "backup" ? RunBackup(*st, args[2]) : RunRestore(*st);
  }
  std::fputs(
      "usage: e2e_driver enrol STATE REGISTRATION CA | backup STATE FOLDER | restore STATE | "
      "tls-stream BYTES\n",
      stderr);
  return 2;
}

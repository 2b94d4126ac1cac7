#include "pkg/agent/updater.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/agent/config_db.h"
#include "pkg/daemon/crash.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/log/rolling.h"

namespace agent {

namespace log = sinkkit::log;

namespace {

class TlsAgentVersionClients final : public AgentVersionClientCreator {
 public:
  TlsAgentVersionClients(bool insecure, std::string ca_file)
      : insecure_(insecure), ca_file_(std::move(ca_file)) {}

  base::Result<std::unique_ptr<registerrpc::AgentVersionClient>> CreateAgentVersionClient(
      std::string_view address) override {
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (insecure_) {
      grpc::experimental::TlsChannelCredentialsOptions opts;
      opts.set_verify_server_certs(false);
      opts.set_check_call_host(false);
      opts.set_certificate_verifier(
          std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
      creds = grpc::experimental::TlsCredentials(opts);
    } else {
      std::ifstream in(ca_file_);
      std::stringstream pem;
      pem << in.rdbuf();
      if (!in || pem.str().empty()) {
        return base::Status::Error(
            "failed to establish agent update gRPC connection - cannot read CA certificates "
            "from " +
            ca_file_);
      }
      grpc::SslCredentialsOptions opts;
      opts.pem_root_certs = pem.str();
      creds = grpc::SslCredentials(opts);
    }
    if (creds == nullptr) {
      return base::Status::Error(
          "failed to establish agent update gRPC connection - cannot make TLS credentials");
    }
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 30000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    auto channel = grpc::CreateCustomChannel(std::string(address), creds, args);
    if (channel == nullptr) {
      return base::Status::Error("failed to establish agent update gRPC connection - " +
                                 std::string(address));
    }
    log::Debug("Agent update gRPC connection established");
    return registerrpc::NewAgentVersionClient(std::move(channel));
  }

 private:
  const bool insecure_;
  const std::string ca_file_;
};

}  // namespace

std::unique_ptr<AgentVersionClientCreator> NewTlsAgentVersionClients(bool insecure,
                                                                     std::string ca_file) {
  return std::make_unique<TlsAgentVersionClients>(insecure, std::move(ca_file));
}

void RunUpdaterProgram(const UpdaterOptions& options) {
  auto data_dir = data::GetDataDirectory(options.base_folder);
  if (!data_dir.ok()) {
    log::Error("Failed to get agent data directory", "error", data_dir.status());
    return;
  }
  const std::string updater_dir = UpdaterDirectory(*data_dir);
  std::error_code ec;
  std::filesystem::create_directories(updater_dir, ec);
  if (!ec) std::filesystem::permissions(updater_dir, std::filesystem::perms(0755), ec);
  if (ec) {
    log::Error("Failed to create updater directory", "error",
               base::Status::Error("mkdir " + updater_dir + ": " + ec.message()));
    return;
  }
  auto writer = log::CreateRollingWriter(
      updater_dir, {log::WithChangeFileHook([](int fd) { daemon_frame::SetCrashOutputFile(fd); })});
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
  if (auto v = config.GetAllowInsecure(); v.ok()) {
    insecure = *v;
  } else if (!base::Is(v.status(), sinkkit::kErrConfigNoValue)) {
    log::Warn("Failed to get security config", "error", v.status());
  }
  auto clients = NewTlsAgentVersionClients(insecure, options.ca_file);
  RunUpdate(base::Context::Background(), config, *clients,
            UpdateOptions{.base_folder = options.base_folder, .ca_file = options.ca_file});
  (void)store->Close();  // best effort: the pass is over
}

}  // namespace agent

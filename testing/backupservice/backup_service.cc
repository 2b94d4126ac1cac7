#include "testing/backupservice/backup_service.h"

#include <grpcpp/support/server_interceptor.h>

#include <utility>

namespace testing_backupservice {
namespace {

// Records each call's method and client metadata as it arrives.
class RecordingInterceptor final : public grpc::experimental::Interceptor {
 public:
  RecordingInterceptor(TestBackupService* owner, std::string method)
      : owner_(owner), method_(std::move(method)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      RecordedCall call{method_, {}};
      if (auto* md = methods->GetRecvInitialMetadata(); md != nullptr) {
        for (const auto& [k, v] : *md) {
          std::string key(k.data(), k.size());
          if (key.starts_with("grpc-") || key.starts_with(":") || key == "user-agent" ||
              key == "te" || key == "content-type") {
            continue;
          }
          call.metadata.emplace(std::move(key), std::string(v.data(), v.size()));
        }
      }
      owner_->Record(std::move(call));
    }
    methods->Proceed();
  }

 private:
  TestBackupService* const owner_;
  const std::string method_;
};

class RecordingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit RecordingFactory(TestBackupService* owner) : owner_(owner) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new RecordingInterceptor(owner_, info->method());
  }

 private:
  TestBackupService* const owner_;
};

}  // namespace

void FaultInjector::Fail(std::string method, grpc::Status status, int times) {
  std::lock_guard lock(mu_);
  faults_[std::move(method)].push_back(Fault{std::move(status), times});
}

void FaultInjector::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<grpc::Status> FaultInjector::Take(std::string_view method) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(method);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Fault& f = it->second.front();
  grpc::Status status = f.status;
  if (f.remaining > 0 && --f.remaining == 0) it->second.erase(it->second.begin());
  return status;
}

TestBackupService::TestBackupService() : certs_(testing_tls::Shared()) {}

TestBackupService::~TestBackupService() { Shutdown(); }

void TestBackupService::AddService(grpc::Service* service) { services_.push_back(service); }

base::Status TestBackupService::Start() {
  if (server_ != nullptr) return base::Status::Error("test backup service already started");
  if (services_.empty()) return base::Status::Error("test backup service has no services");
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", testing_tls::ServerCredentials(certs_), &port_);
  for (grpc::Service* s : services_) builder.RegisterService(s);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(std::make_unique<RecordingFactory>(this));
  builder.experimental().SetInterceptorCreators(std::move(creators));
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ <= 0) {
    server_.reset();
    return base::Status::Error("test backup service failed to start");
  }
  return base::OkStatus();
}

void TestBackupService::Shutdown() {
  if (server_ != nullptr) {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    server_.reset();
  }
}

std::string TestBackupService::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TestBackupService::SecondAddress() const {
  return "ipv4:127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedCall> TestBackupService::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordedCall> TestBackupService::Calls(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

void TestBackupService::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void TestBackupService::Record(RecordedCall call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::shared_ptr<grpc::Channel> TestBackupService::NewChannel(
    std::string target,
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
        interceptors) const {
  if (target.empty()) target = Address();
  grpc::ChannelArguments args;
  // A fresh connection per channel, so that tests on two channels do not share one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::experimental::CreateCustomChannelWithInterceptors(
      target, testing_tls::ClientCredentials(certs_), args, std::move(interceptors));
}

}  // namespace testing_backupservice

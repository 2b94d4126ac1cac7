// The project's test backup service: a gRPC server on 127.0.0.1 (a free port) with TLS from a
// throwaway CA, to which tests add the fake services they need, with fault injection and a log
// of every call's method and metadata.
//
//   testing_backupservice::TestBackupService svc;
//   testing_backupservice::FakeAuthService auth(&svc);  // registers itself
//   ASSERT_TRUE(svc.Start().ok());
//   auto channel = svc.NewChannel();
//   svc.faults().Fail("/authrpc.Auth/Authorize", grpc::Status(grpc::UNAVAILABLE, "down"));
//
// A fake service consults faults() at the start of each method (see FaultInjector::Take), and
// calls Shutdown() in its destructor: the server must not dispatch to a fake that is gone.
// Thread-safe after Start.
#ifndef ORVEL_TESTING_BACKUPSERVICE_BACKUP_SERVICE_H_
#define ORVEL_TESTING_BACKUPSERVICE_BACKUP_SERVICE_H_

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/status.h"
#include "testing/tls/tls.h"

namespace testing_backupservice {

// Failures to hand out for the next calls of a method, by full path ("/authrpc.Auth/Authorize").
class FaultInjector {
 public:
  // The next `times` calls of `method` fail with `status` (times < 0: every call).
  void Fail(std::string method, grpc::Status status, int times = 1);
  void Clear();
  // The status the current call of `method` must fail with, if a fault is pending; consumes one.
  std::optional<grpc::Status> Take(std::string_view method);

 private:
  struct Fault {
    grpc::Status status;
    int remaining;
  };
  std::mutex mu_;
  std::map<std::string, std::vector<Fault>, std::less<>> faults_;
};

// One call as the server received it.
struct RecordedCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;  // keys in lower case, gRPC's own left out
};

class TestBackupService {
 public:
  // Uses the process's shared test certificates.
  TestBackupService();
  ~TestBackupService();  // shuts the server down
  TestBackupService(const TestBackupService&) = delete;
  TestBackupService& operator=(const TestBackupService&) = delete;

  // Adds a service (not owned; it must outlive this object). Only before Start.
  void AddService(grpc::Service* service);
  // Listens on 127.0.0.1 on a free port and serves the added services (at least one).
  base::Status Start();
  // Stops serving; cancels calls still running. Idempotent.
  void Shutdown();

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;
  // "ipv4:127.0.0.1:<port>": another address text for the same server, for tests that need two
  // addresses. (A "localhost" target would go through gRPC's DNS resolver, whose c-ares library
  // leaks a few bytes that the leak checker reports.)
  std::string SecondAddress() const;

  const testing_tls::Certificates& certificates() const { return certs_; }
  FaultInjector& faults() { return faults_; }

  // Every call received so far, in order of arrival; and those of one method.
  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> Calls(std::string_view method) const;
  void ClearCalls();

  // A TLS channel to `target` (Address() when empty) that trusts only the test CA, with the
  // given client interceptors.
  std::shared_ptr<grpc::Channel> NewChannel(
      std::string target = "",
      std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
          interceptors = {}) const;

  // Used by the server's interceptor.
  void Record(RecordedCall call);

 private:
  const testing_tls::Certificates& certs_;
  std::vector<grpc::Service*> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  FaultInjector faults_;
  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
};

}  // namespace testing_backupservice

#endif  // ORVEL_TESTING_BACKUPSERVICE_BACKUP_SERVICE_H_

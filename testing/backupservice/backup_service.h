// The project's test backup service: three gRPC listeners on 127.0.0.1 (free ports), one each for
// the registration, commander and storage addresses, with TLS from a throwaway CA, to which tests
// add the services they need, with fault injection and a record of every call.
//
//   testing_backupservice::TestBackupService svc;
//   testing_backupservice::FakeAuthService auth(&svc);  // registers itself on every listener
//   svc.AddService(Side::kStorage, &my_storage);        // one listener only
//   ASSERT_TRUE(svc.Start().ok());
//   auto channel = svc.NewChannel(svc.Address(Side::kStorage));
//   svc.faults().Fail("/authrpc.Auth/Authorize", grpc::Status(grpc::UNAVAILABLE, "down"));
//
// A service added without a side is served on every listener; Address() and port() name the
// storage listener, which is also where a test that adds all its services without a side
// connects. A listener to which nothing was added still starts (and answers UNIMPLEMENTED).
//
// A fake service consults faults() at the start of each method (see FaultInjector::Take), and
// calls Shutdown() in its destructor: the server must not dispatch to a fake that is gone.
// Thread-safe after Start.
#ifndef ORVEL_TESTING_BACKUPSERVICE_BACKUP_SERVICE_H_
#define ORVEL_TESTING_BACKUPSERVICE_BACKUP_SERVICE_H_

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

// The three addresses of the backup service.
enum class Side { kRegistration = 0, kCommander = 1, kStorage = 2 };
inline constexpr std::array<Side, 3> kSides = {Side::kRegistration, Side::kCommander,
                                               Side::kStorage};
// "registration", "commander", "storage".
std::string_view SideName(Side side);

// Failures and delays to hand out for the next calls of a method, by full path
// ("/authrpc.Auth/Authorize").
class FaultInjector {
 public:
  // The next `times` calls of `method` fail with `status` (times < 0: every call).
  void Fail(std::string method, grpc::Status status, int times = 1);
  // The next `times` calls of `method` wait `delay` before they are answered (times < 0: every
  // call). A delayed call still gets its failure, if one is pending.
  void Delay(std::string method, std::chrono::milliseconds delay, int times = 1);
  void Clear();
  // The status the current call of `method` must fail with, if a fault is pending; consumes one.
  // Waits first when a delay is pending for the method (consuming one).
  std::optional<grpc::Status> Take(std::string_view method);

 private:
  struct Fault {
    grpc::Status status;
    int remaining;
  };
  struct Wait {
    std::chrono::milliseconds delay;
    int remaining;
  };
  std::mutex mu_;
  std::map<std::string, std::vector<Fault>, std::less<>> faults_;
  std::map<std::string, std::vector<Wait>, std::less<>> delays_;
};

// One call as the server received it.
struct RecordedCall {
  std::string method;
  // Keys in lower case; gRPC's transport headers are left out, "grpc-encoding" and
  // "grpc-accept-encoding" are kept.
  std::multimap<std::string, std::string> metadata;
  Side side = Side::kStorage;  // the listener that received it
  // The decoded request of a unary call (null for streams, and for a unary call whose message has
  // not arrived).
  std::shared_ptr<const google::protobuf::Message> request;

  // The request as its generated type, or null.
  template <typename T>
  const T* Request() const {
    return dynamic_cast<const T*>(request.get());
  }
  // The first value of `key`, or "".
  std::string Metadata(std::string_view key) const;
};

class TestBackupService {
 public:
  // Uses the process's shared test certificates.
  TestBackupService();
  ~TestBackupService();  // shuts the server down
  TestBackupService(const TestBackupService&) = delete;
  TestBackupService& operator=(const TestBackupService&) = delete;

  // Adds a service (not owned; it must outlive this object) to every listener, or to the
  // listener of `side`. Only before Start.
  void AddService(grpc::Service* service);
  void AddService(Side side, grpc::Service* service);
  // Listens on 127.0.0.1 on three free ports and serves the added services (at least one).
  base::Status Start();
  // Stops serving; cancels calls still running. Idempotent.
  void Shutdown();

  // The storage listener's port and "127.0.0.1:<port>".
  int port() const { return port(Side::kStorage); }
  std::string Address() const { return Address(Side::kStorage); }
  int port(Side side) const { return ports_[static_cast<int>(side)]; }
  std::string Address(Side side) const;
  // "ipv4:127.0.0.1:<port>" of the storage listener: another address text for the same listener,
  // for tests that need two addresses. (A "localhost" target would go through gRPC's DNS
  // resolver, whose c-ares library leaks a few bytes that the leak checker reports.)
  std::string SecondAddress() const;

  const testing_tls::Certificates& certificates() const { return certs_; }
  // Writes the CA certificate that clients must trust to `path` (mode 0644, replaced).
  base::Status WriteCaFile(const std::string& path) const;
  FaultInjector& faults() { return faults_; }

  // Every call received so far, in order of arrival; and those of one method.
  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> Calls(std::string_view method) const;
  // The decoded requests of the unary calls of `method` so far, in order of arrival.
  template <typename T>
  std::vector<T> Requests(std::string_view method) const {
    std::vector<T> out;
    for (const RecordedCall& c : Calls(method)) {
      if (const T* r = c.Request<T>()) out.push_back(*r);
    }
    return out;
  }
  void ClearCalls();
  // From now on, also appends each call to `path` as one JSON line (created with mode 0600):
  //   {"seq":1,"side":"registration","method":"/registerrpc.Asset/Register",
  //    "metadata":{"id":["..."]},"request":{...}}
  // where "request" is the protobuf JSON form with the schema's field names (absent for
  // streams). Before Start.
  base::Status SetCallLog(const std::string& path);

  // A TLS channel to `target` (Address() when empty) that trusts only the test CA, with the
  // given client interceptors.
  std::shared_ptr<grpc::Channel> NewChannel(
      std::string target = "",
      std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
          interceptors = {}) const;

  // Used by the server's interceptors: records a call and returns its serial number; attaches the
  // unary request to the call of that number.
  uint64_t Record(RecordedCall call, bool complete = true);
  void AttachRequest(uint64_t serial, const google::protobuf::Message& request);

 private:
  void WriteLogLine(uint64_t serial, const RecordedCall& call);

  const testing_tls::Certificates& certs_;
  std::unique_ptr<grpc::Service> empty_service_;
  std::vector<grpc::Service*> common_services_;
  std::array<std::vector<grpc::Service*>, 3> side_services_;
  std::array<std::unique_ptr<grpc::Server>, 3> servers_;
  std::array<int, 3> ports_ = {0, 0, 0};
  FaultInjector faults_;
  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
  std::vector<uint64_t> serials_;  // the serial number of each entry of calls_
  uint64_t next_serial_ = 1;
  std::FILE* log_ = nullptr;
};

}  // namespace testing_backupservice

#endif  // ORVEL_TESTING_BACKUPSERVICE_BACKUP_SERVICE_H_

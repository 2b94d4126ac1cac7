// Faults for tests of whole backups and restores while they run: a storage service that can be
// restarted on its data folder and port, a TCP proxy whose connections can be cut, and a fake
// clock that runs on its own, fast, so that the tasks' back-off waits pass in moments.
#ifndef ORVEL_PKG_AGENT_TASKS_FAULT_TESTING_H_
#define ORVEL_PKG_AGENT_TASKS_FAULT_TESTING_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "pkg/agent/tasks/backup_volume_testing.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "testing/backupservice/storage_service.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/tls/tls.h"

namespace agent::tasks::testing {

// A storage service of its own over TLS on 127.0.0.1, which a test can stop and start again on
// the same data folder and port, as a restarted storage server would come back.
class RestartableStorage {
 public:
  RestartableStorage(std::string dataDir, const testing_backupservice::StorageTokenIssuer* tokens,
                     testing_backupservice::FaultInjector* faults)
      : data_dir_(std::move(dataDir)), tokens_(tokens), faults_(faults) {}
  ~RestartableStorage() { Stop(); }

  // Serves on a free port the first time, on the same port afterwards.
  base::Status Start() {
    auto service = testing_backupservice::StorageService::Create(
        {.data_dir = data_dir_, .tokens = tokens_, .faults = faults_});
    if (!service.ok()) return service.status();
    service_ = std::move(*service);
    grpc::ServerBuilder builder;
    int selected = 0;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port_),
                             testing_tls::ServerCredentials(testing_tls::Shared()), &selected);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (server_ == nullptr || selected == 0) {
      service_.reset();
      return base::Status::Error("cannot serve the storage on port " + std::to_string(port_));
    }
    port_ = selected;
    return base::OkStatus();
  }
  // Stops serving (calls still running are cancelled) and closes the service's store.
  void Stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
    service_.reset();
  }
  base::Status Restart() {
    Stop();
    return Start();
  }

  testing_backupservice::StorageService& service() { return *service_; }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  const std::string data_dir_;
  const testing_backupservice::StorageTokenIssuer* const tokens_;
  testing_backupservice::FaultInjector* const faults_;
  int port_ = 0;
  std::unique_ptr<testing_backupservice::StorageService> service_;
  std::unique_ptr<grpc::Server> server_;
};

// Forwards every TCP connection it accepts on 127.0.0.1 to a port of 127.0.0.1; Drop cuts every
// connection open at that moment, as a broken network would.
class TcpProxy {
 public:
  explicit TcpProxy(int upstreamPort) : upstream_port_(upstreamPort) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "the proxy cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TcpProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    Drop();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps.swap(pumps_);
    }
    for (std::thread& t : pumps) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Shuts both sides of every open connection down; later connections are forwarded again.
  void Drop() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    drops_ += open_.empty() ? 0 : 1;
  }
  int drops() const {
    std::lock_guard lock(mu_);
    return drops_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{.fd = listen_fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
      if (upstream < 0 ||
          ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (upstream >= 0) ::close(upstream);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      open_.push_back(client);
      open_.push_back(upstream);
      pumps_.emplace_back([this, client, upstream] { Pump(client, upstream); });
    }
  }

  // Moves bytes both ways until either side ends, then closes both.
  void Pump(int a, int b) {
    char buf[65536];
    for (bool done = false; !done;) {
      pollfd p[2] = {{.fd = a, .events = POLLIN, .revents = 0},
                     {.fd = b, .events = POLLIN, .revents = 0}};
      if (::poll(p, 2, 50) < 0) break;
      for (int i = 0; i < 2 && !done; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        for (ssize_t off = 0; off < n && !done;) {
          const ssize_t w =
              ::send(p[1 - i].fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) done = true;
          off += w > 0 ? w : 0;
        }
      }
    }
    std::lock_guard lock(mu_);
    std::erase_if(open_, [a, b](int fd) { return fd == a || fd == b; });
    ::close(a);
    ::close(b);
  }

  const int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
  int drops_ = 0;
};

// A fake clock, started at the real time, that a thread of its own moves 100 times faster than
// real time: waits of the tasks under Context() (back-offs of seconds) pass in milliseconds.
class RunningClock {
 public:
  RunningClock() : clock_(base::SystemClock::Default().Now()) {
    mover_ = std::thread([this] {
      while (!stop_) {
        clock_.Advance(std::chrono::milliseconds(500));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~RunningClock() {
    stop_ = true;
    mover_.join();
  }
  base::Context Context() const { return base::Context::Background(clock_); }

 private:
  testing_fakeclock::FakeClock clock_;
  std::atomic<bool> stop_{false};
  std::thread mover_;
};

// Polls `done` every few milliseconds for up to `limit` of real time; true once it held.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A volume backed up to a storage service of the test's own, which the agent reaches through a
// TcpProxy and, as every storage channel of a factory with a transfer rate does, through its
// relay; the tasks run on a RunningClock.
class StorageFaultTest : public BackupVolumeTest {
 protected:
  explicit StorageFaultTest(int volumeMegabytes = 64) : BackupVolumeTest(volumeMegabytes) {}

  void SetUp() override {
    BackupVolumeTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!HaveSqliteShell()) GTEST_SKIP() << "no sqlite3 shell";
    restartable_ = std::make_unique<RestartableStorage>(dir_.Path("restartable"),
                                                        &svc_.storage_tokens(), &svc_.faults());
    ASSERT_TRUE(restartable_->Start().ok());
    active_storage_ = &restartable_->service();
    proxy_ = std::make_unique<TcpProxy>(restartable_->port());
    svc_.SetStorageAddress(proxy_->Address());
    factory_ = helpers::CreateGRPCServiceClientCreator(
        {helpers::WithAuth({}), helpers::WithCACertificates(dir_.Path("ca.pem")),
         helpers::WithTransferRater([] { return int64_t{0}; })});
    factory_->SetPrivateKey(AgentKey());
    factory_->SetAssetID(asset_id_);
    factory_->SetTenantID("tenant-1");
  }
  void TearDown() override {
    BackupVolumeTest::TearDown();
    proxy_.reset();
    restartable_.reset();
  }

  // Runs the backup on the fast clock; `during` runs on the test's thread meanwhile. A backup
  // still going after `limit` of real time is a hang: it is stopped and reported.
  base::Status RunBounded(const BackupRequest& req, const std::function<void()>& during = nullptr,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto [ctx, cancel] = base::WithCancel(clock_.Context());
    base::Status result;
    std::atomic<bool> ended{false};
    std::thread run([&, c = ctx] {
      result = Run(req, c);
      ended = true;
    });
    if (during) during();
    const bool finished = WaitFor([&] { return ended.load(); }, limit);
    if (!finished) cancel(base::Status::Error("the test stopped a backup that hung"));
    run.join();
    EXPECT_TRUE(finished) << "backup " << req.BackupID << " hung";
    return result;
  }

  // Restarts the storage on its data folder and port.
  void RestartStorage() {
    ASSERT_TRUE(restartable_->Restart().ok());
    active_storage_ = &restartable_->service();
  }

  RunningClock clock_;
  std::unique_ptr<RestartableStorage> restartable_;
  std::unique_ptr<TcpProxy> proxy_;
};

}  // namespace agent::tasks::testing

#endif  // ORVEL_PKG_AGENT_TASKS_FAULT_TESTING_H_

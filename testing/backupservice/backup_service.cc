/*
 * Runs three gRPC servers on loopback, one per Side, and keeps a record of the calls they receive.
 * Services are added first, since Start reads the lists once while it builds the servers. An
 * interceptor on each server passes a call's metadata to Record and, for a unary call, its request
 * to AttachRequest; the two meet through a serial number. mu_ guards the calls, their serials and
 * the optional JSON log, because handlers on several threads report at once. FaultInjector stands
 * apart, with its own lock and queues of delays and failures handed out by Take.
 */
#include "testing/backupservice/backup_service.h"

#include "pkg/security/authrpc/auth.grpc.pb.h"

#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/support/server_interceptor.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

namespace testing_backupservice {
namespace {

// gRPC's own headers, which say nothing about what the client chose to send.
bool TransportHeader(const std::string& key) {
  // These two share the grpc- prefix but show which compression the client uses, so they must be
  // let through before the prefix test below.
  if (key == "grpc-encoding" || key == "grpc-accept-encoding") return false;
  return key.starts_with("grpc-") || key.starts_with(":") || key == "user-agent" || key == "te" ||
         key == "content-type";
}

// Records each call's method and client metadata as it arrives, and a unary call's request.
class RecordingInterceptor final : public grpc::experimental::Interceptor {
 public:
  RecordingInterceptor(TestBackupService* owner, Side side, std::string method, bool unary)
      : owner_(owner), side_(side), method_(std::move(method)), unary_(unary) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      RecordedCall call{.method = method_, .metadata = {}, .side = side_, .request = nullptr};
      if (auto* md = methods->GetRecvInitialMetadata(); md != nullptr) {
        for (const auto& [k, v] : *md) {
          std::string key(k.data(), k.size());
          if (TransportHeader(key)) continue;
          call.metadata.emplace(std::move(key), std::string(v.data(), v.size()));
        }
      }
      // A unary call is recorded as incomplete, which holds back its log line until the request
      // arrives; other calls are logged here without one.
      serial_ = owner_->Record(std::move(call), /*complete=*/!unary_);
    }
    // One interceptor sees a call's hook points in several batches, so serial_ carries the link
    // from the metadata to the message. Zero means nothing was recorded yet.
    if (unary_ && serial_ != 0 &&
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      // Every service here is generated from a schema: the received object is the request
      // message of the method's own type.
      if (auto* msg = static_cast<google::protobuf::Message*>(methods->GetRecvMessage())) {
        owner_->AttachRequest(serial_, *msg);
      }
    }
    // The batch stays suspended until Proceed is called, so each path through this method has to
    // end here.
    methods->Proceed();
  }

 private:
  TestBackupService* const owner_;
  const Side side_;
  const std::string method_;
  const bool unary_;
  uint64_t serial_ = 0;
};

class RecordingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  RecordingFactory(TestBackupService* owner, Side side) : owner_(owner), side_(side) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned interceptor and asks for a new one per call, which is
    // why it can keep the call's serial as a plain field.
    return new RecordingInterceptor(owner_, side_, info->method(),
                                    info->type() == grpc::experimental::ServerRpcInfo::Type::UNARY);
  }

 private:
  TestBackupService* const owner_;
  const Side side_;
};

// Takes one use of the first pending entry of `method` in `table`.
template <typename Table>
auto TakeOne(Table& table, std::string_view method)
    -> std::optional<typename Table::mapped_type::value_type> {
  auto it = table.find(method);
  if (it == table.end() || it->second.empty()) return std::nullopt;
  auto& entry = it->second.front();
  // Copied before the count drops, since the erase below destroys the entry that the reference
  // points to.
  auto out = entry;
  // With a count of 2, the first use leaves 1 and the second removes the entry, so the third gets
  // the next one in line. An entry added with 0 or less is never used up and hides those queued
  // behind it until Clear. The caller holds the lock.
  if (entry.remaining > 0 && --entry.remaining == 0) it->second.erase(it->second.begin());
  return out;
}

}  // namespace

std::string_view SideName(Side side) {
  switch (side) {
    case Side::kRegistration:
      return "registration";
    case Side::kCommander:
      return "commander";
    case Side::kStorage:
      return "storage";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

void FaultInjector::Fail(std::string method, grpc::Status status, int times) {
  std::lock_guard lock(mu_);
  faults_[std::move(method)].push_back(Fault{std::move(status), times});
}

void FaultInjector::Delay(std::string method, std::chrono::milliseconds delay, int times) {
  std::lock_guard lock(mu_);
  delays_[std::move(method)].push_back(Wait{delay, times});
}

void FaultInjector::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
  delays_.clear();
}

std::optional<grpc::Status> FaultInjector::Take(std::string_view method) {
  std::optional<Wait> wait;
  {
    std::lock_guard lock(mu_);
    wait = TakeOne(delays_, method);
  }
  // Slept without the lock, so that a delayed call holds up neither other calls nor the test that
  // sets up faults.
  if (wait.has_value()) std::this_thread::sleep_for(wait->delay);
  // The fault is looked up after the delay, so a Fail or Clear made during the sleep still counts
  // for this call.
  std::lock_guard lock(mu_);
  auto fault = TakeOne(faults_, method);
  if (!fault.has_value()) return std::nullopt;
  return fault->status;
}

std::string RecordedCall::Metadata(std::string_view key) const {
  auto it = metadata.find(std::string(key));
  // A missing key and a key sent with an empty value give the same result.
  return it == metadata.end() ? std::string() : it->second;
}

TestBackupService::TestBackupService()
    : certs_(testing_tls::Shared()), empty_service_(std::make_unique<authrpc::Auth::Service>()) {}

TestBackupService::~TestBackupService() {
  // The servers go first: a call still running could write to the log after it was closed.
  Shutdown();
  if (log_ != nullptr) std::fclose(log_);
}

// The service isn't owned and must outlive the servers. The same object is registered with all
// three, so its handlers can run for several sides at once.
void TestBackupService::AddService(grpc::Service* service) { common_services_.push_back(service); }

void TestBackupService::AddService(Side side, grpc::Service* service) {
  side_services_[static_cast<int>(side)].push_back(service);
}

base::Status TestBackupService::Start() {
  // Shutdown resets the pointers, so starting again after it is allowed; the ports are then picked
  // anew.
  if (servers_[0] != nullptr) return base::Status::Error("test backup service already started");
  bool any = !common_services_.empty();
  for (const auto& list : side_services_) any = any || !list.empty();
  if (!any) return base::Status::Error("test backup service has no services");
  for (Side side : kSides) {
    const int i = static_cast<int>(side);
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, which BuildAndStart writes into ports_.
    builder.AddListeningPort("127.0.0.1:0", testing_tls::ServerCredentials(certs_), &ports_[i]);
    // The agent pings after 60 s without activity, also between calls; accept that.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000);
    // Zero turns off the strike limit, so the server doesn't drop a client for pinging more often
    // than the interval above.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    // 32 << 20 is 32 MiB; gRPC's default would refuse messages over 4 MiB.
    builder.SetMaxReceiveMessageSize(32 << 20);
    builder.SetMaxSendMessageSize(32 << 20);
    for (grpc::Service* s : common_services_) builder.RegisterService(s);
    for (grpc::Service* s : side_services_[i]) builder.RegisterService(s);
    // gRPC builds no server without a service: a listener with nothing of its own serves a
    // service whose every method answers UNIMPLEMENTED.
    if (common_services_.empty() && side_services_[i].empty())
      builder.RegisterService(empty_service_.get());
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    // The factory is bound to one side, which is how a recorded call knows the listener it came in
    // on.
    creators.push_back(std::make_unique<RecordingFactory>(this, side));
    builder.experimental().SetInterceptorCreators(std::move(creators));
    servers_[i] = builder.BuildAndStart();
    if (servers_[i] == nullptr || ports_[i] <= 0) {
      // Sides started earlier in the loop are running already and must be taken down too, so that
      // a failed Start leaves nothing behind.
      Shutdown();
      ports_ = {0, 0, 0};
      return base::Status::Error("test backup service failed to start");
    }
  }
  return base::OkStatus();
}

void TestBackupService::Shutdown() {
  // Each server is told to stop before any is waited for. The deadline of now cancels running
  // calls instead of letting them finish. mu_ must not be held here, since a handler on its way
  // out may need it in Record.
  for (auto& server : servers_) {
    if (server != nullptr) server->Shutdown(std::chrono::system_clock::now());
  }
  for (auto& server : servers_) {
    if (server != nullptr) {
      server->Wait();
      server.reset();
    }
  }
}

std::string TestBackupService::Address(Side side) const {
  return "127.0.0.1:" + std::to_string(port(side));
}

std::string TestBackupService::SecondAddress() const {
  return "ipv4:127.0.0.1:" + std::to_string(port());
}

base::Status TestBackupService::WriteCaFile(const std::string& path) const {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << certs_.ca_pem;
    // Closing flushes the buffer, so a write that fails only then still shows in the stream state
    // tested next.
    out.close();
    if (!out) return base::Status::Error("failed to write " + tmp);
  }
  // The temporary file lies beside the target, so the rename replaces it in one step and a reader
  // sees the old file or the whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Status::Error("failed to rename " + tmp + ": " + std::strerror(errno));
  }
  return base::OkStatus();
}

std::vector<RecordedCall> TestBackupService::Calls() const {
  // Returns a copy, so the caller can read it while calls keep arriving. A unary call copied
  // before its request came in keeps a null request.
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
  // serials_ runs parallel to calls_ and must be cleared with it. The counter goes on, so a
  // request arriving late for a cleared call matches no newer one.
  serials_.clear();
}

base::Status TestBackupService::SetCallLog(const std::string& path) {
  // Appends to an existing file, creates a new one for its owner only, and fails if the last part
  // of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Status::Error("failed to open call log " + path + ": " + std::strerror(errno));
  }
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    ::close(fd);
    return base::Status::Error("failed to open call log " + path);
  }
  std::lock_guard lock(mu_);
  // The former log is closed only once the new one is open, so a failed call leaves logging as it
  // was.
  if (log_ != nullptr) std::fclose(log_);
  log_ = f;
  return base::OkStatus();
}

uint64_t TestBackupService::Record(RecordedCall call, bool complete) {
  std::lock_guard lock(mu_);
  const uint64_t serial = next_serial_++;
  // Logged before the move below empties call.
  if (complete) WriteLogLine(serial, call);
  calls_.push_back(std::move(call));
  serials_.push_back(serial);
  return serial;
}

void TestBackupService::AttachRequest(uint64_t serial, const google::protobuf::Message& request) {
  // gRPC owns the received message, so the record needs its own copy, made with the same concrete
  // type and before taking the lock.
  std::shared_ptr<google::protobuf::Message> copy(request.New());
  copy->CopyFrom(request);
  std::lock_guard lock(mu_);
  // Searches from the newest call, where a request that just arrived most likely belongs. With
  // three calls i takes 2, 1, 0; with none the loop is skipped. If the call was cleared meanwhile,
  // nothing is stored or logged.
  for (size_t i = serials_.size(); i-- > 0;) {
    if (serials_[i] != serial) continue;
    calls_[i].request = std::move(copy);
    WriteLogLine(serial, calls_[i]);
    return;
  }
}

// The caller holds mu_, which keeps lines whole. A unary call's line waits for its request, so seq
// values may appear out of order.
void TestBackupService::WriteLogLine(uint64_t serial, const RecordedCall& call) {
  if (log_ == nullptr) return;
  nlohmann::json line = {{"seq", serial}, {"side", SideName(call.side)}, {"method", call.method}};
  nlohmann::json md = nlohmann::json::object();
  // Values are kept as arrays even when single: a key sent twice with a and b becomes ["a","b"].
  for (const auto& [k, v] : call.metadata) md[k].push_back(v);
  line["metadata"] = std::move(md);
  if (call.request != nullptr) {
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    if (google::protobuf::util::MessageToJsonString(*call.request, &text, options).ok()) {
      line["request"] = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    }
  }
  // Metadata may hold bytes that aren't UTF-8; replace substitutes them where the default handler
  // would throw. Without indentation the record stays on one line.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(log_, "%s\n", text.c_str());
  // Flushed per line, so another process following the file sees the call at once.
  std::fflush(log_);
}

std::shared_ptr<grpc::Channel> TestBackupService::NewChannel(
    std::string target,
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
        interceptors) const {
  if (target.empty()) target = Address();
  grpc::ChannelArguments args;
  // A fresh connection per channel, so that tests on two channels do not share one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Matches the servers' send limit, so that a large response isn't refused on the client's side.
  args.SetMaxReceiveMessageSize(32 << 20);
  // The channel connects lazily, so getting one back doesn't show that the server can be reached.
  return grpc::experimental::CreateCustomChannelWithInterceptors(
      target, testing_tls::ClientCredentials(certs_), args, std::move(interceptors));
}

}  // namespace testing_backupservice

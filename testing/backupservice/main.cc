// backupservice: the project's test backup service as a program, for the README's demo, the
// benchmarks and a person at a terminal driving a real agent.
//
//   backupservice DATA_DIR [--config FILE] [--inclusion PATH]... [--exclusion PATH]...
//                 [--schedule JSON] [--throttling JSON] [--sync-interval SECONDS] [--paused]
//                 [--task backup|telemetry|restart_agent]... [--task-json TASK_JSON]...
//                 [--tenant ID] [--registration-token TOKEN] [--not-paired N]
//
// It listens on three free ports of 127.0.0.1 with a fresh CA, writes the CA certificate to
// DATA_DIR/ca.pem and every call it receives to DATA_DIR/calls.jsonl (one JSON object a line),
// prints one "name=value" line each for "registration", "commander", "storage", "ca" and
// "calls", and serves until SIGINT or SIGTERM. SIGUSR1 queues the tasks of DATA_DIR/queue.json
// (an object with "tasks" as below) and prints "queued=N".
//
// The configuration file is a JSON object whose members are all optional:
//   {"tenant": "tenant-1", "registration_token": "...", "not_paired": 2, "paused": false,
//    "agent_version": "1.15.21", "agent_url": "...",
//    "asset_token_lifetime_seconds": 3600, "storage_token_lifetime_seconds": 3600,
//    "policy": {"schedule": {...} or "...", "inclusions": ["/home"], "exclusions": [],
//               "throttling": {...} or "..."},
//    "server_config": {"sync_interval_seconds": 60},
//    "tasks": [{"type": "RESTORE", "restore": {"backup_id": "backup-3", "inclusions": ["/"]}}]}
// Messages take the schema's field names; a schedule or throttling given as an object is
// written into the policy as its JSON text. Flags given after it add to it or replace it.
#include <google/protobuf/util/json_util.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/backupservice/fake_backup_service.h"
#include "testing/backupservice/storage_side.h"

namespace {

using testing_backupservice::FakeBackupService;
using testing_backupservice::Side;

constexpr char kUsage[] =
    "usage: backupservice DATA_DIR [--config FILE] [--inclusion PATH]... [--exclusion PATH]...\n"
    "         [--schedule JSON] [--throttling JSON] [--sync-interval SECONDS] [--paused]\n"
    "         [--task backup|telemetry|restart_agent]... [--task-json TASK_JSON]...\n"
    "         [--tenant ID] [--registration-token TOKEN] [--not-paired N]\n";

struct Options {
  std::filesystem::path data_dir;
  std::string tenant = "tenant-1";
  std::optional<std::string> registration_token;
  int not_paired = 0;
  bool paused = false;
  std::optional<std::string> agent_version;
  std::string agent_url;
  std::optional<int64_t> asset_token_lifetime;
  std::optional<int64_t> storage_token_lifetime;
  std::optional<controlrpc::BackupPolicy> policy;
  std::optional<controlrpc::ServerConfig> server_config;
  std::vector<controlrpc::Task> tasks;
};

bool Fail(const std::string& message) {
  std::cerr << "backupservice: " << message << "\n";
  return false;
}

// A message from its JSON form with the schema's field names.
bool ParseMessage(const nlohmann::json& value, google::protobuf::Message* msg,
                  const std::string& what) {
  auto status = google::protobuf::util::JsonStringToMessage(value.dump(), msg);
  if (!status.ok()) return Fail("invalid " + what + ": " + std::string(status.message()));
  return true;
}

controlrpc::BackupPolicy& Policy(Options& o) {
  if (!o.policy.has_value()) o.policy.emplace();
  return *o.policy;
}

bool ParseTaskType(const std::string& name, controlrpc::Task* task) {
  controlrpc::TaskType type;
  std::string upper;
  for (char c : name)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (!controlrpc::TaskType_Parse(upper, &type) || type == controlrpc::NOTASKTYPE) {
    return Fail("unknown task type: " + name);
  }
  if (type == controlrpc::RESTORE || type == controlrpc::CONFIG) {
    return Fail("a " + name + " task needs its parameters: give it with --task-json");
  }
  task->set_type(type);
  if (type == controlrpc::TELEMETRY) task->mutable_telemetry();
  if (type == controlrpc::RESTART_AGENT) task->mutable_restart();
  if (type == controlrpc::BACKUP) task->mutable_backup();
  return true;
}

bool ApplyConfigFile(const std::string& path, Options& o) {
  std::ifstream in(path);
  if (!in) return Fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Fail(path + " is not a JSON object");
  try {
    if (doc.contains("tenant")) o.tenant = doc["tenant"].get<std::string>();
    if (doc.contains("registration_token")) {
      o.registration_token = doc["registration_token"].get<std::string>();
    }
    if (doc.contains("not_paired")) o.not_paired = doc["not_paired"].get<int>();
    if (doc.contains("paused")) o.paused = doc["paused"].get<bool>();
    if (doc.contains("agent_version")) o.agent_version = doc["agent_version"].get<std::string>();
    if (doc.contains("agent_url")) o.agent_url = doc["agent_url"].get<std::string>();
    if (doc.contains("asset_token_lifetime_seconds")) {
      o.asset_token_lifetime = doc["asset_token_lifetime_seconds"].get<int64_t>();
    }
    if (doc.contains("storage_token_lifetime_seconds")) {
      o.storage_token_lifetime = doc["storage_token_lifetime_seconds"].get<int64_t>();
    }
    if (doc.contains("policy")) {
      nlohmann::json policy = doc["policy"];
      for (const char* text_field : {"schedule", "throttling"}) {
        if (policy.contains(text_field) && policy[text_field].is_object()) {
          policy[text_field] = policy[text_field].dump();
        }
      }
      if (!ParseMessage(policy, &Policy(o), "policy")) return false;
    }
    if (doc.contains("server_config")) {
      o.server_config.emplace();
      if (!ParseMessage(doc["server_config"], &*o.server_config, "server_config")) return false;
    }
    if (doc.contains("tasks")) {
      for (const auto& t : doc["tasks"]) {
        controlrpc::Task task;
        if (!ParseMessage(t, &task, "task")) return false;
        o.tasks.push_back(std::move(task));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(path + ": " + e.what());
  }
  return true;
}

bool ParseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0].starts_with("--")) return Fail("no data folder given");
  o.data_dir = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--paused") {
      o.paused = true;
      continue;
    }
    if (i + 1 >= args.size()) return Fail(flag + " needs a value");
    const std::string value = args[++i];
    if (flag == "--config") {
      if (!ApplyConfigFile(value, o)) return false;
    } else if (flag == "--inclusion") {
      Policy(o).add_inclusions(value);
    } else if (flag == "--exclusion") {
      Policy(o).add_exclusions(value);
    } else if (flag == "--schedule") {
      Policy(o).set_schedule(value);
    } else if (flag == "--throttling") {
      Policy(o).set_throttling(value);
    } else if (flag == "--sync-interval") {
      o.server_config.emplace();
      try {
        o.server_config->set_sync_interval_seconds(std::stoll(value));
      } catch (const std::exception&) {
        return Fail("invalid --sync-interval: " + value);
      }
    } else if (flag == "--task") {
      controlrpc::Task task;
      if (!ParseTaskType(value, &task)) return false;
      o.tasks.push_back(std::move(task));
    } else if (flag == "--task-json") {
      auto doc = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
      controlrpc::Task task;
      if (doc.is_discarded()) return Fail("invalid --task-json: not JSON");
      if (!ParseMessage(doc, &task, "task")) return false;
      o.tasks.push_back(std::move(task));
    } else if (flag == "--tenant") {
      o.tenant = value;
    } else if (flag == "--registration-token") {
      o.registration_token = value;
    } else if (flag == "--not-paired") {
      try {
        o.not_paired = std::stoi(value);
      } catch (const std::exception&) {
        return Fail("invalid --not-paired: " + value);
      }
    } else {
      return Fail("unknown flag " + flag);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by sigwait below; block them before gRPC starts its threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::cerr << kUsage;
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(o.data_dir, ec);
  if (ec) {
    Fail("cannot create " + o.data_dir.string() + ": " + ec.message());
    return 1;
  }
  o.data_dir = std::filesystem::absolute(o.data_dir);

  FakeBackupService service;
  service.SetTenant(o.tenant);
  service.RequireRegistrationToken(o.registration_token);
  service.SetNotPairedReplies(o.not_paired);
  service.SetPaused(o.paused);
  if (o.agent_version.has_value()) service.SetAgentVersion(*o.agent_version, o.agent_url);
  if (o.asset_token_lifetime.has_value()) {
    service.SetAssetTokenLifetime(std::chrono::seconds(*o.asset_token_lifetime));
  }
  if (o.storage_token_lifetime.has_value()) {
    service.SetStorageTokenLifetime(std::chrono::seconds(*o.storage_token_lifetime));
  }
  service.SetPolicy(o.policy);
  service.SetServerConfig(o.server_config);
  for (auto& task : o.tasks) service.QueueTask(std::move(task));

  const std::string ca_path = (o.data_dir / "ca.pem").string();
  const std::string calls_path = (o.data_dir / "calls.jsonl").string();
  if (auto s = service.server().WriteCaFile(ca_path); !s.ok()) {
    Fail(s.message());
    return 1;
  }
  if (auto s = service.server().SetCallLog(calls_path); !s.ok()) {
    Fail(s.message());
    return 1;
  }
  auto storage = testing_backupservice::MakeStorageSide(service, o.data_dir);
  if (auto s = service.Start(); !s.ok()) {
    Fail(s.message());
    return 1;
  }

  std::printf("registration=%s\ncommander=%s\nstorage=%s\nca=%s\ncalls=%s\n",
              service.Address(Side::kRegistration).c_str(),
              service.Address(Side::kCommander).c_str(), service.Address(Side::kStorage).c_str(),
              ca_path.c_str(), calls_path.c_str());
  std::fflush(stdout);

  // SIGUSR1 queues the tasks of DATA_DIR/queue.json ({"tasks": [...]}, as in --config).
  const std::string queue_path = (o.data_dir / "queue.json").string();
  for (;;) {
    int sig = 0;
    if (sigwait(&stop, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    Options queued;
    if (!ApplyConfigFile(queue_path, queued)) continue;
    for (auto& task : queued.tasks) service.QueueTask(std::move(task));
    std::printf("queued=%zu\n", queued.tasks.size());
    std::fflush(stdout);
  }
  service.Shutdown();
  return 0;
}

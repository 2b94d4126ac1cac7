// The backupservice program: started as a person would start it, driven over TLS with the CA it
// printed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/controldb/jsonfields/schedule/schedule.h"
#include "pkg/controlrpc/control.grpc.pb.h"
#include "pkg/controlrpc/hashes.h"
#include "pkg/registerrpc/register.grpc.pb.h"
#include "pkg/security/auth/jws.h"
#include "pkg/security/authrpc/auth.grpc.pb.h"
#include "pkg/security/rsa.h"
#include "testing/util/temp_dir.h"

// POSIX leaves this declaration to the program that uses it. It is handed to posix_spawn so that
// the child gets the test's own environment.
extern char** environ;

namespace {

// The program, running with its standard output on a pipe.
class Program {
 public:
  // If the pipe cannot be made, out_ stays null. If the spawn fails, the pipe has no writer left.
  // In both cases ReadAddresses returns an empty map, so a failed start shows up in the callers'
  // checks.
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), ORVEL_BACKUPSERVICE);
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order added: the pipe's write end becomes standard
    // output, then the read end is closed. Standard error is left alone and goes where the test's
    // own goes.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // These pointers lead into the strings of `args`, so `args` must not change between here and
    // the spawn. The list needs the closing null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With the parent's copy of the write end closed, reading meets end of file once the program
    // exits. Otherwise ReadAddresses would block for a program that quits without printing
    // "calls=".
    out_ = ::fdopen(fds[0], "r");
  }
  // Stop and Wait set pid_ to -1 once they have collected the program, so a number the system may
  // have reused is not signalled here. Waiting after the kill keeps a zombie from being left
  // behind.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ != nullptr) std::fclose(out_);
  }

  // The "name=value" lines printed before serving (until "calls=").
  std::map<std::string, std::string> ReadAddresses() {
    std::map<std::string, std::string> out;
    char line[4096];
    while (out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      // The first '=' splits the line, so a value may hold more of them: "a=b=c" gives "a" and
      // "b=c". Lines without one are skipped.
      const auto eq = text.find('=');
      if (eq == std::string::npos) continue;
      out[text.substr(0, eq)] = text.substr(eq + 1);
      // Reading on would block, since a serving program keeps its standard output open without
      // having to print more.
      if (text.starts_with("calls=")) break;
    }
    return out;
  }

  // Sends `sig` and returns the exit status.
  int Stop(int sig) {
    ::kill(pid_, sig);
    return Wait();
  }
  int Wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    // Death by a signal is reported as a shell does, so SIGKILL (9) gives 137 and cannot be taken
    // for a plain exit status of 0 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

// The given CA is the sole root, so calls succeed only if the server's certificate chains to it.
// The channel connects lazily: a bad address shows at the first call, not here.
std::shared_ptr<grpc::Channel> Channel(const std::string& address, const std::string& ca_path) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = testing_util::TempDir::ReadFile(ca_path);
  return grpc::CreateChannel(address, grpc::SslCredentials(tls));
}

// A ClientContext serves one call and cannot be copied, hence a fresh one on the heap per call.
// The deadline makes a hung service fail the test after 10 seconds. Without a token, no "id"
// metadata is sent.
std::unique_ptr<grpc::ClientContext> Context(const std::string& token = "") {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (!token.empty()) ctx->AddMetadata("id", token);
  return ctx;
}

// An agent's first steps against the program: enrolment, an asset token for the commander, and
// one sync.
struct Synced {
  std::string asset_id;
  std::string token;
  // Kept so that the tests can go on to NextTask over the channel that Sync used.
  std::unique_ptr<controlrpc::Control::Stub> control;
  controlrpc::SyncReply reply;
};

// Returns void because the ASSERT macros leave the function by a bare return. Callers wrap it in
// ASSERT_NO_FATAL_FAILURE, or they would carry on with a half-filled `out`.
void EnrolAndSync(std::map<std::string, std::string>& printed, Synced& out) {
  const auto key = *security::GenerateRsaPrivateKey();
  registerrpc::RegisterRequest enrol;
  enrol.set_public_key(security::EncodeRsaPublicKey(key.PublicKey()));
  enrol.set_asset_name("host-1");
  registerrpc::RegisterReply enrolled;
  auto s = registerrpc::Asset::NewStub(Channel(printed["registration"], printed["ca"]))
               ->Register(Context().get(), enrol, &enrolled);
  ASSERT_TRUE(s.ok()) << s.error_message();
  out.asset_id = enrolled.asset_id();

  const std::string commander = printed["commander"];
  const int64_t now = base::Time::Now().Unix();
  // The asset vouches for itself: issuer and subject are the id it was just given, and the
  // signature is made with the private half of the key it registered. The claims hold for 600
  // seconds from now.
  nlohmann::json claims = {{"iss", enrolled.asset_id()},
                           {"sub", enrolled.asset_id()},
                           {"aud", commander},
                           {"iat", now},
                           {"exp", now + 600},
                           {"asset_id", enrolled.asset_id()},
                           {"tenant_id", ""}};
  authrpc::AuthorizeRequest auth_req;
  auth_req.set_identity(*security::auth::SignPs256(key, claims));
  authrpc::AuthorizeReply auth_reply;
  s = authrpc::Auth::NewStub(Channel(commander, printed["ca"]))
          ->Authorize(Context().get(), auth_req, &auth_reply);
  ASSERT_TRUE(s.ok()) << s.error_message();
  out.token = auth_reply.asset_token();
  controlrpc::SyncRequest sync;
  // The hash of having no policy, as a newly enrolled agent would send. The tests then read a
  // whole policy from the reply.
  sync.set_backup_policy_hash(*controlrpc::BackupPolicyHash(std::nullopt));
  out.control = controlrpc::Control::NewStub(Channel(commander, printed["ca"]));
  s = out.control->Sync(Context(out.token).get(), sync, &out.reply);
  ASSERT_TRUE(s.ok()) << s.error_message();
}

// The words of the README's command that starts the program: its indented line naming the
// program, with the lines it continues onto, split as the shell would (blanks, single quotes).
std::vector<std::string> ReadmeCommand() {
  std::ifstream in(ORVEL_README);
  std::string text, line;
  bool found = false;
  while (std::getline(in, line)) {
    if (!found && !(line.starts_with("    ") &&
                    line.find("testing/backupservice/backupservice ") != std::string::npos)) {
      continue;
    }
    found = true;
    const bool more = !line.empty() && line.back() == '\\';
    // The backslash is dropped and the next line joined directly, so the blanks that indent that
    // line are what separate the words.
    text += more ? line.substr(0, line.size() - 1) : line;
    if (!more) break;
  }
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : text) {
    if (quoted) {
      if (c == '\'') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '\'') {
      // in_word is tracked apart from the word's text so that '' still yields an empty word.
      // Quotes may also sit inside a word: a'b c'd becomes "ab cd".
      quoted = in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // The last word has no blank after it to push it.
  if (in_word) words.push_back(word);
  return words;
}

TEST(BackupServiceProgramTest, ServesWhatItWasGivenOverTheTlsItPrinted) {
  testing_util::TempDir dir;
  const std::string config = dir.WriteFile("config.json", R"({
    "policy": {"schedule": {"days": {}}, "exclusions": ["/tmp"]},
    "server_config": {"sync_interval_seconds": 60},
    "tasks": [{"type": "RESTORE", "restore": {"backup_id": "backup-3"}}]})");
  Program program(
      {dir.Path("data"), "--config", config, "--inclusion", "/home", "--task", "backup"});
  auto printed = program.ReadAddresses();
  for (const char* name : {"registration", "commander", "storage", "ca", "calls"}) {
    ASSERT_EQ(printed.count(name), 1u) << name;
  }
  EXPECT_TRUE(printed["registration"].starts_with("127.0.0.1:"));
  EXPECT_NE(printed["registration"], printed["commander"]);
  EXPECT_NE(printed["commander"], printed["storage"]);

  // The commander hands out the policy and the task given on the command line.
  Synced session;
  ASSERT_NO_FATAL_FAILURE(EnrolAndSync(printed, session));
  const controlrpc::SyncReply& synced = session.reply;
  ASSERT_EQ(synced.backup_policy().inclusions_size(), 1);
  EXPECT_EQ(synced.backup_policy().inclusions(0), "/home");
  // The schedule comes back as compact JSON text, without the blank the config file has after
  // "days":.
  EXPECT_EQ(synced.backup_policy().schedule(), R"({"days":{}})");
  ASSERT_EQ(synced.backup_policy().exclusions_size(), 1);
  EXPECT_EQ(synced.server_config().sync_interval_seconds(), 60);
  EXPECT_TRUE(synced.has_task());
  controlrpc::NextTaskReply next;
  ASSERT_TRUE(session.control->NextTask(Context(session.token).get(), {}, &next).ok());
  // The config file's task is expected ahead of the one from --task.
  EXPECT_EQ(next.task().type(), controlrpc::RESTORE);
  EXPECT_EQ(next.task().restore().backup_id(), "backup-3");
  // The config names no storage for the restore, so the service has to fill in its own storage
  // address.
  EXPECT_EQ(next.task().restore().storage_deployment(), printed["storage"]);

  // Stopping first means the call log is complete when read below. An unhandled SIGTERM would give
  // 143 instead of 0.
  EXPECT_EQ(program.Stop(SIGTERM), 0);

  // Every call, in order, as JSON lines.
  std::ifstream calls(printed["calls"]);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(calls, line);) lines.push_back(nlohmann::json::parse(line));
  // Register, Authorize, Sync and NextTask, in that order.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["method"], "/registerrpc.Asset/Register");
  EXPECT_EQ(lines[0]["request"]["asset_name"], "host-1");
  EXPECT_FALSE(lines[0]["metadata"].contains("id"));
  EXPECT_EQ(lines[2]["method"], "/controlrpc.Control/Sync");
  EXPECT_EQ(lines[2]["side"], "commander");
  EXPECT_EQ(lines[2]["metadata"]["id"][0], session.token);
}

// The README's example command, as written (its data folder aside), starts a service whose policy
// an agent accepts: the schedule reads and has a next backup, and the backup task is waiting.
TEST(BackupServiceProgramTest, ReadmeExampleGivesAnAgentAPolicyItCanUse) {
  std::vector<std::string> args = ReadmeCommand();
  ASSERT_GE(args.size(), 2u) << "no backupservice command in " << ORVEL_README;
  EXPECT_EQ(args[0], "build/release/testing/backupservice/backupservice")
      << "the README names a program that the scripts do not build";
  testing_util::TempDir dir;
  args.erase(args.begin());
  // With the program's name erased, the first word is the data folder. It is replaced so that the
  // test writes in its own temporary folder.
  args[0] = dir.Path("svc");
  Program program(args);
  auto printed = program.ReadAddresses();
  ASSERT_EQ(printed.count("calls"), 1u) << "the service did not start";

  Synced session;
  ASSERT_NO_FATAL_FAILURE(EnrolAndSync(printed, session));
  const controlrpc::BackupPolicy& policy = session.reply.backup_policy();
  EXPECT_GT(policy.inclusions_size(), 0);
  auto schedule = controldb::jsonfields::schedule::FromString(policy.schedule());
  ASSERT_TRUE(schedule.ok()) << policy.schedule() << ": " << schedule.status().message();
  const base::Time now = base::Time::Now();
  auto due = schedule->GetNext(now, session.asset_id);
  ASSERT_TRUE(due.ok()) << due.status().message();
  EXPECT_LT(due->Sub(now), std::chrono::hours(24 * 7));
  EXPECT_TRUE(session.reply.has_task());
  controlrpc::NextTaskReply next;
  ASSERT_TRUE(session.control->NextTask(Context(session.token).get(), {}, &next).ok());
  EXPECT_EQ(next.task().type(), controlrpc::BACKUP);
  // The other test stops the program with SIGTERM, so between them both signals are seen to end it
  // cleanly.
  EXPECT_EQ(program.Stop(SIGINT), 0);
}

TEST(BackupServiceProgramTest, RefusesBadCommandLines) {
  testing_util::TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {dir.Path("data"), "--task", "restore"},
      {dir.Path("data"), "--task-json", "{not json"},
      {dir.Path("data"), "--config", dir.Path("missing.json")},
      {dir.Path("data"), "--frobnicate", "1"},
  };
  for (const auto& args : cases) {
    Program program(args);
    // Returns at end of file, once the program has quit without printing an address. Wait then
    // collects the exit status, 2 for bad usage.
    EXPECT_TRUE(program.ReadAddresses().empty());
    EXPECT_EQ(program.Wait(), 2) << (args.size() > 1 ? args[1] : "no arguments");
  }
}

}  // namespace

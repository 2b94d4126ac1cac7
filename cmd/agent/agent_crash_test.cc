// Crash test of the whole agent program (root only): the agent, enrolled with the test backup
// service program on loopback TLS, backs up a loop-mounted volume when the service asks it to, is
// killed with SIGKILL at a pseudo-random moment of that backup, and is started again. On its own
// it must finish the backup, and the service's image must then equal the volume, data and
// metadata, with the volume's tracking index sound.
//
// Both programs run in a private mount namespace with a private /dev whose by-UUID folder holds
// the test volume alone, so the agent sees no other volume of the machine.
//
// The moments come from a seed printed at the start; ORVEL_CRASH_SEED repeats a run and
// ORVEL_CRASH_POINTS sets how many kills it makes (3 by default), for a longer run by hand:
//   ORVEL_CRASH_POINTS=20 ctest -R AgentCrashTest --output-on-failure
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/tree/index.h"
#include "testing/backupservice/image_store.h"
#include "testing/sandbox/sandbox.h"
#include "testing/util/captured_log.h"
#include "testing/util/crash_plan.h"
#include "testing/util/temp_dir.h"
#include "testing/volumes/volumes.h"

namespace {

using testing_sandbox::PrintedValue;
using testing_sandbox::Process;
using testing_sandbox::Sandbox;
namespace bs = testing_backupservice;
namespace tv = testing_volumes;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kAgent[] = ORVEL_AGENT_PATH;
constexpr char kService[] = ORVEL_BACKUPSERVICE_PATH;
// Where the volume is mounted inside the namespace.
constexpr char kVolume[] = "/tmp/vol";

constexpr char kApproved[] = "msg=\"Received C&C approval for backup, starting it\"";
constexpr char kCompleted[] = "msg=\"Backup completed, updating agent config\"";
constexpr char kRestoreStarted[] = "msg=\"Starting a restore\"";
constexpr char kRestored[] = "msg=\"Restore completed\"";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The backup ID of the last approval in an agent's log, or "".
std::string LastApprovedBackup(const std::string& log) {
  const size_t line = log.rfind(kApproved);
  if (line == std::string::npos) return "";
  const size_t at = log.find("backupId=", line);
  if (at == std::string::npos) return "";
  const size_t start = at + std::string("backupId=").size();
  return log.substr(start, log.find_first_of(" \n", start) - start);
}

// A backup the agent finished, with the source as it was then.
struct Finished {
  std::string backup;
  std::string point;
  std::vector<bs::ManifestEntry> source;
};

class AgentCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = tv::MissingFacility("ext4");
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (std::system("sqlite3 -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
    // The namespace comes first: the volume mounted on the machine later does not reach it, so
    // inside it the volume has one mount, the one made there.
    auto s = Sandbox::Create();
    ASSERT_TRUE(s.ok()) << s.status().message();
    sandbox_ = std::move(*s);
    auto vol = tv::TestVolume::Create(dir_.Path("vol"), "ext4", 64);
    ASSERT_TRUE(vol.ok()) << vol.status().message();
    vol_ = std::move(*vol);
    testing_util::CapturedLog quiet;  // every mount of the machine
    auto found = filesystem::GetVolumes(vol_->host());
    ASSERT_TRUE(found.ok() && found->size() == 1u);
    guid_ = (*found)[0].GUID;
    ASSERT_NO_FATAL_FAILURE(PrivateDevices());
  }
  void TearDown() override {
    for (auto* p : {agent_.get(), service_.get()}) {
      if (p != nullptr) {
        p->Signal(SIGKILL);
        (void)p->Wait();
      }
    }
    agent_.reset();
    service_.reset();
    sandbox_.reset();  // before the volume, which it holds mounted
    vol_.reset();
  }

  void Sh(const std::string& script) {
    auto e = sandbox_->Run({"sh", "-ec", script});
    ASSERT_TRUE(e.ok()) << e.status().message();
    ASSERT_EQ(e->code, 0) << script << "\n" << e->out << e->err;
  }

  // A tmpfs over /dev with the machine's devices, but for the volume's loop device, which gets
  // a node of its own and the by-UUID link udev would make; the volume mounted at kVolume.
  void PrivateDevices() {
    struct stat st;
    ASSERT_EQ(::stat(vol_->device().c_str(), &st), 0);
    const std::string name = std::filesystem::path(vol_->device()).filename();
    std::string uuid;
    for (const auto& e : std::filesystem::directory_iterator(vol_->host().byUUID)) {
      uuid = e.path().filename();
    }
    ASSERT_FALSE(uuid.empty());
    std::ostringstream script;
    script << "mkdir -p /tmp/hostdev " << kVolume << "\n"
           << "mount --bind /dev /tmp/hostdev\n"
           << "mount -t tmpfs -o mode=755 tmpfs /dev\n"
           << "for e in /tmp/hostdev/*; do\n"
           << "  [ \"${e##*/}\" = " << name << " ] || ln -s \"$e\" \"/dev/${e##*/}\"\n"
           << "done\n"
           << "mknod /dev/" << name << " b " << major(st.st_rdev) << " " << minor(st.st_rdev)
           << "\n"
           << "mkdir -p /dev/disk/by-uuid\n"
           << "ln -s ../../" << name << " /dev/disk/by-uuid/" << uuid << "\n"
           << "mount -o noatime /dev/" << name << " " << kVolume << "\n";
    ASSERT_NO_FATAL_FAILURE(Sh(script.str()));
  }

  void StartService() {
    auto started = testing_sandbox::StartBackupService(
        *sandbox_,
        {kService, "/tmp/svc", "--tenant", "tenant-crash", "--inclusion", kVolume, "--schedule",
         R"({"type":"interval","interval":"24h"})", "--sync-interval", "1"});
    ASSERT_TRUE(started.ok()) << started.status().message();
    service_ = std::move(started->process);
    registration_ = started->registration;
  }
  void StartAgent() {
    auto p = sandbox_->Start({kAgent, "terminal", "-reg-service", registration_});
    ASSERT_TRUE(p.ok()) << p.status().message();
    agent_ = std::move(*p);
  }
  // Kills the agent and returns what it logged.
  std::string KillAgent() {
    agent_->Signal(SIGKILL);
    auto e = agent_->Wait();
    agent_.reset();
    return e.ok() ? e->out : e.status().message();
  }
  // Asks the service for a backup task, which the agent takes at its next sync.
  void QueueBackup() { QueueTask(R"({"type": "BACKUP", "backup": {}})"); }
  // Queues `task` (its JSON form) at the service.
  void QueueTask(const std::string& task) {
    ASSERT_TRUE(sandbox_->WriteFile("/tmp/svc/queue.json", R"({"tasks": [)" + task + "]}").ok());
    const size_t queued = Occurrences(service_->Out(), "queued=");
    service_->Signal(SIGUSR1);
    ASSERT_TRUE(
        testing_sandbox::WaitFor([&] { return Occurrences(service_->Out(), "queued=") > queued; }));
  }
  bool AgentLogs(const std::string& text, size_t times, base::Duration timeout) {
    return testing_sandbox::WaitFor([&] { return Occurrences(agent_->Out(), text) >= times; },
                                    timeout);
  }

  void ExpectSoundIndex(const std::string& when) {
    const std::string path = tree::GetTrackingIndexPath(vol_->mountpoint());
    EXPECT_EQ(tv::IntegrityCheck(path), "ok") << "integrity check of " << path << " " << when;
  }

  // Fills the volume, starts both programs and lets the agent take its first backup, which is due
  // at once, uncut.
  void StartAndBackUp() {
    ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
    ASSERT_TRUE(tv::WriteFile(vol_->Path("docs/large.bin"), tv::Bytes(16 * 1048576, 5)).ok());
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    ASSERT_TRUE(AgentLogs(kApproved, 1, std::chrono::seconds(30))) << agent_->Out();
    ASSERT_TRUE(AgentLogs(kCompleted, 1, std::chrono::seconds(60))) << agent_->Out();
    ASSERT_NO_FATAL_FAILURE(Record(LastApprovedBackup(agent_->Out()), "uncut first backup"));
    ExpectSoundIndex("after the first backup");
  }

  // Changes the source, differently for each `round`: a few MiB, so that sending takes a while.
  void Mutate(std::mt19937& rng, int round) {
    const std::string big = vol_->Path("docs/large.bin");
    ASSERT_TRUE(tv::PatchFile(big, rng() % 3000000, tv::Bytes(70000, rng())).ok());
    ASSERT_TRUE(tv::WriteFile(vol_->Path("docs/round-" + std::to_string(round)),
                              tv::Bytes(4 * 1048576 + rng() % 1048576, rng()))
                    .ok());
    if (round > 0) ::unlink(vol_->Path("docs/round-" + std::to_string(round - 1)).c_str());
    ASSERT_TRUE(
        tv::WriteFile(vol_->Path("docs/readme.txt"), "round " + std::to_string(round)).ok());
  }

  // What the agent's configuration database holds about its backups: the pending backup ID and
  // the last backup time in seconds (negative for the zero time that a backup task sets).
  struct Kept {
    std::string pending;
    int64_t last_time = 0;
    std::string agent;
  };
  Kept ReadConfig() {
    auto e = sandbox_->Run({"sqlite3", "-readonly", "/opt/orvel-backup-agent/data/config.sqlite",
                            "SELECT key || '=' || value FROM config WHERE key IN "
                            "('last_backup_id', 'last_backup_time', 'agent_id')"});
    EXPECT_TRUE(e.ok() && e->code == 0) << (e.ok() ? e->err : e.status().message());
    Kept k;
    if (!e.ok()) return k;
    k.pending = PrintedValue(e->out, "last_backup_id");
    k.agent = PrintedValue(e->out, "agent_id");
    const std::string t = PrintedValue(e->out, "last_backup_time");
    if (!t.empty()) k.last_time = std::stoll(t);
    return k;
  }

  // Records the backup the agent just finished, with the source as it is now.
  void Record(const std::string& backup, const std::string& point) {
    auto source = tv::ManifestOf(vol_->mountpoint());
    ASSERT_TRUE(source.ok()) << source.status().message();
    finished_.push_back({backup, point, std::move(*source)});
  }

  // Stops both programs and compares each finished backup's image with its source. Images but
  // the first are incremental: folder times are left out (a folder whose content alone changed
  // is not described again).
  void ExpectExactImages() {
    agent_->Signal(SIGTERM);
    (void)agent_->Wait();
    agent_.reset();
    service_->Signal(SIGTERM);
    auto e = service_->Wait();
    service_.reset();
    ASSERT_TRUE(e.ok() && e->code == 0) << (e.ok() ? e->err : e.status().message());
    // A copy outside: SQLite resolves the link that leads into the namespace.
    const std::string copy = dir_.Path("storage");
    std::error_code ec;
    std::filesystem::copy(sandbox_->Outside("/tmp/svc/storage"), copy,
                          std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    auto store = bs::ImageStore::Open(copy);
    ASSERT_TRUE(store.ok()) << store.status().message();
    for (size_t i = 0; i < finished_.size(); ++i) {
      Finished& f = finished_[i];
      SCOPED_TRACE(f.point + ", backup " + f.backup);
      auto image = (*store)->ExportManifest(f.backup, guid_);
      ASSERT_TRUE(image.ok()) << image.status().message();
      tv::SortByPath(*image);
      if (i > 0) {
        for (auto* m : {&*image, &f.source}) {
          for (bs::ManifestEntry& entry : *m) {
            if (entry.type == datatransport::DIRECTORY) entry.mtime = entry.atime = 0;
          }
        }
      }
      EXPECT_TRUE(*image == f.source) << "image differs from the source:\n"
                                      << tv::ManifestDifference(*image, f.source);
    }
  }

  testing_util::TempDir dir_;
  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<tv::TestVolume> vol_;
  std::string guid_;
  std::unique_ptr<Process> service_, agent_;
  std::string registration_;
  std::vector<Finished> finished_;
};

TEST_F(AgentCrashTest, KilledAgentFinishesItsBackupOnRestart) {
  const testing_util::CrashPlan plan =
      testing_util::CrashPlanFromEnvironment("agent crash test", 3);
  const uint64_t points = plan.points;
  const uint64_t seed = plan.seed;
  std::mt19937 rng(static_cast<uint32_t>(seed));

  ASSERT_NO_FATAL_FAILURE(StartAndBackUp());

  // An uncut incremental backup, as each round makes, sets the span the kill points are drawn
  // from.
  ASSERT_NO_FATAL_FAILURE(Mutate(rng, 0));
  ASSERT_NO_FATAL_FAILURE(QueueBackup());
  ASSERT_TRUE(AgentLogs(kApproved, 2, std::chrono::seconds(30))) << agent_->Out();
  const auto started = Clock::now();
  ASSERT_TRUE(AgentLogs(kCompleted, 2, std::chrono::seconds(60))) << agent_->Out();
  const auto span = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  std::printf("agent crash test: an uncut incremental backup takes %lld ms\n",
              static_cast<long long>(span.count()));
  ASSERT_NO_FATAL_FAILURE(Record(LastApprovedBackup(agent_->Out()), "uncut incremental backup"));

  for (uint64_t i = 1; i <= points && !HasFailure(); ++i) {
    const int round = static_cast<int>(i);
    ASSERT_NO_FATAL_FAILURE(Mutate(rng, round));
    const auto at = milliseconds(rng() % (span.count() * 11 / 10 + 1));
    const std::string point = "kill point " + std::to_string(i) + " at " +
                              std::to_string(at.count()) +
                              " ms of a backup (ORVEL_CRASH_SEED=" + std::to_string(seed) + ")";
    SCOPED_TRACE(point);
    const size_t approvals = Occurrences(agent_->Out(), kApproved);
    const size_t completions = Occurrences(agent_->Out(), kCompleted);
    ASSERT_NO_FATAL_FAILURE(QueueBackup());
    ASSERT_TRUE(AgentLogs(kApproved, approvals + 1, std::chrono::seconds(30))) << agent_->Out();
    std::this_thread::sleep_for(at);
    std::string killed = KillAgent();
    std::string backup = LastApprovedBackup(killed);  // the one the killed agent was taking
    bool completed = Occurrences(killed, kCompleted) > completions;
    std::vector<std::string> done;  // the backups taken in this round
    for (int restarts = 1;; ++restarts) {
      ExpectSoundIndex("as the killed agent left it");
      const Kept kept = ReadConfig();
      std::printf("agent crash test: %s: %s; pending backup \"%s\"%s\n", point.c_str(),
                  completed ? "had completed" : "killed", kept.pending.c_str(),
                  kept.last_time < 0 ? ", a backup due" : "");
      std::fflush(stdout);
      ASSERT_NO_FATAL_FAILURE(StartAgent());
      if (kept.pending.empty() && kept.last_time >= 0) {
        ASSERT_TRUE(completed) << "nothing pending, yet backup " << backup << " never completed:\n"
                               << killed;
        done.push_back(backup);
        break;
      }
      // A backup is pending or due (the kill came before the approval or the end were stored):
      // the restarted agent resumes it, or takes a new one when the commander has none to resume.
      // Now and then it is killed again while at it.
      const bool again = restarts == 1 && rng() % 3 == 0;
      ASSERT_TRUE(AgentLogs(again ? kApproved : kCompleted, 1, std::chrono::seconds(60)))
          << "the restarted agent did not " << (again ? "resume" : "finish") << " backup " << backup
          << ":\n"
          << agent_->Out();
      const std::string resumed = LastApprovedBackup(agent_->Out());
      if (resumed != backup) {
        std::printf("agent crash test: %s: backup %s was done; the restarted agent took %s\n",
                    point.c_str(), backup.c_str(), resumed.c_str());
        EXPECT_TRUE(completed || kept.pending == backup)
            << "backup " << backup << " was left unfinished for " << resumed;
        done.push_back(backup);
      }
      if (!again) {
        done.push_back(resumed);
        break;
      }
      const auto more = milliseconds(rng() % (span.count() * 11 / 10 + 1));
      std::printf("agent crash test: %s: killed again %lld ms into the resumed backup\n",
                  point.c_str(), static_cast<long long>(more.count()));
      std::this_thread::sleep_for(more);
      killed = KillAgent();
      backup = resumed;
      completed = Occurrences(killed, kCompleted) > 0;
    }
    for (const std::string& b : done) ASSERT_NO_FATAL_FAILURE(Record(b, point));
    ExpectSoundIndex("after the backup");
  }
  ASSERT_NO_FATAL_FAILURE(ExpectExactImages());
}

}  // namespace

namespace {

// Calls `fn` with the request of each call of `method` the service recorded in `calls` (its
// calls.jsonl), in order.
template <typename Fn>
void ForEachCall(const std::string& calls, const std::string& method, Fn fn) {
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    auto call = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!call.is_object() || call.value("method", "") != method) continue;
    const auto& req = call["request"];
    if (req.is_object()) fn(req);
  }
}

// The outcome the agent reported for a restore: the status of its last FinalizeRestore call
// ("" when there was none) and its error count.
std::pair<std::string, int64_t> RestoreOutcome(const std::string& calls, const std::string& id) {
  std::pair<std::string, int64_t> outcome{"", 0};
  ForEachCall(calls, "/controlrpc.Control/FinalizeRestore", [&](const nlohmann::json& req) {
    if (req.value("restore_id", "") != id) return;
    outcome.first = req.value("status", "IN_PROGRESS");
    const auto errors = req.value("error_count", nlohmann::json(0));
    outcome.second =
        errors.is_string() ? std::stoll(errors.get<std::string>()) : errors.get<int64_t>();
  });
  return outcome;
}

// Whether the service was told that task `id` is done (a FinalizeTask call for it): until then it
// hands the task out again.
bool TaskFinalized(const std::string& calls, const std::string& id) {
  bool finalized = false;
  ForEachCall(calls, "/controlrpc.Control/FinalizeTask", [&](const nlohmann::json& req) {
    finalized = finalized || req.value("task_id", "") == id;
  });
  return finalized;
}

// Kills the agent at seeded moments of a restore the service asked for; restarted, it picks the
// restore up again (the service hands out a restore until it is finalized) and resumes it from the
// point it stored. The restored folder must equal the source (but for change times, which no
// restore can set, and times finer than a microsecond).
TEST_F(AgentCrashTest, KilledAgentFinishesItsRestoreOnRestart) {
  const testing_util::CrashPlan plan =
      testing_util::CrashPlanFromEnvironment("agent crash test", 3);
  const uint64_t points = plan.points;
  const uint64_t seed = plan.seed;
  std::mt19937 rng(static_cast<uint32_t>(seed));

  ASSERT_NO_FATAL_FAILURE(StartAndBackUp());
  const std::string backup = finished_[0].backup;
  const std::string agent = ReadConfig().agent;
  ASSERT_FALSE(agent.empty());
  auto want = tv::ManifestOf(vol_->mountpoint(), {".orvel", "lost+found", "restored"});
  ASSERT_TRUE(want.ok()) << want.status().message();
  tv::RoundAsRestored(*want);

  milliseconds span{0};
  for (uint64_t i = 0; i <= points && !HasFailure(); ++i) {
    // The first restore runs uncut and sets the span the kill points are drawn from.
    const auto at = milliseconds(i == 0 ? 0 : rng() % (span.count() * 11 / 10 + 1));
    const std::string point =
        i == 0 ? std::string("uncut restore")
               : "kill point " + std::to_string(i) + " at " + std::to_string(at.count()) +
                     " ms of a restore (ORVEL_CRASH_SEED=" + std::to_string(seed) + ")";
    SCOPED_TRACE(point);
    const std::string id = "restore-" + std::to_string(i);
    const std::string into = std::string(kVolume) + "/restored/" + std::to_string(i);
    std::filesystem::create_directories(vol_->Path("restored/" + std::to_string(i)));
    const size_t started = Occurrences(agent_->Out(), kRestoreStarted);
    const size_t restored = Occurrences(agent_->Out(), kRestored);
    nlohmann::json task = {{"task_id", id},
                           {"type", "RESTORE"},
                           {"restore",
                            {{"backup_id", backup},
                             {"backup_asset_id", agent},
                             {"inclusions", {kVolume}},
                             {"restore_location", into}}}};
    ASSERT_NO_FATAL_FAILURE(QueueTask(task.dump()));
    ASSERT_TRUE(AgentLogs(kRestoreStarted, started + 1, std::chrono::seconds(30))) << agent_->Out();
    const auto start = Clock::now();
    if (i == 0) {
      ASSERT_TRUE(AgentLogs(kRestored, restored + 1, std::chrono::seconds(60))) << agent_->Out();
      span = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      std::printf("agent crash test: an uncut restore takes %lld ms\n",
                  static_cast<long long>(span.count()));
    } else {
      std::this_thread::sleep_for(at);
      const std::string killed = KillAgent();
      const bool completed = Occurrences(killed, kRestored) > restored;
      const bool finalized =
          RestoreOutcome(sandbox_->ReadFile("/tmp/svc/calls.jsonl"), id).first == "COMPLETED";
      std::printf("agent crash test: %s: %s\n", point.c_str(),
                  completed   ? "had completed"
                  : finalized ? "killed once finalized"
                              : "killed");
      std::fflush(stdout);
      ASSERT_NO_FATAL_FAILURE(StartAgent());
    }
    // Until the task is finalized the service hands it out again, also when the restore itself
    // was: a restarted agent runs it (again), and the next point starts once it is done.
    ASSERT_TRUE(testing_sandbox::WaitFor(
        [&] { return TaskFinalized(sandbox_->ReadFile("/tmp/svc/calls.jsonl"), id); },
        std::chrono::seconds(60)))
        << "the agent did not finish " << id << ":\n"
        << agent_->Out();
    const auto [outcome, errors] = RestoreOutcome(sandbox_->ReadFile("/tmp/svc/calls.jsonl"), id);
    EXPECT_EQ(outcome, "COMPLETED");
    EXPECT_EQ(errors, 0);
    auto got = tv::ManifestOf(vol_->Path("restored/" + std::to_string(i)) + kVolume);
    ASSERT_TRUE(got.ok()) << got.status().message();
    tv::RoundAsRestored(*got);
    EXPECT_TRUE(*got == *want) << "restored folder differs from the source:\n"
                               << tv::ManifestDifference(*got, *want);
    std::filesystem::remove_all(vol_->Path("restored/" + std::to_string(i)));
  }
}

// A second agent on the same base folder (an administrator's "agent terminal" beside the running
// service, or an init run with clean-up) exits with status 1, naming the folder and the running
// agent's process, and touches nothing: the first keeps its status socket and finishes its
// backup.
TEST_F(AgentCrashTest, SecondAgentOnTheFolderExitsAndTheFirstFinishesItsBackup) {
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  ASSERT_TRUE(tv::WriteFile(vol_->Path("docs/large.bin"), tv::Bytes(16 * 1048576, 5)).ok());
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(AgentLogs(kApproved, 1, std::chrono::seconds(30))) << agent_->Out();
  const std::string socket = sandbox_->Outside("/tmp/orveltrayico.sock");
  struct stat before;
  ASSERT_EQ(::stat(socket.c_str(), &before), 0);
  const std::string message = "another agent is running on /opt/orvel-backup-agent (process " +
                              std::to_string(agent_->pid()) + " holds ";

  const std::vector<std::vector<std::string>> seconds = {
      {kAgent, "terminal", "-reg-service", registration_},
      {kAgent, "daemon", "-init", "-clean-up"}};
  for (const auto& argv : seconds) {
    SCOPED_TRACE(argv[1]);
    auto e = sandbox_->Run(argv);
    ASSERT_TRUE(e.ok()) << e.status().message();
    EXPECT_EQ(e->code, 1) << e->out << e->err;
    EXPECT_NE(e->out.find(message), std::string::npos) << e->out << e->err;
    EXPECT_EQ(e->out.find("Starting agent"), std::string::npos) << e->out;
    struct stat after;
    ASSERT_EQ(::stat(socket.c_str(), &after), 0) << "the status socket is gone";
    EXPECT_EQ(after.st_ino, before.st_ino) << "the status socket was replaced";
  }

  ASSERT_TRUE(AgentLogs(kCompleted, 1, std::chrono::seconds(60))) << agent_->Out();
  ASSERT_NO_FATAL_FAILURE(
      Record(LastApprovedBackup(agent_->Out()), "backup beside a second agent"));
  ASSERT_NO_FATAL_FAILURE(ExpectExactImages());
}

}  // namespace

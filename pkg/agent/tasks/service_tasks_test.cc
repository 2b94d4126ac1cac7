/*
 * Runs CONFIG tasks and agent log uploads against the fake backup service and checks their
 * effects. A task is queued on the service, fetched with GetTask, turned into entries by
 * UpdateConfig and applied as commander settings, so the tests can compare the process's log level
 * with what the database holds. Deploy has to come before a fetch or a successful upload, because
 * it gives the client factory its identity.
 */
#include "pkg/agent/tasks/service_tasks.h"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/tasks/service_testing.h"
#include "pkg/agent/tasks/sync.h"
#include "pkg/sinkkit/log/log.h"

namespace agent::tasks {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_backupservice::kAgentLogMethod;
namespace log = sinkkit::log;

// Restores the process's log level and hook when a test ends.
class LogGuard {
 public:
  // Starting from info makes a later check for info meaningful: it shows that a rejected task left
  // the level alone.
  LogGuard() : level_(log::GetLogLevel()) { log::SetLogLevel(log::LevelInfo); }
  ~LogGuard() {
    log::SetLogLevel(level_);
    // A hook may capture a test's locals by reference, as the certificate test's does, so it must
    // not stay installed after the test.
    log::SetHook(nullptr);
  }

 private:
  log::Level level_;
};

class ServiceTasksTest : public testing::ServiceTest {
 protected:
  // Fetches the next task, which must be a CONFIG task, and applies it as the task runner does.
  base::Status RunConfigTask(const std::string& agent_id) {
    auto task = GetTask(ctx_, {Commander(), agent_id}, *factory_);
    if (!task.ok()) return task.status();
    // EXPECT records the failure but does not stop the function, so the check below is still
    // needed before the optional is dereferenced.
    EXPECT_TRUE(task->Task.has_value());
    if (!task->Task) return base::Status::Error("no task");
    ConfigRequest req;
    for (const auto& [k, v] : task->Task->config().configurations()) req.Configurations[k] = v;
    auto entries = UpdateConfig(req);
    // Returning here skips InitializeConfig, so one bad log level keeps the task's other settings
    // out of the store too.
    if (!entries.ok()) return entries.status();
    return config_->InitializeConfig(*entries, data::SettingsSource::kCommander);
  }

  std::string QueueConfig(std::map<std::string, std::string> pairs) {
    controlrpc::Task task;
    task.set_type(controlrpc::CONFIG);
    for (const auto& [k, v] : pairs) (*task.mutable_config()->mutable_configurations())[k] = v;
    return service_.QueueTask(task);
  }

  // As a member of the derived fixture it is destroyed before the service and the store in
  // ServiceTest.
  LogGuard log_guard_;
};

TEST_F(ServiceTasksTest, ConfigTaskChangesTheLogLevelAtOnce) {
  const std::string id = Deploy();
  QueueConfig({{"log_level", "debug"}, {"loop_sync_time", "60"}, {"not_a_setting", "x"}});
  ASSERT_TRUE(RunConfigTask(id).ok());
  EXPECT_EQ(log::GetLogLevel(), log::LevelDebug);
  EXPECT_EQ(store_->GetConfigValue(data::kKeyLogLevel).value_or("?"), "debug");
  EXPECT_EQ(store_->GetConfigValue(data::kKeyLoopSyncTime).value_or("?"), "60");
  EXPECT_FALSE(store_->GetConfigValue("not_a_setting").ok());

  // The entries themselves: the value unchanged, every key kept for the whitelist to judge.
  auto entries = UpdateConfig({{{"log_level", "WaRn"}, {"not_a_setting", "x"}}});
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, (std::vector<sinkkit::GroupKeyValue>{{"", "log_level", "WaRn"},
                                                           {"", "not_a_setting", "x"}}));
  // UpdateConfig sets the level by itself, without InitializeConfig, and accepts mixed case.
  EXPECT_EQ(log::GetLogLevel(), log::LevelWarning);
  entries = UpdateConfig({});
  ASSERT_TRUE(entries.ok());
  EXPECT_THAT(*entries, IsEmpty());
}

TEST_F(ServiceTasksTest, AnUnknownLevelFailsTheWholeTask) {
  const std::string id = Deploy();
  QueueConfig({{"log_level", "verbose"}, {"loop_sync_time", "60"}});
  EXPECT_EQ(RunConfigTask(id).message(), "failed to parse log level - unknown log level: VERBOSE");
  EXPECT_EQ(log::GetLogLevel(), log::LevelInfo);
  // This setting is valid on its own; it is missing because the task failed before anything was
  // stored.
  EXPECT_FALSE(store_->GetConfigValue(data::kKeyLoopSyncTime).ok());
}

TEST_F(ServiceTasksTest, CommanderCanSwitchTheCertificateCheckOnButNeverOff) {
  const std::string id = Deploy();
  std::vector<std::string> warnings;
  std::mutex mu;
  log::SetHook([&](std::string_view msg, const log::Args&) {
    std::lock_guard lock(mu);
    warnings.emplace_back(msg);
  });
  // Switched off locally (the seed file may do that).
  ASSERT_TRUE(config_
                  ->InitializeConfig({{"", "insecure_skip_verify", "true"}},
                                     data::SettingsSource::kSeedFile)
                  .ok());
  // Proves the check really is off, so the false below must come from the commander's task.
  ASSERT_TRUE(config_->GetAllowInsecure().value());

  // The commander switches it back on; the other settings of the task apply as well.
  QueueConfig({{"insecure_skip_verify", "false"}, {"compression", "false"}});
  ASSERT_TRUE(RunConfigTask(id).ok());
  EXPECT_FALSE(config_->GetAllowInsecure().value());
  EXPECT_FALSE(config_->GetCompression().value());

  // No spelling of "off" gets through, whatever else the task carries.
  for (const char* value : {"true", "TRUE", "1", "t", "yes", ""}) {
    QueueConfig({{"insecure_skip_verify", value}, {"log_level", "error"}});
    ASSERT_TRUE(RunConfigTask(id).ok()) << value;
    EXPECT_FALSE(config_->GetAllowInsecure().value()) << value;
    EXPECT_EQ(store_->GetConfigValue(data::kKeyInsecureSkipVerify).value_or("?"), "false");
    EXPECT_EQ(log::GetLogLevel(), log::LevelError);
    // Resetting the level makes each pass prove anew that log_level was applied although the
    // certificate setting was dropped.
    log::SetLogLevel(log::LevelInfo);
  }
  // Nor does the list UpdateConfig hands on carry it.
  auto entries = UpdateConfig({{{"insecure_skip_verify", "true"}}});
  ASSERT_TRUE(entries.ok());
  EXPECT_THAT(*entries, IsEmpty());
  // The hook is still installed here, so reading the list takes the same lock as writing it.
  std::lock_guard lock(mu);
  EXPECT_THAT(
      warnings,
      ::testing::Contains("Ignoring a remote setting that would switch off the certificate check"));
}

TEST_F(ServiceTasksTest, AgentLogDeliversTheLinesInOneCall) {
  // Without an asset ID the call fails before a request goes out, which is why the count below is
  // 2 and not 3.
  EXPECT_EQ(SendAgentLog(ctx_, {Commander(), {"x"}}, *factory_).message(),
            "failed to authorize commander client - cannot create token without an AssetId");
  Deploy();
  ASSERT_TRUE(SendAgentLog(ctx_, {Commander(), {"first line", "second line"}}, *factory_).ok());
  // An empty list still makes a call but adds no lines.
  ASSERT_TRUE(SendAgentLog(ctx_, {Commander(), {}}, *factory_).ok());
  EXPECT_THAT(service_.AgentLogLines(), ElementsAre("first line", "second line"));
  EXPECT_EQ(service_.server().Calls(kAgentLogMethod).size(), 2u);

  service_.faults().Fail(kAgentLogMethod, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(SendAgentLog(ctx_, {Commander(), {"x"}}, *factory_).message(),
            "failed to send agent log request - rpc error: code = Unavailable desc = down");
}

}  // namespace
}  // namespace agent::tasks

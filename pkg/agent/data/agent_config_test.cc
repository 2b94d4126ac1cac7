/*
 * Checks AgentConfig against a configuration database created in a temporary folder. The fixture
 * tests work from both sides of one store: they plant raw text through the store and read it
 * through the typed accessors, or write through the accessors and compare the exact stored text.
 * They so fix the storage format as well as the parsed values, and a changed spelling of a number
 * or JSON key fails here. Captured log output shows whether a fallback was silent or warned. The
 * last two tests need no database and check the log listing and the data folder on temporary
 * directories.
 */
#include "pkg/agent/data/agent_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/sinkkit/hash.h"
#include "testing/util/captured_log.h"
#include "testing/util/config_db.h"
#include "testing/util/temp_dir.h"

namespace agent::data {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace log = sinkkit::log;

using testing_util::CapturedLog;

// Gives each test a fresh database, with config_ and the raw handle store_ sharing one provider,
// so what one writes the other reads at once.
class AgentConfigTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use store_ and config_
  // without null checks.
  void SetUp() override {
    auto db = testing_util::CreateConfigDatabase(dir_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    store_ = std::move(db).value();
    config_ = std::make_unique<AgentConfig>(store_);
  }
  // Writes past the typed setters, which is how texts such as "four" or "{broken" get into the
  // store. An ASSERT in a helper returns from the helper alone, so the calling test still runs on
  // after a failure.
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store_->SetConfigValue(key, value).ok());
  }
  // Empties the table but leaves the store open, so Set can follow directly.
  void Clear() { ASSERT_TRUE(store_->DeleteConfig().ok()); }

  // Members are destroyed in reverse order, so config_ and store_ let go of the database before
  // the folder that holds it is removed. Keep dir_ first.
  testing_util::TempDir dir_;
  std::shared_ptr<sinkkit::Config> store_;
  std::unique_ptr<AgentConfig> config_;
  CapturedLog log_;
};

// Must match the logged text exactly. If only the product text changed, the rows that expect a
// warning would fail, while the rows that expect none would pass without proving anything.
constexpr const char* kWarning = "Returning default config value because stored one is invalid";

// Every setting with a default: absent, valid and invalid stored text.
TEST_F(AgentConfigTest, DefaultsAndFallbacks) {
  // One row is one stored text and the result expected from one getter. An absent key and an empty
  // text are different cases: for "ignore_updates" both give false, but only the empty text warns.
  struct Case {
    std::string_view key;
    std::optional<std::string> stored;  // nullopt: absent
    std::function<std::string(AgentConfig&)> get;
    std::string want;
    bool warns;
  };
  // Turns a bool getter into a function that yields text, so getters of different types fit one
  // table. An error becomes "error: ...", which can't be mistaken for "true" or "false".
  auto b = [](base::Result<bool> (AgentConfig::*f)()) {
    return [f](AgentConfig& c) {
      auto v = (c.*f)();
      return v.ok() ? std::string(*v ? "true" : "false") : "error: " + v.status().message();
    };
  };
  // Keeps the error message in the result, because the rows for settings without a default compare
  // that message.
  auto text = [](base::Result<std::string> (AgentConfig::*f)()) {
    return [f](AgentConfig& c) {
      auto v = (c.*f)();
      return v.ok() ? *v : "error: " + v.status().message();
    };
  };
  auto level = [](AgentConfig& c) {
    auto v = c.GetLogLevel();
    return v.ok() ? log::String(*v) : "error";
  };
  auto retry = [](AgentConfig& c) {
    auto v = c.GetLastUpdateRetry();
    return v.ok() ? std::to_string(*v) : "error";
  };
  // Durations are compared in their formatted form, so the default of 180 s appears in the table
  // as "3m0s".
  auto sync = [](AgentConfig& c) {
    auto v = c.GetSyncInterval();
    return v.ok() ? base::FormatDuration(*v) : "error";
  };
  // Expected for the four keys that have no default; they report absence as an error and log no
  // fallback warning.
  const std::string no_value = "error: value is not presented in the config";
  // An invalid text falls back to the default of its own key: "yes" gives false for
  // "insecure_skip_verify" but true for "compression". "tRuE" is refused because only the listed
  // spellings count, not any mix of case. "loop_sync_time" has no absent row, since its result
  // then depends on the stored server settings, which SyncIntervalFallsBackToServerSettings
  // covers.
  const Case cases[] = {
      {kKeyInsecureSkipVerify, std::nullopt, b(&AgentConfig::GetAllowInsecure), "false", false},
      {kKeyInsecureSkipVerify, "True", b(&AgentConfig::GetAllowInsecure), "true", false},
      {kKeyInsecureSkipVerify, "yes", b(&AgentConfig::GetAllowInsecure), "false", true},
      {kKeyCompression, std::nullopt, b(&AgentConfig::GetCompression), "true", false},
      {kKeyCompression, "0", b(&AgentConfig::GetCompression), "false", false},
      {kKeyCompression, "yes", b(&AgentConfig::GetCompression), "true", true},
      {kKeyIgnoreUpdates, std::nullopt, b(&AgentConfig::GetIgnoreUpdatesFlag), "false", false},
      {kKeyIgnoreUpdates, "t", b(&AgentConfig::GetIgnoreUpdatesFlag), "true", false},
      {kKeyIgnoreUpdates, "", b(&AgentConfig::GetIgnoreUpdatesFlag), "false", true},
      {kKeyDisableRequesting, std::nullopt, b(&AgentConfig::GetDisableRequestingFlag), "false",
       false},
      {kKeyDisableRequesting, "TRUE", b(&AgentConfig::GetDisableRequestingFlag), "true", false},
      {kKeyDisableRequesting, "tRuE", b(&AgentConfig::GetDisableRequestingFlag), "false", true},
      {kKeyPreserveAgentID, std::nullopt, b(&AgentConfig::GetPreserveAgentID), "false", false},
      {kKeyPreserveAgentID, "true", b(&AgentConfig::GetPreserveAgentID), "true", false},
      {kKeyLogLevel, std::nullopt, level, "INFO", false},
      {kKeyLogLevel, "debug", level, "DEBUG", false},
      {kKeyLogLevel, "verbose", level, "INFO", true},
      {kKeyLastUpdateRetry, std::nullopt, retry, "0", false},
      {kKeyLastUpdateRetry, "4", retry, "4", false},
      {kKeyLastUpdateRetry, "four", retry, "0", true},
      {kKeyLoopSyncTime, "30", sync, "30s", false},
      {kKeyLoopSyncTime, "0", sync, "3m0s", true},
      {kKeyLoopSyncTime, "-5", sync, "3m0s", true},
      {kKeyLoopSyncTime, "x", sync, "3m0s", true},
      {kKeyLoopSyncTime, "99999999999", sync, "3m0s", true},  // beyond a signed 64-bit duration
      {kKeyRegistrationAddress, std::nullopt, text(&AgentConfig::GetRegistrationAddress),
       std::string(DefaultRegistrationAddress()), false},
      {kKeyRegistrationToken, std::nullopt, text(&AgentConfig::GetRegistrationToken), "", false},
      {kKeyLastBackupID, std::nullopt, text(&AgentConfig::GetLastBackupID), "", false},
      {kKeyLastUpdateHash, std::nullopt, text(&AgentConfig::GetLastUpdateHash), "", false},
      {kKeyAgentID, std::nullopt, text(&AgentConfig::GetAgentID), no_value, false},
      {kKeyTenantID, std::nullopt, text(&AgentConfig::GetTenantID), no_value, false},
      {kKeyCommanderAddress, std::nullopt, text(&AgentConfig::GetCommanderAddress), no_value,
       false},
      {kKeyLegacyAgentID, std::nullopt, text(&AgentConfig::GetLegacyAgentID), no_value, false},
      {kKeyAgentID, "id-1", text(&AgentConfig::GetAgentID), "id-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored.value_or("<absent>"));
    // Starting from an empty table keeps the rows independent, so they can be reordered or added
    // to without an earlier value showing through in an absent row.
    Clear();
    if (c.stored) Set(c.key, *c.stored);
    // Discards what was logged so far, so the text taken after the getter belongs to that getter
    // alone.
    log_.Take();
    EXPECT_EQ(c.get(*config_), c.want);
    const std::string logged = log_.Take();
    if (c.warns) {
      EXPECT_THAT(logged, HasSubstr(kWarning));
      // The warning has to name the key, otherwise the log would not tell which setting was
      // ignored.
      EXPECT_THAT(logged, HasSubstr("key=" + std::string(c.key)));
    } else {
      // Forbids only the fallback warning; other log output would not fail the row.
      EXPECT_THAT(logged, Not(HasSubstr(kWarning)));
    }
  }
}

// Walks down the order of precedence: the local key first, then the interval in the server
// settings, then 180 s.
TEST_F(AgentConfigTest, SyncIntervalFallsBackToServerSettings) {
  // An error becomes a duration of -1, which equals none of the expected values, so a failing
  // getter can't pass.
  auto interval = [&] { return config_->GetSyncInterval().value_or(base::Duration(-1)); };
  EXPECT_EQ(interval(), std::chrono::seconds(180));
  controlrpc::ServerConfig server;
  // A field that is set but 0 counts as no interval, so the default still applies.
  server.set_sync_interval_seconds(0);
  ASSERT_TRUE(config_->SetServerConfig(server).ok());
  EXPECT_EQ(interval(), std::chrono::seconds(180));
  server.set_sync_interval_seconds(600);
  ASSERT_TRUE(config_->SetServerConfig(server).ok());
  EXPECT_EQ(interval(), std::chrono::seconds(600));
  // The local 30 s wins although the server settings still hold 600 s.
  Set(kKeyLoopSyncTime, "30");
  EXPECT_EQ(interval(), std::chrono::seconds(30));
  // The local key must go first, or its 30 s would hide the server settings. Unreadable settings
  // then give 180 s and not an error, unlike GetServerConfig, which returns the decode error.
  ASSERT_TRUE(store_->DeleteConfigValue(kKeyLoopSyncTime).ok());
  Set(kKeyServerConfig, "not json");
  EXPECT_EQ(interval(), std::chrono::seconds(180));
}

TEST_F(AgentConfigTest, LastBackupTime) {
  auto t = config_->GetLastBackupTime();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Unix(), 0);  // absent: the epoch

  // The zero time is the start of year 1, a negative count of Unix seconds. It has to survive the
  // round trip and stay distinct from an absent value, which reads as the epoch, 0.
  ASSERT_TRUE(config_->SetLastBackupTime(base::Time()).ok());
  EXPECT_EQ(store_->GetConfigValue(kKeyLastBackupTime).value_or("?"), "-62135596800");
  t = config_->GetLastBackupTime();
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->IsZero());

  // The fraction is cut off, not rounded: 999999999 ns past 1700000000 still stores 1700000000.
  ASSERT_TRUE(config_->SetLastBackupTime(base::Time::Unix(1700000000, 999999999)).ok());
  EXPECT_EQ(store_->GetConfigValue(kKeyLastBackupTime).value_or("?"), "1700000000");

  Set(kKeyLastBackupTime, "abc");
  EXPECT_THAT(config_->GetLastBackupTime().status().message(),
              HasSubstr("strconv.ParseInt: parsing \"abc\": invalid syntax"));
  // A damaged value beyond any time the agent can hold is an error, not a wrapped-around time.
  for (const char* damaged : {"9223372036854775807", "-9223372036854775808", "253402300800"}) {
    // The first two are the limits of int64_t, so they parse as integers and only the range check
    // refuses them. 253402300800 is the first second of year 10000 in UTC.
    Set(kKeyLastBackupTime, damaged);
    EXPECT_THAT(config_->GetLastBackupTime().status().message(), HasSubstr("out of range"))
        << damaged;
  }
  // One second less is the last second of year 9999 in UTC and is accepted, which fixes the upper
  // bound exactly.
  Set(kKeyLastBackupTime, "253402300799");
  EXPECT_EQ(config_->GetLastBackupTime().value_or(base::Time()).Unix(), 253402300799);
}

TEST_F(AgentConfigTest, JSONRecords) {
  // Server settings: absent is no error; the hash of none equals the hash of {}.
  auto none = config_->GetServerConfig();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // The hash is taken over the JSON text, so absent settings and stored empty settings both hash
  // as "{}" and can't be told apart by hash.
  const std::string empty_hash = sinkkit::MD5Hex("{}").value_or("?");
  EXPECT_EQ(config_->GetServerConfigHash().value_or("?"), empty_hash);
  ASSERT_TRUE(config_->SetServerConfig(controlrpc::ServerConfig()).ok());
  EXPECT_EQ(store_->GetConfigValue(kKeyServerConfig).value_or("?"), "{}");
  EXPECT_EQ(config_->GetServerConfigHash().value_or("?"), empty_hash);
  // A field set to 0 is written out, while an unset field is left out. Losing that difference
  // would change the stored text and with it the hash.
  controlrpc::ServerConfig zero;
  zero.set_sync_interval_seconds(0);
  ASSERT_TRUE(config_->SetServerConfig(zero).ok());
  EXPECT_EQ(store_->GetConfigValue(kKeyServerConfig).value_or("?"),
            R"({"sync_interval_seconds":0})");

  // Backup policy round trip; absent is kErrConfigNoValue; a bad text is a decode error that
  // leaves the text stored.
  EXPECT_TRUE(Is(config_->GetBackupPolicy().status(), sinkkit::kErrConfigNoValue));
  controlrpc::BackupPolicy policy;
  // The schedule is itself JSON but travels as a plain string, so its quotes appear escaped in the
  // stored policy.
  policy.set_schedule(R"({"days":{"mon":true}})");
  policy.add_inclusions("/home");
  policy.set_pause_while_metered(true);
  ASSERT_TRUE(config_->SetBackupPolicy(policy).ok());
  EXPECT_EQ(store_->GetConfigValue(kKeyBackupPolicy).value_or("?"),
            R"({"schedule":"{\"days\":{\"mon\":true}}","inclusions":["/home"],)"
            R"("pause_while_metered":true})");
  auto read = config_->GetBackupPolicy();
  ASSERT_TRUE(read.ok());
  // Protobuf messages have no operator==, so the serialized bytes are compared.
  EXPECT_EQ(read->SerializeAsString(), policy.SerializeAsString());
  Set(kKeyBackupPolicy, "{broken");
  EXPECT_FALSE(config_->GetBackupPolicy().ok());
  EXPECT_EQ(store_->GetConfigValue(kKeyBackupPolicy).value_or("?"), "{broken");

  // Resume point: only for its own restore.
  const RestoreState a{"restore-a", "/x/y", 5, 10, 2, 3000000000};
  ASSERT_TRUE(config_->SetRestoreState(a).ok());
  EXPECT_EQ(store_->GetConfigValue(kKeyRestoreState).value_or("?"),
            R"({"restore_id":"restore-a","path":"/x/y","offset":5,"progress":10,"files":2,)"
            R"("elapsed":3000000000})");
  auto mine = config_->GetRestoreState("restore-a");
  ASSERT_TRUE(mine.ok() && mine->has_value());
  // The first dereference opens the Result, the second the optional inside it.
  EXPECT_EQ(**mine, a);
  // Asking for another restore is no error and deletes nothing; the raw read below confirms that
  // the record of "restore-a" is still there.
  auto other = config_->GetRestoreState("restore-b");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  EXPECT_TRUE(store_->GetConfigValue(kKeyRestoreState).ok());
  // The id matches, but -1 does not fit the unsigned offset, so the whole record is refused
  // instead of being read with a wrapped or zero offset.
  Set(kKeyRestoreState, R"({"restore_id":"restore-a","offset":-1})");
  EXPECT_FALSE(config_->GetRestoreState("restore-a").ok());
  ASSERT_TRUE(config_->ResetRestoreState().ok());
  EXPECT_FALSE(config_->GetRestoreState("restore-a").value_or(std::nullopt).has_value());
}

// A stored resume point nested past the kit's bound is refused before it is parsed and stays
// stored; at the bound it is read, and a deep value of the wrong type is named by its kind alone.
TEST_F(AgentConfigTest, DeeplyNestedRestoreStateIsRefused) {
  // Builds n arrays nested in each other: arrays(2) is "[[]]". The enclosing object adds one
  // level, so arrays(511) reaches depth 512 and is allowed, while arrays(512) reaches 513 and is
  // refused.
  const auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Ends with a comma so that each row can append one more member. "note" is an unknown key and is
  // skipped, whereas "offset" and "path" are real fields.
  const std::string head = R"({"restore_id":"r","files":3,)";
  struct Case {
    std::string text;
    std::string error;  // empty: the record is read
  } cases[] = {
      {head + R"("note":)" + arrays(511) + "}", ""},
      {head + R"("offset":)" + arrays(511) + "}",
       "json: cannot unmarshal array into field RestoreState.offset of type uint64"},
      {head + R"("offset":"5")" + "}",
       "json: cannot unmarshal string into field RestoreState.offset of type uint64"},
      {head + R"("offset":-5)" + "}",
       "json: cannot unmarshal number -5 into field RestoreState.offset of type uint64"},
      {head + R"("note":)" + arrays(512) + "}",
       "invalid JSON in restore state: JSON nested deeper than 512 levels"},
      {head + R"("path":)" + arrays(100000) + "}",
       "invalid JSON in restore state: JSON nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    // Cuts the trace short, because the longest text has more than 200000 characters.
    SCOPED_TRACE(c.text.substr(0, 60));
    Set(kKeyRestoreState, c.text);
    auto got = config_->GetRestoreState("r");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok() && got->has_value()) << got.status().message();
      // Shows that the known fields are still decoded when a deeply nested unknown member stands
      // beside them.
      EXPECT_EQ((*got)->Files, 3u);
    } else {
      EXPECT_EQ(got.status().message(), c.error);
      EXPECT_EQ(store_->GetConfigValue(kKeyRestoreState).value_or("?"), c.text);
    }
  }
}

TEST_F(AgentConfigTest, OutsideSettingsAreWhitelisted) {
  // "log_level" comes twice, first in group "main" and then without a group. The group plays no
  // part, so the later "WARN" replaces "DEBUG". The two keys with the value "evil" are not in
  // kOutsideSettings and are skipped without making the call fail.
  const std::vector<sinkkit::GroupKeyValue> seed = {
      {"", "agent_id", "evil"},          {"main", "log_level", "DEBUG"},
      {"", "commander_address", "evil"}, {"", "insecure_skip_verify", "true"},
      {"", "log_level", "WARN"},         {"", "compression", "false"},
  };
  ASSERT_TRUE(config_->InitializeConfig(seed, SettingsSource::kSeedFile).ok());
  EXPECT_FALSE(config_->GetAgentID().ok());
  EXPECT_FALSE(config_->GetCommanderAddress().ok());
  EXPECT_EQ(store_->GetConfigValue(kKeyLogLevel).value_or("?"), "WARN");
  // Here and below, the value_or fallback is the opposite of the expected value, so a getter error
  // fails the check.
  EXPECT_TRUE(config_->GetAllowInsecure().value_or(false));
  EXPECT_FALSE(config_->GetCompression().value_or(true));

  // The commander may switch the certificate check back on, never off.
  ASSERT_TRUE(
      config_->InitializeConfig({{"", "insecure_skip_verify", "false"}}, SettingsSource::kCommander)
          .ok());
  // The seed file had stored "true", so this shows that the commander's value really replaced it.
  EXPECT_FALSE(config_->GetAllowInsecure().value_or(true));
  log_.Take();
  ASSERT_TRUE(
      config_->InitializeConfig({{"", "insecure_skip_verify", "1"}}, SettingsSource::kCommander)
          .ok());
  // "1" is another spelling of true, so the refusal must follow from the parsed value and not from
  // a comparison with "true". The refused entry leaves the status OK and shows up only in the log.
  EXPECT_FALSE(config_->GetAllowInsecure().value_or(true));
  EXPECT_THAT(log_.Take(), HasSubstr("certificate check"));

  // A failed store is reported, not swallowed.
  ASSERT_TRUE(store_->Close().ok());
  // With the store closed both writes fail. Finding both keys in the log proves that the walk went
  // on after the first failure, while the returned status still reports it.
  base::Status st = config_->InitializeConfig(
      {{"", "log_level", "ERROR"}, {"", "compression", "true"}}, SettingsSource::kSeedFile);
  EXPECT_FALSE(st.ok());
  const std::string logged = log_.Take();
  EXPECT_THAT(logged, HasSubstr("key=log_level"));
  EXPECT_THAT(logged, HasSubstr("key=compression"));
}

TEST_F(AgentConfigTest, Resets) {
  // The value "1" is a mere placeholder, as the checks after the reset look only at whether a key
  // exists. "preserve_agent_id" is planted for the separate reset further down.
  for (std::string_view key :
       {kKeyCommanderAddress, kKeyRegistrationToken, kKeyAgentID, kKeyBackupPolicy,
        kKeyLastBackupTime, kKeyLastBackupID, kKeyRestoreState, kKeyTenantID,
        kKeyRegistrationAddress, kKeyCompression, kKeyPreserveAgentID,
        std::string_view("backup_history")}) {
    Set(key, "1");
  }
  ASSERT_TRUE(config_->ResetRegistration().ok());
  for (std::string_view gone :
       {kKeyCommanderAddress, kKeyRegistrationToken, kKeyAgentID, kKeyBackupPolicy,
        kKeyLastBackupTime, kKeyLastBackupID, kKeyRestoreState}) {
    EXPECT_FALSE(store_->GetConfigValue(gone).ok()) << gone;
  }
  // The tenant and the local settings must outlive a lost registration.
  for (std::string_view kept : {kKeyTenantID, kKeyRegistrationAddress, kKeyCompression,
                                std::string_view("backup_history")}) {
    EXPECT_TRUE(store_->GetConfigValue(kept).ok()) << kept;
  }

  // ResetRegistration has already deleted this key, so the reset creates it anew with an empty
  // text. The raw read tells "" from absent, which GetLastBackupID can't, as it returns "" for
  // both.
  ASSERT_TRUE(config_->ResetLastBackupID().ok());
  EXPECT_EQ(store_->GetConfigValue(kKeyLastBackupID).value_or("?"), "");
  EXPECT_EQ(config_->GetLastBackupID().value_or("?"), "");
  ASSERT_TRUE(config_->ResetPreserveAgentID().ok());
  EXPECT_FALSE(store_->GetConfigValue(kKeyPreserveAgentID).ok());

  // The level is stored by name, not as its number 5.
  ASSERT_TRUE(config_->SetLogLevel(log::Level{5}).ok());
  EXPECT_EQ(store_->GetConfigValue(kKeyLogLevel).value_or("?"), "WARN");
  // Also removes what ResetRegistration keeps, such as the tenant.
  ASSERT_TRUE(config_->DeleteConfig().ok());
  EXPECT_FALSE(store_->GetConfigValue(kKeyTenantID).ok());
}

TEST(SystemLogsTest, ListsExistingLogsAndOrvelCrashFiles) {
  testing_util::TempDir root;
  testing_util::TempDir base;
  // Both folders are still empty, so there is nothing to list, and that is reported as an error
  // and not as an empty list.
  EXPECT_TRUE(
      Is(GetSystemLogs(base.path().string(), root.path().string()).status(), base::kUnsupported));

  root.WriteFile("var/log/syslog", "x");
  root.WriteFile("var/log/secure/inside", "x");  // a folder, not a log
  root.WriteFile("var/crash/orvel-agent.crash", "x");
  // The name is matched without regard to case, so this file belongs in the result.
  root.WriteFile("var/crash/ORVEL_updater.crash", "x");
  root.WriteFile("var/crash/other.crash", "x");
  // A folder is left out even though its name contains "orvel", and the file inside it is not
  // picked up either.
  root.WriteFile("var/crash/orvel-folder/core", "x");
  base.WriteFile("data/orvel-backup-agent-install.log", "x");
  auto logs = GetSystemLogs(base.path().string(), root.path().string());
  ASSERT_TRUE(logs.ok()) << logs.status().message();
  // The order is part of the check: system logs, installer log, crash files. Within the crash
  // folder "ORVEL_updater.crash" comes first although it was written second, because upper-case
  // letters sort before lower-case ones in byte order.
  EXPECT_EQ(*logs, std::vector<std::string>({root.Path("var/log/syslog"),
                                             base.Path("data/orvel-backup-agent-install.log"),
                                             root.Path("var/crash/ORVEL_updater.crash"),
                                             root.Path("var/crash/orvel-agent.crash")}));
}

TEST(DataDirectoryTest, CreatedWithParentsAndKeptWhenPresent) {
  testing_util::TempDir dir;
  const std::string base = dir.Path("a/b");
  auto data = GetDataDirectory(base);
  ASSERT_TRUE(data.ok()) << data.status().message();
  EXPECT_EQ(*data, base + "/data");
  struct stat st;
  ASSERT_EQ(stat(data->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A mode other than 0755 makes it visible whether a second call touches an existing folder; 0750
  // has to remain.
  ASSERT_EQ(chmod(data->c_str(), 0750), 0);
  ASSERT_TRUE(GetDataDirectory(base).ok());
  ASSERT_EQ(stat(data->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  dir.WriteFile("file/placeholder", "");
  // A regular file in place of the base folder makes creating "plain/data" fail whatever rights
  // the test runs with, root included.
  dir.WriteFile("plain", "");
  EXPECT_THAT(GetDataDirectory(dir.Path("plain")).status().message(),
              HasSubstr("failed to create data directory - "));
}

}  // namespace
}  // namespace agent::data

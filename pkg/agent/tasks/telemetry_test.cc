/*
 * Runs the upload end to end against a test backup service and checks what arrived, what was
 * logged and what error came back. The fixture lays out a host root and a base folder in a
 * temporary directory, mints a storage token and uploads through a real gRPC client. The tests
 * then read the service's records, the captured log and the stored zip, which the external unzip
 * program opens. Clock and time zone are fixed because log file names carry local dates. The
 * daily-log helper is also tested alone, with a bundler that just records names.
 */
#include "pkg/agent/tasks/telemetry.h"

#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/sinkkit/log/log.h"
#include "testing/backupservice/fake_backup_service.h"
#include "testing/backupservice/storage_service.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/util/captured_log.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks {
namespace {

namespace fs = std::filesystem;
namespace log = sinkkit::log;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using testing_backupservice::FakeBackupService;
using testing_backupservice::Side;
using testing_backupservice::StorageService;

// Used both as the asset ID in each request and as the default asset a token is minted for, so the
// two agree unless a test asks otherwise.
constexpr char kAssetId[] = "asset-7";
constexpr char kBundleKey[] = "bundle-key-1";
constexpr size_t kMiB = 1 << 20;

// Standard error is merged into the returned text, so that a failed command explains itself in the
// assertion message. `status` receives the wait status from pclose, or -1 when the shell could not
// be started; 0 means the command ran and exited with 0.
std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = p != nullptr ? ::pclose(p) : -1;
  return out;
}

// The entry names of a zip file, in archive order.
std::vector<std::string> ZipEntries(const std::string& zip) {
  int rc = 0;
  // -Z1 prints bare entry names, one to a line. The single quotes keep a path with spaces as one
  // shell word.
  const std::string out = Shell("unzip -Z1 '" + zip + "'", &rc);
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> names;
  size_t start = 0;
  // Takes the text before each newline: "a\nb\n" gives "a" and "b". Text after the last newline
  // would be dropped.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    names.push_back(out.substr(start, nl - start));
  }
  return names;
}

// The fixed seed gives the same bytes on every run. Random bytes hardly compress, so the archive
// stays about as large as its input, which the tests rely on to fill 1 MiB messages.
std::string RandomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Sets the local zone for the test's lifetime.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
    // C library takes up the new zone at the tzset call.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set before is removed again instead of being left empty, since an
  // empty TZ has a meaning of its own. The environment belongs to the whole process, so two of
  // these must not overlap on different threads.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds no value when TZ was unset at construction.
  std::optional<std::string> old_;
};

// Keeps the log lines written while it lives.
using testing_util::CapturedLog;

// Uploads to the test backup service's storage side, which stores each bundle as a zip file. The
// host's files live in a temporary root, the agent's under a temporary base folder.
class TelemetryTest : public ::testing::Test {
 protected:
  // The storage side borrows the token store and the fault settings of `svc_`, and is registered
  // before the server starts. The client factory comes last because it needs the CA file written
  // by the server.
  void SetUp() override {
    auto made = StorageService::Create({.data_dir = dir_.Path("storage"),
                                        .tokens = &svc_.storage_tokens(),
                                        .faults = &svc_.faults()});
    ASSERT_TRUE(made.ok()) << made.status().message();
    storage_ = std::move(*made);
    svc_.AddStorageService(storage_.get());
    ASSERT_TRUE(svc_.Start().ok());
    const std::string ca = dir_.Path("ca.pem");
    ASSERT_TRUE(svc_.server().WriteCaFile(ca).ok());
    factory_ = helpers::CreateGRPCServiceClientCreator({helpers::WithCACertificates(ca)});
    folders_ = {.base_folder = dir_.Path("base"), .root = dir_.Path("root")};
    data_ = dir_.Path("base/data");
  }
  // Members are destroyed in reverse order, so `storage_` goes before `svc_`, which was given a
  // raw pointer to it. Shutting down here comes before either is destroyed.
  void TearDown() override { svc_.Shutdown(); }

  TelemetryRequest Request(const std::string& bundle, int32_t days,
                           const std::string& token_asset = kAssetId) {
    // Just the token follows `token_asset`; the request's AssetId stays kAssetId. Passing another
    // asset therefore produces a token that does not match the request.
    auto token = svc_.storage_tokens().Mint(token_asset, "", std::chrono::hours(1));
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
    // mint the request is still built, and the test is already marked as failed.
    EXPECT_TRUE(token.ok());
    return {.StorageHost = svc_.Address(Side::kStorage),
            .AssetId = kAssetId,
            .Days = days,
            .BundleKey = kBundleKey,
            .AccessToken = token.ok() ? *token : "",
            .BundleId = bundle};
  }

  std::string Stored(const std::string& bundle) const {
    return (fs::path(dir_.Path("storage")) / "telemetry" / (bundle + ".zip")).string();
  }

  // A context whose clock says 2024-05-10 12:00 UTC.
  base::Context Ctx() const { return base::Context::Background(clock_); }

  // Declared first, so the zone is in force while the other members are built and is restored
  // after they are gone.
  ScopedTZ tz_{"UTC"};
  // Declared before the service members, so it outlives them and their storage folder is still
  // there while they are destroyed.
  testing_util::TempDir dir_;
  testing_fakeclock::FakeClock clock_{base::Time::Date(2024, 5, 10, 12)};
  FakeBackupService svc_;
  std::unique_ptr<StorageService> storage_;
  std::unique_ptr<helpers::ServiceClientCreator> factory_;
  TelemetryFolders folders_;
  // The data folder under `base_folder`, spelled out for comparison with the paths in log lines.
  std::string data_;
};

TEST_F(TelemetryTest, UploadsSystemAgentAndUpdaterLogsAsOneZip) {
  // 3 MiB + 12345 bytes that do not shrink need at least three full messages and a fourth for the
  // rest, hence the minimum of four pieces below.
  dir_.WriteFile("root/var/log/syslog", RandomBytes(3 * kMiB + 12345));  // several pieces
  dir_.WriteFile("root/var/log/apt/history.log", "Start-Date: 2024-05-10\n");
  dir_.WriteFile("root/var/crash/_usr_bin_orvel-agent.crash", "core\n");
  dir_.WriteFile("root/var/crash/other.crash", "not ours\n");
  dir_.WriteFile("base/data/log-10-05-2024.log", "today\n");
  dir_.WriteFile("base/data/log-08-05-2024.log", "two days ago\n");  // the 9th is missing
  dir_.WriteFile("base/data/log-07-05-2024.log", "out of range\n");
  dir_.WriteFile("base/data/updater/log-09-05-2024.log", "updater\n");

  CapturedLog logs;
  // Three days counted back from 10 May are the 10th, 9th and 8th, so the file of the 7th must
  // stay out.
  ASSERT_TRUE(SendTelemetry(Ctx(), Request("bundle-1", 3), *factory_, folders_).ok());

  const auto records = storage_->Telemetry();
  ASSERT_EQ(records.size(), 1u);
  // The service refuses a stream whose messages differ in asset, bundle or key; these are the
  // first message's.
  EXPECT_EQ(records[0].asset_id, kAssetId);
  EXPECT_EQ(records[0].bundle_id, "bundle-1");
  EXPECT_EQ(records[0].bundle_key, kBundleKey);
  // Full 1 MiB pieces and a shorter, non-empty last one.
  ASSERT_GE(records[0].pieces.size(), 4u);
  // Writing the bound as i + 1 < size leaves out the last piece without subtracting from an
  // unsigned size.
  for (size_t i = 0; i + 1 < records[0].pieces.size(); ++i) EXPECT_EQ(records[0].pieces[i], kMiB);
  EXPECT_GT(records[0].pieces.back(), 0u);
  EXPECT_LT(records[0].pieces.back(), kMiB);

  int rc = 0;
  // Testing the archive checks each entry's checksum, so pieces lost, repeated or stored out of
  // order would show here even if their sizes were right.
  const std::string out = Shell("unzip -t '" + Stored("bundle-1") + "'", &rc);
  EXPECT_EQ(rc, 0) << out;
  // The order matters too: system files, then the agent's days from newest to oldest, then the
  // updater's. history.log has lost its apt folder because entries carry base names, and
  // other.crash was not picked up.
  EXPECT_THAT(ZipEntries(Stored("bundle-1")),
              ElementsAre("system/syslog", "system/history.log",
                          "system/_usr_bin_orvel-agent.crash", "logs/log-10-05-2024.log",
                          "logs/log-08-05-2024.log", "updater/log-09-05-2024.log"));

  const std::string text = logs.Text();
  // The updater does have a file for the 9th, so the warning has to name the agent's folder.
  EXPECT_THAT(text, HasSubstr("msg=\"log file for this day is missing\" path=" + data_ +
                              "/log-09-05-2024.log"));
  EXPECT_THAT(text, HasSubstr("msg=\"Including updater logs\" base=" + data_ + "/updater"));
  // The space after the first path shows that the list goes on with further files.
  EXPECT_THAT(text, HasSubstr("msg=\"Including system logs\" logs=\"[" +
                              dir_.Path("root/var/log/syslog") + " "));
}

// No day asked for gives the system logs alone; no updater folder is no failure.
TEST_F(TelemetryTest, DaysZeroOrNegativeGiveOnlySystemLogs) {
  dir_.WriteFile("root/var/log/kern.log", "kernel\n");
  // Today's file exists, so its absence from the archive comes from the day count and not from a
  // missing file.
  dir_.WriteFile("base/data/log-10-05-2024.log", "today\n");
  for (int32_t days : {0, -2}) {
    SCOPED_TRACE(days);
    CapturedLog logs;
    const std::string bundle = "days" + std::to_string(days);
    ASSERT_TRUE(SendTelemetry(Ctx(), Request(bundle, days), *factory_, folders_).ok());
    EXPECT_THAT(ZipEntries(Stored(bundle)), ElementsAre("system/kern.log"));
    EXPECT_THAT(logs.Text(), HasSubstr("Updater log files not found, skipping"));
    // With no days to visit, no file is looked for, and so none is reported missing.
    EXPECT_THAT(logs.Text(), Not(HasSubstr("is missing")));
  }
}

// A host without any of the usual logs still uploads the agent's own.
TEST_F(TelemetryTest, NoSystemLogsIsOnlyAWarning) {
  // Nothing is created under the temporary root, so the search for system logs comes back empty.
  dir_.WriteFile("base/data/log-10-05-2024.log", "today\n");
  CapturedLog logs;
  ASSERT_TRUE(SendTelemetry(Ctx(), Request("bundle-nosys", 1), *factory_, folders_).ok());
  EXPECT_THAT(ZipEntries(Stored("bundle-nosys")), ElementsAre("logs/log-10-05-2024.log"));
  EXPECT_THAT(logs.Text(), HasSubstr("msg=\"Failed to get system logs directory\" "
                                     "error=\"unsupported operation\""));
}

// Runs the failing uploads one after another against the same service, each under its own bundle
// name. The checks after the loop then cover all of them together: no record and no stored file.
TEST_F(TelemetryTest, FailuresEndTheUploadAndTheServiceKeepsNothing) {
  // Two MiB of random data overflow the 1 MiB buffer, so part of the archive is already on its way
  // when the collector fails or cancels.
  dir_.WriteFile("root/var/log/syslog", RandomBytes(2 * kMiB));
  dir_.WriteFile("root/var/log/dpkg.log", "dpkg\n");
  struct Case {
    std::string name;
    std::string token_asset;
    // Runs as the collector; `cancel` ends the caller's context.
    std::function<base::Status(const base::Context&, bundle::Bundler&, const base::CancelFunc&)>
        collect;
    std::string want;                  // in the error's text
    const base::Kind* kind = nullptr;  // the error's kind, when it must have one
  };
  auto fsys = filesystem::CreateGlobalFilesystem();
  ASSERT_TRUE(fsys.ok());
  const std::string syslog = dir_.Path("root/var/log/syslog");
  const std::string dpkg = dir_.Path("root/var/log/dpkg.log");
  const Case cases[] = {
      {"collector fails", kAssetId,
       [&](const base::Context& ctx, bundle::Bundler& b, const base::CancelFunc&) {
         EXPECT_TRUE(b.AddFile(ctx, **fsys, "system", syslog, true).ok());
         return base::Status::Error("disk gone");
       },
       "failed to collect files for bundle - disk gone"},
      {"cancelled while data flows", kAssetId,
       [&](const base::Context& ctx, bundle::Bundler& b, const base::CancelFunc& cancel) {
         EXPECT_TRUE(b.AddFile(ctx, **fsys, "system", syslog, true).ok());
         cancel();
         // The collector ignores this failed add and reports success, so the cancellation has to
         // surface when the archive is closed, as the wanted text says.
         EXPECT_FALSE(b.AddFile(ctx, **fsys, "system", dpkg, true).ok());
         return base::OkStatus();
       },
       "failed to close zip bundler - context canceled", &base::kCanceled},
      {"cancelled before anything was sent", kAssetId,
       [&](const base::Context&, bundle::Bundler&, const base::CancelFunc& cancel) {
         // Nothing has been added yet. The wanted text is just the context's error, without the
         // prefix of the step that reports it.
         cancel();
         return base::OkStatus();
       },
       "context canceled", &base::kCanceled},
      {"token of another asset", "asset-other",
       [&](const base::Context& ctx, bundle::Bundler& b, const base::CancelFunc&) {
         // The token was minted for asset-other while the request names asset-7, and the service's
         // refusal must reach the caller's error text.
         return b.AddFile(ctx, **fsys, "system", dpkg, true);
       },
       "storage token is for another asset"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new context, because a cancelled one stays cancelled.
    auto ctx_cancel = base::WithCancel(Ctx());
    auto& ctx = ctx_cancel.first;
    auto& cancel = ctx_cancel.second;
    const std::string bundle = "failed-" + std::to_string(++n);
    // The lambda fits the three-argument collectors to FileCollector by handing them this case's
    // cancel function.
    const base::Status s = SendTelemetryWithFiles(
        ctx, Request(bundle, 1, c.token_asset), *factory_,
        [&](const base::Context& cctx, bundle::Bundler& b) { return c.collect(cctx, b, cancel); });
    cancel();
    EXPECT_THAT(s.message(), HasSubstr(c.want));
    if (c.kind != nullptr) {
      EXPECT_TRUE(base::Is(s, *c.kind)) << s.message();
    }
  }
  EXPECT_TRUE(storage_->Telemetry().empty());
  std::error_code ec;
  // If no upload got far enough to create the folder, is_empty sets `ec`; that counts as nothing
  // kept as well.
  EXPECT_TRUE(fs::is_empty(dir_.Path("storage/telemetry"), ec) || ec);
}

// Records what the daily-log helper adds.
class RecordingBundler final : public bundle::Bundler {
 public:
  // The helper under test is expected to add single files, so adding a folder returns an error and
  // records nothing.
  base::Status AddFS(const base::Context&, filesystem::Filesystem&, std::string_view,
                     std::string_view, const tree::PathFilter*, bool) override {
    return base::Status::Error("unexpected");
  }
  base::Status AddFile(const base::Context&, filesystem::Filesystem&, std::string_view prefix,
                       std::string_view path, bool flatten) override {
    // Without flattening, an entry would carry the file's path instead of its base name.
    EXPECT_TRUE(flatten);
    // Prefix and base name are joined as in "logs:log-28-10-2024.log", in call order, so the
    // comparison also pins newest first.
    added.push_back(std::string(prefix) + ":" + fs::path(path).filename().string());
    return base::OkStatus();
  }
  base::Status Close() override { return base::OkStatus(); }
  void OnFileComplete(bundle::OnFileCompleteFunc) override {}
  void OnWrite(bundle::OnWriteFunc) override {}
  std::vector<std::string> added;
};

// Days are calendar days of the local zone: across a daylight-saving change no date is named
// twice and none is skipped.
TEST(DailyLogFilesTest, EachLocalDateOnceAcrossDaylightSavingChanges) {
  ScopedTZ tz("Europe/Berlin");
  testing_util::TempDir dir;
  // Missing files are skipped by the helper, so each wanted date needs a file. 29 March lies one
  // day before the spring window and would reveal a count that runs too far.
  for (const char* d : {"26-10-2024", "27-10-2024", "28-10-2024", "29-03-2024", "30-03-2024",
                        "31-03-2024", "01-04-2024", "31-12-2023", "01-01-2024"}) {
    dir.WriteFile(std::string("log-") + d + ".log", "x\n");
  }
  auto fsys = filesystem::CreateGlobalFilesystem();
  ASSERT_TRUE(fsys.ok());
  struct Case {
    std::string name;
    base::Time now;  // UTC instant
    // Its length also serves as the number of days asked for.
    std::vector<std::string> want;
  };
  // Stepping back by 24 hours would name 27 October twice in the first case and skip 31 March in
  // the second. In the third, 23:30 UTC on 31 December is already 00:30 on 1 January in Berlin, so
  // the local date must decide.
  const Case cases[] = {
      // 23:30 CET on the 28th: 48 hours earlier it was 00:30 CEST on the 27th.
      {"autumn, clocks go back",
       base::Time::Date(2024, 10, 28, 22, 30),
       {"logs:log-28-10-2024.log", "logs:log-27-10-2024.log", "logs:log-26-10-2024.log"}},
      // 00:30 CEST on 1 April: 24 hours earlier it was 23:30 CET on 30 March.
      {"spring, clocks go forward",
       base::Time::Date(2024, 3, 31, 22, 30),
       {"logs:log-01-04-2024.log", "logs:log-31-03-2024.log", "logs:log-30-03-2024.log"}},
      {"new year",
       base::Time::Date(2023, 12, 31, 23, 30),
       {"logs:log-01-01-2024.log", "logs:log-31-12-2023.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBundler b;
    // The instant is passed in directly, so this context needs no fake clock.
    addDailyLogFiles(base::Context(), **fsys, b, "logs", dir.path().string(),
                     static_cast<int32_t>(c.want.size()), c.now);
    EXPECT_EQ(b.added, c.want);
  }
}

}  // namespace
}  // namespace agent::tasks

/*
 * Tests the status code at three levels: the switch rule of bare states, the notifier's setters
 * and request handler called directly, and the same handler reached through a real unix socket.
 * The direct tests drive one in-memory notifier and read the effect back through snapshots, so
 * within a test each step relies on the state the steps before it left. The socket tests start a
 * server in a temporary folder and talk to it with small blocking client helpers. Rejected
 * requests look alike to a client, an empty reply, so those tests turn to the captured log for the
 * reason.
 */
#include "pkg/agent/status/status.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/sinkkit/log/log.h"
#include "testing/util/captured_log.h"
#include "testing/util/temp_dir.h"

namespace agent::status {
namespace {

using ::testing::HasSubstr;

// A smaller number is stronger, so restore_running (2) gives way to backup_scanning (1) but not to
// paused (3). The finished and cancelled states are priority 3 and get past a running state only
// through the exception for endings. That exception is tied to the kind of work: backup_finished
// ends a backup but is refused while a restore runs.
TEST(StateTest, SwitchRules) {
  struct Case {
    std::string_view from, to;
    bool allowed;
  };
  const Case cases[] = {
      {"", StateStarting, true},
      {StateIdle, StateBackupScanning, true},
      {StateBackupScanning, StateBackupRunning, true},
      {StateBackupRunning, StateIdle, false},
      {StateBackupRunning, StateStopped, false},
      {StateBackupRunning, StateExecutionError, false},
      {StateBackupRunning, StateRestoreRunning, false},
      {StateBackupRunning, StateBackupFinished, true},
      {StateBackupError, StateBackupFinished, true},
      {StateBackupError, StateBackupRunning, true},
      {StateBackupFinished, StateIdle, true},
      {StateRestoreRunning, StateBackupScanning, true},
      {StateRestoreRunning, StatePaused, false},
      {StateRestoreRunning, StateRestoreError, true},
      {StateRestoreRunning, StateRestoreFinished, true},
      {StateRestoreError, StateRestoreCancelled, true},
      {StateRestoreRunning, StateBackupFinished, false},
      {StateExecutionError, StateIdle, true},
      {"some other text", StateBackupRunning, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(State(c.from).CanSwitch(State(c.to)), c.allowed) << c.from << " -> " << c.to;
  }
}

// The two error states of running work keep that work's priority and still count as running, so a
// failed backup holds off idle just as a live one does. The finished and cancelled states drop to
// 3, which is what lets any state follow them.
TEST(StateTest, Kinds) {
  struct Case {
    std::string_view state;
    int priority;
    bool error, backup_running, restore_running, backup_allowed;
  };
  const Case cases[] = {
      {"", 3, false, false, false, true},
      {StateStarting, 3, false, false, false, true},
      {StateStopped, 3, false, false, false, false},
      {StateIdle, 3, false, false, false, true},
      {StatePaused, 3, false, false, false, true},
      {StateUnpaired, 3, false, false, false, false},
      {StateBackupScanning, 1, false, true, false, false},
      {StateBackupRunning, 1, false, true, false, false},
      {StateBackupFinished, 3, false, false, false, true},
      {StateBackupError, 1, true, true, false, false},
      {StateRestoreRunning, 2, false, false, true, true},
      {StateRestoreFinished, 3, false, false, false, true},
      {StateRestoreCancelled, 3, false, false, false, true},
      {StateRestoreError, 2, true, false, true, true},
      {StateExecutionError, 3, true, false, false, true},
  };
  for (const Case& c : cases) {
    const State s(c.state);
    EXPECT_EQ(s.Priority(), c.priority) << c.state;
    EXPECT_EQ(s.IsError(), c.error) << c.state;
    EXPECT_EQ(s.IsBackupRunning(), c.backup_running) << c.state;
    EXPECT_EQ(s.IsRestoreRunning(), c.restore_running) << c.state;
    EXPECT_EQ(s.IsBackupAllowed(), c.backup_allowed) << c.state;
  }
  // The metered flag belongs to the record, not to the state, so the same idle state allows a
  // backup by itself and forbids it inside this record. The state named paused does not block a
  // backup.
  AgentStatus idle_metered{.State = StateIdle, .PauseOnMetered = true};
  EXPECT_TRUE(idle_metered.State.IsBackupAllowed());
  EXPECT_FALSE(idle_metered.IsBackupAllowed());
  AgentStatus paused{.State = StatePaused};
  EXPECT_TRUE(paused.IsBackupAllowed());
}

TEST(StatusNotifierTest, SettersFollowTheSwitchRule) {
  ImplStatusNotifier n;
  n.SetProgressState(StateBackupRunning, 42.5f, 100, 1000, 500, "/a", "asset");
  n.SetState(StateIdle);  // refused while the backup runs
  EXPECT_EQ(n.Snapshot().State, StateBackupRunning);
  // An accepted SetState would have cleared the file, so this shows that the refused call left the
  // progress values alone as well as the state.
  EXPECT_EQ(n.Snapshot().File, "/a");

  n.SetError(StateExecutionError, "nope");  // refused: weaker state
  EXPECT_EQ(n.Snapshot().State, StateBackupRunning);
  n.SetError(StateIdle, "not an error state");
  // Covers both refused calls above: neither message may be stored, because the error text changes
  // only together with the state.
  EXPECT_EQ(n.Snapshot().Error, "");

  // Accepted because backup_error has the same priority as backup_running, 1 against 1.
  n.SetError(StateBackupError, "disk gone");
  AgentStatus s = n.Snapshot();
  EXPECT_EQ(s.State, StateBackupError);
  EXPECT_EQ(s.Error, "disk gone");
  EXPECT_EQ(s.Progress, 0);
  EXPECT_EQ(s.File, "");
  EXPECT_EQ(s.TotalSize, 0u);
  // The asset must become absent, not empty: ToJSON writes the key for a present but empty value.
  EXPECT_FALSE(s.SourceAssetID.has_value());

  n.SetProgressState(StateBackupRunning, 1, 2, 3, 4, "/b", std::nullopt);  // clears the error
  EXPECT_EQ(n.Snapshot().Error, "");
  EXPECT_EQ(n.Snapshot().ProcessedSize, 4u);

  // Priority 3 against 1 would be refused, so this passes only as the end of a backup. Once it is
  // set, the current priority is 3 and the switch to idle below is allowed too.
  n.SetState(StateBackupFinished);
  s = n.Snapshot();
  EXPECT_EQ(s.State, StateBackupFinished);
  EXPECT_EQ(s.Speed, 0u);
  EXPECT_EQ(s.File, "");
  n.SetState(StateIdle);
  EXPECT_EQ(n.Snapshot().State, StateIdle);
  // Both states are priority 3, so the switch rule alone would let this through; the refusal comes
  // from the separate check for error states.
  n.SetState(StateExecutionError);  // error states only through SetError
  EXPECT_EQ(n.Snapshot().State, StateIdle);
}

TEST(StatusNotifierTest, RequestFlagsAreTakenOnce) {
  ImplStatusNotifier n;
  ASSERT_TRUE(n.HandleRequest(R"({"Id":1})").ok());
  // A second request before the first is taken merges with it: the flag is a bool, not a count, so
  // one read uses up both.
  ASSERT_TRUE(n.HandleRequest(R"({"Id":1})").ok());
  EXPECT_TRUE(n.GetBackupRequestFlag());
  EXPECT_FALSE(n.GetBackupRequestFlag());

  n.SetUploadLogsResult("https://link", base::OkStatus());
  // A failed upload stores only its error text. The link passed with it is dropped, and the link
  // of the earlier success stays beside the new error.
  n.SetUploadLogsResult("ignored", base::Status::Error("upload failed"));
  EXPECT_EQ(n.Snapshot().UploadLogsURL, "https://link");
  EXPECT_EQ(n.Snapshot().UploadLogsError, "upload failed");
  EXPECT_FALSE(n.GetUploadLogsRequestFlag());  // not raised: the results stay
  EXPECT_EQ(n.Snapshot().UploadLogsURL, "https://link");
  ASSERT_TRUE(n.HandleRequest(R"({"Id":2})").ok());
  // Taking a raised request also wipes the link and the error, so the outcome of an earlier upload
  // cannot be read as that of the new one.
  EXPECT_TRUE(n.GetUploadLogsRequestFlag());
  EXPECT_EQ(n.Snapshot().UploadLogsURL, "");
  EXPECT_EQ(n.Snapshot().UploadLogsError, "");
  EXPECT_FALSE(n.GetUploadLogsRequestFlag());
}

TEST(StatusNotifierTest, StatusJSON) {
  AgentStatus fresh;
  // A fresh record still writes its zero values, with the zero time as year 1; only the asset and
  // the two upload keys are left out. The "?" fallback makes a failed encoding show up as a
  // mismatch.
  EXPECT_EQ(fresh.ToJSON().value_or("?"),
            R"({"agent_id":"","tenant_id":"","version":"","state":"","progress":0,"file":"",)"
            R"("speed":0,"error":"","last_backup":"0001-01-01T00:00:00Z",)"
            R"("pause_on_metered":false,"fda_required":false,"total_size":0,"processed_size":0})");

  AgentStatus full{.AgentID = "a",
                   .TenantID = "t",
                   .Version = "v",
                   .State = StateRestoreRunning,
                   .Progress = 12.5f,
                   .File = "/x<y>",
                   .Speed = 7,
                   .Error = "",
                   .LastBackup = base::Time::Unix(1700000000, 5).WithOffset(3600),
                   .PauseOnMetered = true,
                   .FDARequired = false,
                   .TotalSize = 9,
                   .ProcessedSize = 3,
                   .SourceAssetID = "",
                   .UploadLogsURL = "u",
                   .UploadLogsError = "e"};
  EXPECT_EQ(full.ToJSON().value_or("?"),
            R"({"agent_id":"a","tenant_id":"t","version":"v","state":"restore_running",)"
            R"("progress":12.5,"file":"/x\u003cy\u003e","speed":7,"error":"",)"
            R"("last_backup":"2023-11-14T23:13:20.000000005+01:00","pause_on_metered":true,)"
            R"("fda_required":false,"total_size":9,"processed_size":3,"source_asset_id":"",)"
            R"("upload_logs_url":"u","upload_logs_error":"e"})");
}

TEST(StatusNotifierTest, StatusJSONReadsBack) {
  // TotalSize is the largest 64-bit value, 2^64 - 1, which a double cannot hold exactly, so sizes
  // have to be decoded as integers to survive the round trip.
  AgentStatus full{.AgentID = "a",
                   .TenantID = "t",
                   .Version = "v",
                   .State = StateBackupError,
                   .Progress = 42.5f,
                   .File = "/x<y>",
                   .Speed = 3145728,
                   .Error = "boom",
                   .LastBackup = base::Time::Unix(1700000000, 5).WithOffset(-7200),
                   .PauseOnMetered = true,
                   .FDARequired = true,
                   .TotalSize = 18446744073709551615u,
                   .ProcessedSize = 3,
                   .SourceAssetID = "",
                   .UploadLogsURL = "u",
                   .UploadLogsError = "e"};
  auto back = AgentStatus::FromJSON(full.ToJSON().value_or("?"));
  ASSERT_TRUE(back.ok()) << back.status().message();
  // Comparing the two encodings checks all the written fields at once. The fallbacks differ so
  // that two failed encodings would not count as equal.
  EXPECT_EQ(back->ToJSON().value_or("!"), full.ToJSON().value_or("?"));
  EXPECT_EQ(back->LastBackup.Offset(), -7200);

  // Keys in any letter case, an exact match preferred; unknown keys and nulls are skipped.
  back = AgentStatus::FromJSON(
      R"({"AGENT_ID":"x","agent_id":"y","State":"idle","source_asset_id":null,"extra":[1]})");
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->AgentID, "y");
  EXPECT_EQ(back->State, StateIdle);
  // A null leaves the optional absent, unlike the empty text in the round trip above, which stays
  // present.
  EXPECT_FALSE(back->SourceAssetID.has_value());
  EXPECT_TRUE(back->LastBackup.IsZero());

  // Text that is no object is refused, a bare null included, although the request handler accepts
  // null. The rest are values of the wrong kind or range, such as 1e300, which is too large for a
  // float.
  for (const char* bad :
       {"", "[]", "null", "{", R"({"speed":-1})", R"({"speed":1.5})", R"({"state":7})",
        R"({"progress":1e300})", R"({"last_backup":"today"})", R"({"fda_required":"yes"})"}) {
    EXPECT_FALSE(AgentStatus::FromJSON(bad).ok()) << bad;
  }
}

TEST(StatusNotifierTest, HandlerAnswersCommands) {
  ImplStatusNotifier n;
  n.SetAgentID("agent-1");
  // A missing id counts as 0, so an empty object and null both ask for the status. The key matches
  // in any letter case, and other keys are ignored.
  for (const char* status_request : {"{}", R"({"id":0})", R"({"ID":0,"other":[1]})", "null"}) {
    auto reply = n.HandleRequest(status_request);
    ASSERT_TRUE(reply.ok()) << status_request << ": " << reply.status().message();
    EXPECT_THAT(*reply, HasSubstr(R"("agent_id":"agent-1","tenant_id":"","version":"1.15.21")"));
  }
  // The handler writes the version into the stored record, not just into the reply, so a later
  // snapshot carries it.
  EXPECT_EQ(n.Snapshot().Version, "1.15.21");

  EXPECT_EQ(n.HandleRequest(R"({"Id":7})").status().message(), "unknown command received: 7");
  EXPECT_FALSE(n.GetBackupRequestFlag());
  // The text "1" and the number 1.5 are close to the backup command but must not be converted to
  // it; the flag check after the loop confirms that none of these raised the request.
  for (const char* bad : {"", "not json", "[1]", R"({"Id":"1"})", R"({"Id":1.5})"}) {
    auto reply = n.HandleRequest(bad);
    ASSERT_FALSE(reply.ok()) << bad;
    EXPECT_THAT(reply.status().message(), HasSubstr("failed to unmarshal JSON: ")) << bad;
  }
  EXPECT_FALSE(n.GetBackupRequestFlag());
}

// ---- over a real socket ----

using testing_util::CapturedLog;

// Returns a descriptor the caller must close, or -1. It sets no time-out, so a read on it blocks
// until the server sends something or ends the connection.
int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads until the server closes the connection.
std::string Exchange(const std::string& path, std::string_view request) {
  const int fd = Connect(path);
  EXPECT_GE(fd, 0);
  // This text differs from an empty reply, so a check that expects "" cannot pass merely because
  // the connection failed.
  if (fd < 0) return "<no connection>";
  (void)!write(fd, request.data(), request.size());
  std::string reply;
  char buf[4096];
  // The loop ends at the end of the stream and on an error alike, so a connection the server drops
  // without an answer yields an empty string either way. The writing side stays open meanwhile, so
  // the reply must come without the server seeing the stream end.
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

TEST(StatusSocketTest, AnswersRequestsAndEndsOnlyTheConnectionsOfBadClients) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("tray.sock");
  // Declared before the notifier, so it is destroyed after it and is still capturing while the
  // server shuts down.
  CapturedLog log;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [notifier, started] = CreateIPCStatusNotifier(ctx, path);
  ASSERT_TRUE(started.ok()) << started.message();
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a unix socket on Linux needs write permission on its file, so this mode lets
  // processes of other users in.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  notifier->SetTenantID("tenant-9");

  EXPECT_THAT(Exchange(path, R"({"Id":0})"), HasSubstr(R"("tenant_id":"tenant-9")"));
  EXPECT_EQ(Exchange(path, R"({"Id":1})"), "");
  // An accepted command and a rejected one both give an empty reply, so the flag is what proves
  // that the request was carried out.
  EXPECT_TRUE(notifier->GetBackupRequestFlag());
  EXPECT_EQ(Exchange(path, R"({"Id":2})"), "");
  EXPECT_TRUE(notifier->GetUploadLogsRequestFlag());

  // Each of these ends only its own connection, without a reply.
  EXPECT_EQ(Exchange(path, R"({"Id":7})"), "");
  EXPECT_EQ(Exchange(path, "{not json"), "");
  // The request is 6 + 30000 + 30000 + 1 = 60007 bytes, under the limit of 65536, so it is the
  // nesting limit of 512 that has to stop it.
  EXPECT_EQ(Exchange(path, R"({"Id":)" + std::string(30000, '[') + std::string(30000, ']') + "}"),
            "");
  // Blanks never begin a JSON value, so nothing but the size limit can end this request early.
  EXPECT_EQ(Exchange(path, std::string(ipc::kMaxRequestSize + 1000, ' ')), "");
  {
    const int fd = Connect(path);  // disconnects mid-request
    ASSERT_GE(fd, 0);
    (void)!write(fd, "{\"Id\"", 5);
    close(fd);
  }
  {
    const int silent = Connect(path);  // connects and sends nothing: cut off after 3 s
    ASSERT_GE(silent, 0);
    char c;
    // Blocks until the server gives up on the silent client; 0 means an orderly close with no data
    // sent.
    EXPECT_EQ(read(silent, &c, 1), 0);
    close(silent);
  }
  EXPECT_THAT(Exchange(path, "{}"), HasSubstr(R"("version":"1.15.21")"));
  EXPECT_FALSE(notifier->GetBackupRequestFlag());

  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("IPC server: failed to handle request\" error=\"unknown command "
                              "received: 7\""));
  EXPECT_THAT(text, HasSubstr("failed to unmarshal JSON"));
  EXPECT_THAT(text, HasSubstr("failed to unmarshal JSON: JSON nested deeper than 512 levels"));
  EXPECT_THAT(text, HasSubstr("message exceeds the limit of 65536 bytes"));
  EXPECT_THAT(text, HasSubstr("read: i/o timeout"));

  // Cancelling the context stops the server and removes its socket.
  cancel();
  // The server stops in its own time after the cancel, so the test polls for up to 100 x 20 ms = 2
  // s. The notifier is still alive here, which shows that the context alone ends the server.
  for (int i = 0; i < 100 && std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StatusSocketTest, StartRemovesWhatARunLeftAndMovesAFolderAside) {
  testing_util::TempDir dir;
  // The servers of this test share one context that is not cancelled between them, so each one
  // ends when its notifier is destroyed.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  // A stale file, and a link whose target must survive.
  const std::string target = dir.WriteFile("target", "keep me");
  for (int kind = 0; kind < 2; ++kind) {
    const std::string path = dir.Path("stale.sock");
    if (kind == 0) {
      dir.WriteFile("stale.sock", "left over");
    } else {
      // symlink fails on an existing name, so this also relies on the first round's socket having
      // been removed along with its notifier.
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    auto [n, st] = CreateIPCStatusNotifier(ctx, path);
    ASSERT_TRUE(st.ok()) << st.message();
    struct stat s;
    // lstat does not follow links, so it shows that the link itself was replaced by the socket.
    ASSERT_EQ(lstat(path.c_str(), &s), 0);
    EXPECT_TRUE(S_ISSOCK(s.st_mode));
    n.reset();
  }
  EXPECT_EQ(testing_util::TempDir::ReadFile(target), "keep me");

  // A folder someone made at the path is kept, content and all, under a new name beside it, and
  // the socket starts.
  const std::string folder = dir.Path("folder.sock");
  dir.WriteFile("folder.sock/content", "x");
  // A link inside the folder checks that moving the folder does not touch what its entries point
  // to.
  ASSERT_EQ(symlink(target.c_str(), dir.Path("folder.sock/link").c_str()), 0);
  CapturedLog log;
  auto [n, st] = CreateIPCStatusNotifier(ctx, folder);
  ASSERT_TRUE(st.ok()) << st.message();
  struct stat s;
  ASSERT_EQ(lstat(folder.c_str(), &s), 0);
  EXPECT_TRUE(S_ISSOCK(s.st_mode));
  std::vector<std::string> aside;
  // The new name ends in a suffix the test does not know, so it is found by its prefix. Exactly
  // one match is required before the first entry is used.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("folder.sock.aside-")) {
      aside.push_back(e.path().string());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing_util::TempDir::ReadFile(aside[0] + "/content"), "x");
  EXPECT_EQ(testing_util::TempDir::ReadFile(target), "keep me");
  EXPECT_THAT(log.Text(), HasSubstr("path=" + folder + " moved_to=" + aside[0]));
  EXPECT_EQ(Exchange(folder, R"({"Id":1})"), "");
  EXPECT_TRUE(n->GetBackupRequestFlag());
}

}  // namespace
}  // namespace agent::status

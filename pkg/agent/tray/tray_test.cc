// The tray icon under a virtual X server (Xvfb, started here) on a private session bus (the test
// runs under dbus-run-session), with a stand-in agent on a status socket, a notification server
// of our own on the bus and the clipboard read back with xclip.
#include "pkg/agent/tray/tray.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/tray/view.h"
#include "pkg/base/io.h"
#include "pkg/base/task_group.h"
#include "pkg/translator/translator.h"
#include "testing/util/temp_dir.h"

// POSIX leaves the declaration of environ to the program. It is read here when starting child
// processes and when copying the environment.
extern char** environ;

// GTK, fontconfig and the accessibility bridge keep process-lifetime allocations.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this hook up by its C name and reads one suppression pattern per line. A
  // leak is dropped when a frame of its allocation stack matches, so leaks made inside these
  // libraries are hidden while the test's own still count.
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libatk\nleak:libayatana\nleak:libdbusmenu\nleak:libharfbuzz\nleak:libX11.so\n";
}

namespace agent::tray {
namespace {

namespace st = agent::status;
using std::chrono::milliseconds;

// Runs a program with the process's environment; returns its exit status and standard output.
struct Ran {
  // Stays -1 when the program could not be started, and is also -1 when a signal ended it, so 0
  // stands only for a normal, successful exit.
  int code = -1;
  std::string out;
};
// Standard output and standard error share one pipe, so out holds both in the order they were
// written. The pipe is drained before waitpid: waiting first would hang on a child that fills the
// pipe and blocks. An empty env passes on the current environment.
Ran RunProgram(const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
  int pipe_fds[2];
  // O_CLOEXEC closes both original ends in the child at exec. The copies made by adddup2 on 1 and
  // 2 do not carry the flag and stay open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  // Taken only after env is complete, because growing env could move its strings and leave these
  // pointers dangling.
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  // posix_spawnp returns the error number itself instead of setting errno, and searches PATH when
  // the name has no slash.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the read loop, which would otherwise never see the end
  // of the stream.
  close(pipe_fds[1]);
  Ran ran;
  if (rc != 0) {
    close(pipe_fds[0]);
    return ran;
  }
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof(buf))) > 0;) ran.out.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program that exits with 1 gives 1; one ended by SIGSEGV gives -1.
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// Xvfb on a display number it picks itself.
class VirtualDisplay {
 public:
  ~VirtualDisplay() {
    // 0 means that no server was started. Without this check kill(0, SIGTERM) would signal the
    // test's whole process group.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The display name (":N"), or an error text.
  bool Start(std::string& display_or_error) {
    // Made without O_CLOEXEC because Xvfb must inherit the write end, whose number it gets in
    // -displayfd.
    int fds[2];
    if (pipe(fds) != 0) {
      display_or_error = "pipe failed";
      return false;
    }
    const std::string fd = std::to_string(fds[1]);
    // With -displayfd the server chooses a free display number and writes it, ended by a newline,
    // once it is ready for clients. Reading that line therefore also serves as the wait for
    // start-up.
    const char* argv[] = {"Xvfb",       "-displayfd", fd.c_str(), "-screen", "0",
                          "640x480x24", "-nolisten",  "tcp",      nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc =
        posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy closed, an Xvfb that dies early ends the stream, and the loop below
    // stops at once instead of waiting out its timeout.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      // The value is unspecified after a failed spawn; 0 keeps the destructor from signalling an
      // unrelated process.
      pid_ = 0;
      display_or_error = "Xvfb cannot be started: " + std::string(strerror(rc));
      return false;
    }
    std::string number;
    // The ten seconds apply to each byte, not to the whole line. The bytes "99" and a newline give
    // number "99" and the display name ":99".
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      display_or_error = "Xvfb did not report its display";
      return false;
    }
    display_or_error = ":" + number;
    return true;
  }

 private:
  pid_t pid_ = 0;
};

// Answers the status socket with a record set by the test, immediately, and counts the
// back-up-now requests.
class StandInAgent {
 public:
  // The socket listens before the task starts, so a client may connect as soon as the constructor
  // returns, even if the loop has not run yet.
  explicit StandInAgent(std::string path) : path_(std::move(path)) {
    fd_ = base::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd_.get(), 8) != 0) {
      ADD_FAILURE() << "stand-in agent cannot listen on " << path_;
    }
    (void)task_.Start(base::Context::Background(), [this](const base::Context& ctx) {
      while (!ctx.Done()) {
        pollfd p{fd_.get(), POLLIN, 0};
        // The 20 ms limit brings the loop back to ctx.Done() regularly, so stopping does not
        // depend on another client connecting.
        if (poll(&p, 1, 20) != 1) continue;
        base::UniqueFd conn(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0) continue;
        // Connections are served one after another, so the deadline keeps a client that sends
        // nothing from holding up the others.
        auto request = st::ipc::ReadAvailable(
            conn.get(), std::chrono::steady_clock::now() + std::chrono::seconds(2));
        if (!request.ok()) continue;
        auto cmd = st::ipc::ParseAgentCommand(*request);
        if (!cmd.ok()) continue;
        // A backup request is only counted and gets no reply bytes; a status request gets the
        // current record as JSON.
        if (cmd->Id == st::ipc::Command::CmdBackupNow) {
          ++backup_requests;
        } else if (cmd->Id == st::ipc::Command::CmdStatus) {
          std::string reply;
          {
            // Held only while the record is turned into text, so Set does not wait for the socket
            // write.
            std::lock_guard lock(mu_);
            reply = record_.ToJSON().value_or("");
          }
          (void)!write(conn.get(), reply.data(), reply.size());
        }
      }
      return base::OkStatus();
    });
  }
  // The task is stopped first because its loop uses the members. Removing the socket file makes
  // later connects to the path fail, which is how a test lets the agent go away, and frees the
  // path for another bind.
  ~StandInAgent() {
    (void)task_.Stop();
    unlink(path_.c_str());
  }
  // Called on the test's thread while the task may be answering; the lock makes each reply carry
  // either the old record or the new one, never a mix.
  void Set(st::AgentStatus s) {
    std::lock_guard lock(mu_);
    record_ = std::move(s);
  }

  // Atomic because the task counts while the test's thread reads.
  std::atomic<int> backup_requests{0};

 private:
  const std::string path_;
  base::UniqueFd fd_;
  std::mutex mu_;
  st::AgentStatus record_;
  base::BackgroundTask task_;
};

// org.freedesktop.Notifications on the session bus, keeping every Notify call. Served on the
// main thread's loop.
class NotificationServer {
 public:
  struct Call {
    std::string app, icon, summary, body;
    // The defaults differ from what the tests expect (0 here and for the two counts, -1 for
    // expiry), so a field that was not filled in fails its check.
    guint32 replaces = 99;
    gint32 expiry = 0;
    size_t actions = 99, hints = 99;
  };

  bool Start(std::string& error) {
    GError* err = nullptr;
    const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    // Opens a connection of its own, where g_bus_get_sync would hand out the one shared by the
    // process. The message-bus flag makes it register with the bus, without which it could not own
    // a name.
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) {
      error = err->message;
      g_error_free(err);
      return false;
    }
    // GDBus checks incoming arguments against this description, so it has to agree with the format
    // string in the handler below and with the "(u)" it returns.
    static const char kXml[] =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method></interface></node>";
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          Call c;
          const gchar *app, *icon, *summary, *body;
          GVariantIter *actions, *hints;
          // "&s" lends pointers into params without copying, hence the assignments to std::string
          // below. The two containers come back as allocated iterators, which must be freed.
          g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &c.replaces, &icon, &summary, &body,
                        &actions, &hints, &c.expiry);
          c.app = app;
          c.icon = icon;
          c.summary = summary;
          c.body = body;
          c.actions = g_variant_iter_n_children(actions);
          c.hints = g_variant_iter_n_children(hints);
          g_variant_iter_free(actions);
          g_variant_iter_free(hints);
          auto* server = static_cast<NotificationServer*>(self);
          server->calls.push_back(c);
          // The size after the push serves as the notification's ID, so the first call gets 1 and
          // no call gets 0.
          g_dbus_method_invocation_return_value(
              invocation, g_variant_new("(u)", static_cast<guint32>(server->calls.size())));
        },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the name is taken, so a caller that finds the name also
    // finds the Notify method behind it.
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", node_->interfaces[0],
                                      &vtable, this, nullptr, &err);
    return Name("RequestName", error);
  }

  // Takes or gives up the well-known name ("RequestName" or "ReleaseName").
  bool Name(const char* method, std::string& error) {
    GError* err = nullptr;
    // RequestName takes flags besides the name, ReleaseName the name alone, hence the two argument
    // tuples. Waiting here on the main thread does not block the reply, because GDBus reads the
    // socket on a worker thread.
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        std::string_view(method) == "RequestName"
            ? g_variant_new("(su)", "org.freedesktop.Notifications", 4u)
            : g_variant_new("(s)", "org.freedesktop.Notifications"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (reply == nullptr) {
      error = err->message;
      g_error_free(err);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  std::vector<Call> calls;  // main thread only

 private:
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
};

// Shared by every test of the program: one display, one notification server.
VirtualDisplay* display = nullptr;
NotificationServer* notifications = nullptr;
// Empty while everything works. The set-up step that fails writes its reason here, and SetUp then
// skips every test with it.
std::string skip_reason;

class TrayTest : public ::testing::Test {
 protected:
  // The steps build on each other: the bus address must exist, Xvfb supplies the name for DISPLAY,
  // and only then can gtk_init_check open it. The variables are set first because GTK reads them
  // while it starts. NO_AT_BRIDGE keeps the accessibility bridge from looking for its own bus.
  static void SetUpTestSuite() {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      skip_reason = "no session bus: run under dbus-run-session";
      return;
    }
    display = new VirtualDisplay();
    std::string name;
    if (!display->Start(name)) {
      skip_reason = name;
      return;
    }
    setenv("DISPLAY", name.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("LANG", "C.UTF-8", 1);
    if (!gtk_init_check(nullptr, nullptr)) {
      skip_reason = "GTK cannot open " + name;
      return;
    }
    notifications = new NotificationServer();
    std::string error;
    if (!notifications->Start(error)) skip_reason = "no notification server: " + error;
  }
  // When set-up ended for lack of a bus, display is still null and the delete does nothing;
  // otherwise it ends Xvfb and waits for it.
  static void TearDownTestSuite() {
    delete display;  // the notification server's connection lives with the process
    display = nullptr;
  }
  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  }

  // Runs the main loop until `done` holds or five seconds pass.
  static bool LoopUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before anything else, so one that already holds returns true without
    // running the loop. Each pass handles all the events that are ready without blocking, then
    // sleeps 5 ms.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  // The clipboard as another program sees it; our main loop serves the request meanwhile.
  static std::string ReadClipboard() {
    // In X11 the clipboard's owner delivers the text on request, and here the owner is this
    // process. Running xclip on the main thread would deadlock: it would wait for an answer that
    // only the main loop can give.
    auto ran = std::async(std::launch::async, [] {
      return RunProgram({"xclip", "-o", "-selection", "clipboard"});
    });
    LoopUntil([&] { return ran.wait_for(milliseconds(0)) == std::future_status::ready; });
    Ran r = ran.get();
    EXPECT_EQ(r.code, 0) << r.out;
    return r.out;
  }

  // Goes through the same MakeView as the tray, so comparing with it checks that the widgets
  // follow the view, not that the texts are right. The literal strings in the tests cover those.
  static TrayView Expected(const st::AgentStatus& s) {
    return MakeView(s, [](std::string_view key) { return translator::T(key); });
  }

  // The fixture object is new for each test, so socket files in this directory do not collide
  // between tests.
  testing_util::TempDir dir_;
};

TEST_F(TrayTest, MenuAndIconFollowTheAgent) {
  // An optional, so that the test can destroy the agent midway with reset().
  std::optional<StandInAgent> agent(std::in_place, dir_.Path("agent.sock"));
  auto requester = CreateIPCStatusRequester({.socket_path = dir_.Path("agent.sock")});
  // The callback refers to requester, which is declared earlier and so outlives ui and its click
  // task.
  TrayUI ui(NormalIcon(), WarningIcon(), [&] { requester->BackupNow(); });
  ASSERT_TRUE(ui.InitUI().ok());

  // Before the first poll: the empty record.
  EXPECT_EQ(ui.GetItem(TrayUI::Item::kVersion).title, "Version is not available");
  EXPECT_EQ(ui.GetItem(TrayUI::Item::kVersion).tooltip, "Agent version");
  EXPECT_EQ(ui.GetItem(TrayUI::Item::kAgentID).title, "ID is not available");
  EXPECT_FALSE(ui.GetItem(TrayUI::Item::kFullDiskAccess).visible);
  EXPECT_EQ(ui.GetItem(TrayUI::Item::kFullDiskAccess).title, "Full Disk Access");
  EXPECT_EQ(ui.GetItem(TrayUI::Item::kBackupNow).title, "Backup now");
  EXPECT_FALSE(ui.GetItem(TrayUI::Item::kCopyErrorDetails).enabled);
  EXPECT_EQ(ui.Title(), "Orvel Backup Agent\nIdle");
  EXPECT_EQ(ui.IconPath(), ui.NormalIconPath());

  // Declared after requester and ui because its task uses both; it is destroyed before them even
  // when an assertion leaves the test early. The 20 ms interval lets a new record arrive well
  // within the wait of LoopUntil.
  base::BackgroundTask poll;
  ASSERT_TRUE(poll.Start(base::Context::Background(),
                         [&](const base::Context& ctx) {
                           PollLoop(ctx, *requester, ui, milliseconds(20));
                           return base::OkStatus();
                         })
                  .ok());

  auto record = [](std::string_view state) {
    st::AgentStatus s;
    s.AgentID = "agent-42";
    s.TenantID = "tenant-1";
    s.Version = "1.15.21";
    s.State = state;
    return s;
  };
  // The records take MakeView through different branches: idle with a last backup, progress with a
  // speed (3145728 is 3 times 1048576), the metered text in place of the backup error, a plain
  // error, and the disk access warning added to another state.
  std::vector<st::AgentStatus> records;
  records.push_back(record(st::StateIdle));
  records.back().LastBackup = base::Time::Date(2026, 1, 9, 15, 7);
  records.push_back(record(st::StateBackupRunning));
  records.back().Progress = 42.5f;
  records.back().Speed = 3145728;
  records.push_back(record(st::StateBackupError));
  records.back().PauseOnMetered = true;
  records.back().Error = "metered";
  records.push_back(record(st::StateExecutionError));
  records.back().Error = "disk full";
  records.push_back(record(st::StateUnpaired));
  records.back().FDARequired = true;

  const TrayUI::Item items[] = {TrayUI::Item::kVersion, TrayUI::Item::kAgentID,
                                TrayUI::Item::kFullDiskAccess, TrayUI::Item::kBackupNow,
                                TrayUI::Item::kCopyErrorDetails};
  for (const st::AgentStatus& s : records) {
    SCOPED_TRACE(s.State.name());
    agent->Set(s);
    const TrayView want = Expected(s);
    // Works because each record's tooltip differs from the one before; with equal texts the wait
    // would end on the old record. The update runs on this thread inside a loop iteration, so once
    // the new title is seen the other items can be checked without waiting.
    ASSERT_TRUE(LoopUntil([&] { return ui.Title() == want.tooltip; })) << ui.Title();
    EXPECT_EQ(ui.GetItem(TrayUI::Item::kVersion).title, want.version_title);
    EXPECT_EQ(ui.GetItem(TrayUI::Item::kAgentID).title, want.id_title);
    EXPECT_EQ(ui.GetItem(TrayUI::Item::kAgentID).tooltip, want.id_tooltip);
    EXPECT_EQ(ui.GetItem(TrayUI::Item::kFullDiskAccess).visible, want.fda_visible);
    EXPECT_EQ(ui.GetItem(TrayUI::Item::kBackupNow).enabled, want.backup_enabled);
    EXPECT_EQ(ui.GetItem(TrayUI::Item::kCopyErrorDetails).enabled, want.copy_error_enabled);
    EXPECT_EQ(ui.IconPath(), want.warning_icon ? ui.WarningIconPath() : ui.NormalIconPath());
    for (TrayUI::Item item : items) {
      // This item is shown only when the record asks for it; the others must stay visible in every
      // state, even when disabled.
      if (item != TrayUI::Item::kFullDiskAccess) {
        EXPECT_TRUE(ui.GetItem(item).visible);
      }
    }
  }
  // Spot checks of the texts themselves.
  EXPECT_EQ(ui.GetItem(TrayUI::Item::kAgentID).title, "ID: agent-42");
  EXPECT_EQ(ui.GetItem(TrayUI::Item::kVersion).title, "Version: 1.15.21");

  // The agent goes away: stopped, normal icon, no backup, no ID.
  agent.reset();
  ASSERT_TRUE(LoopUntil([&] { return ui.Title() == "Orvel Backup Agent\nStopped"; })) << ui.Title();
  EXPECT_EQ(ui.IconPath(), ui.NormalIconPath());
  EXPECT_FALSE(ui.GetItem(TrayUI::Item::kBackupNow).enabled);
  EXPECT_EQ(ui.GetItem(TrayUI::Item::kAgentID).title, "ID is not available");
  (void)poll.Stop();
}

// No poll task runs here, so a record set through UpdateStatus stays until the test replaces it.
TEST_F(TrayTest, ClicksCopyAskAndNotify) {
  StandInAgent agent(dir_.Path("agent.sock"));
  auto requester = CreateIPCStatusRequester({.socket_path = dir_.Path("agent.sock")});
  TrayUI ui(NormalIcon(), WarningIcon(), [&] { requester->BackupNow(); });
  ASSERT_TRUE(ui.InitUI().ok());
  // The server is shared by all tests, so calls left by an earlier one would spoil the counts
  // below.
  notifications->calls.clear();

  st::AgentStatus s;
  s.AgentID = "agent-42";
  s.State = st::StateExecutionError;
  s.Error = "disk full: /var";
  ui.UpdateStatus(s);
  // UpdateStatus only queues the work for the main thread. The item starts out disabled, so seeing
  // it enabled proves that the new record is shown.
  ASSERT_TRUE(LoopUntil([&] { return ui.GetItem(TrayUI::Item::kCopyErrorDetails).enabled; }));

  // Finds the menu item by its current label, since TrayUI gives out only the menu, and activates
  // it as a user's click would. want_calls is the total since the list was cleared, not the number
  // this click adds.
  auto click = [&](TrayUI::Item item, size_t want_calls) {
    GtkWidget* w = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(ui.menu()));
    const std::string title = ui.GetItem(item).title;
    for (GList* c = children; c != nullptr; c = c->next) {
      if (GTK_IS_MENU_ITEM(c->data) && title == gtk_menu_item_get_label(GTK_MENU_ITEM(c->data))) {
        w = GTK_WIDGET(c->data);
      }
    }
    // Frees only the list; the widgets still belong to the menu.
    g_list_free(children);
    ASSERT_NE(w, nullptr) << title;
    gtk_menu_item_activate(GTK_MENU_ITEM(w));
    // The notification is sent from the click task but answered by our server on this thread, so
    // the loop has to run while waiting.
    EXPECT_TRUE(LoopUntil([&] { return notifications->calls.size() >= want_calls; }));
  };

  click(TrayUI::Item::kAgentID, 1);
  EXPECT_EQ(ReadClipboard(), "agent-42");
  click(TrayUI::Item::kCopyErrorDetails, 2);
  EXPECT_EQ(ReadClipboard(), "disk full: /var");
  click(TrayUI::Item::kBackupNow, 3);  // an error state still allows a backup
  EXPECT_EQ(agent.backup_requests.load(), 1);

  ASSERT_EQ(notifications->calls.size(), 3u);
  // A reference into the vector, valid only until another Notify call makes it grow; it is not
  // used after the next click.
  const NotificationServer::Call& first = notifications->calls[0];
  EXPECT_EQ(first.app, "Orvel Backup Agent");
  // In the notification protocol a replaces ID of 0 asks for a new notification, and an expiry of
  // -1 leaves the duration to the server.
  EXPECT_EQ(first.replaces, 0u);
  EXPECT_EQ(first.icon, "");
  EXPECT_EQ(first.summary, "Orvel Backup Agent");
  EXPECT_EQ(first.actions, 0u);
  EXPECT_EQ(first.hints, 0u);
  EXPECT_EQ(first.expiry, -1);
  EXPECT_EQ(first.body, "Agent ID copied to clipboard");
  EXPECT_EQ(notifications->calls[1].body, "Error details copied to clipboard");
  EXPECT_EQ(notifications->calls[2].body, "Agent will start backup now");

  // While a backup runs a click on back-up-now does nothing; an empty error copies nothing. The
  // click after them shows that the click task has handled both.
  s.State = st::StateBackupRunning;
  s.Error.clear();
  ui.UpdateStatus(s);
  ASSERT_TRUE(LoopUntil([&] { return !ui.GetItem(TrayUI::Item::kBackupNow).enabled; }));
  // gtk_menu_item_activate emits the signal even for a disabled item, so this reaches the tray's
  // own handling. Three calls are already recorded, so the wait returns at once and proves nothing
  // until the click on the ID below.
  click(TrayUI::Item::kBackupNow, 3);
  click(TrayUI::Item::kCopyErrorDetails, 3);
  click(TrayUI::Item::kAgentID, 4);
  EXPECT_EQ(notifications->calls.back().body, "Agent ID copied to clipboard");
  // A notification from either of the two ignored clicks would have made this 5.
  EXPECT_EQ(notifications->calls.size(), 4u);
  EXPECT_EQ(agent.backup_requests.load(), 1);
  EXPECT_EQ(ReadClipboard(), "agent-42");
}

TEST_F(TrayTest, NotificationWithoutANotificationServer) {
  std::string error;
  // With the name given up nobody on the private bus owns it, and the bus itself answers the call
  // with an error.
  ASSERT_TRUE(notifications->Name("ReleaseName", error)) << error;
  // showNotification blocks, so it runs on another thread while this one keeps the main loop
  // going.
  auto shown = std::async(std::launch::async, [] { return showNotification("hello"); });
  ASSERT_TRUE(
      LoopUntil([&] { return shown.wait_for(milliseconds(0)) == std::future_status::ready; }));
  const base::Status st = shown.get();
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), ::testing::HasSubstr("org.freedesktop.Notifications"));
  // The server is shared, so the name is taken back for the tests that follow.
  ASSERT_TRUE(notifications->Name("RequestName", error)) << error;
}

TEST_F(TrayTest, MenuScreenshot) {
  TrayUI ui(NormalIcon(), WarningIcon(), nullptr);
  ASSERT_TRUE(ui.InitUI().ok());
  st::AgentStatus s;
  s.AgentID = "3f2c9a0e-agent";
  s.Version = "1.15.21";
  s.State = st::StateBackupError;
  s.Error = "connection reset";
  s.FDARequired = true;
  ui.UpdateStatus(s);
  // The item is hidden for the empty record, so its appearance shows that the update has been
  // applied.
  ASSERT_TRUE(LoopUntil([&] { return ui.GetItem(TrayUI::Item::kFullDiskAccess).visible; }));

  // A panel of our own stands in for the desktop's status area: the icon at its right end, the
  // menu dropped from it.
  GtkWidget* panel = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(panel), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(panel), 640, 32);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(ui.IconPath().c_str(), 28, 28, nullptr);
  ASSERT_NE(icon, nullptr) << ui.IconPath();
  GtkWidget* image = gtk_image_new_from_pixbuf(icon);
  // The image keeps its own reference to the pixbuf.
  g_object_unref(icon);
  gtk_box_pack_end(GTK_BOX(box), image, FALSE, FALSE, 8);
  gtk_container_add(GTK_CONTAINER(panel), box);
  gtk_widget_show_all(panel);
  ASSERT_TRUE(LoopUntil([&] { return gtk_widget_get_mapped(image); }));

  GtkMenu* menu = GTK_MENU(ui.menu());
  // The menu's top right corner is set at the icon's bottom right corner, so it opens downwards
  // and to the left and stays on the screen. The icon had to be mapped first, as the position is
  // taken from its window.
  gtk_menu_popup_at_widget(menu, image, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_EAST, nullptr);
  ASSERT_TRUE(LoopUntil([&] { return gtk_widget_get_mapped(ui.menu()); }));
  // Let it draw.
  const auto drawn = std::chrono::steady_clock::now() + milliseconds(300);
  // The condition is just the passing of 300 ms, which turns LoopUntil into a timed run of the
  // loop. A plain sleep would leave the draw events unhandled.
  LoopUntil([&] { return std::chrono::steady_clock::now() > drawn; });

  GdkWindow* root = gdk_get_default_root_window();
  // Taken from the root window because panel and menu are separate top-level windows and only the
  // whole screen holds both.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  GError* err = nullptr;
  const std::string path = "tray_menu.png";
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", &err, nullptr))
      << (err != nullptr ? err->message : "");
  std::printf("menu screenshot: %s/%s\n", g_get_current_dir(), path.c_str());

  // Something was drawn: the screen is not one colour.
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  // Rows may be padded, so the offset of a pixel is y * stride + x * channels; with a stride of
  // 1920 and 3 channels, x = 8 and y = 4 lie at byte 7704.
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  std::set<uint32_t> colours;
  for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 4) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 4) {
      const guchar* p = px + y * stride + x * channels;
      // Packs red, green and blue into one number, so 255, 128, 0 becomes 0xFF8000. Every fourth
      // pixel both ways gives 160 by 120 samples of the 640 by 480 screen.
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  }
  EXPECT_GT(colours.size(), 2u);
  g_object_unref(shot);
  // The menu belongs to ui and is only hidden, before the panel that it is anchored to goes.
  gtk_menu_popdown(menu);
  gtk_widget_destroy(panel);
}

TEST_F(TrayTest, NoDisplayOrSessionBusEndsWithStatus1) {
  // WAYLAND_DISPLAY goes too, as GTK could otherwise open a Wayland display. LANG and NO_AT_BRIDGE
  // were set by the suite, so env is not empty, which RunProgram would take as a request to pass
  // on everything.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!g_str_has_prefix(*e, "DISPLAY=") && !g_str_has_prefix(*e, "DBUS_SESSION_BUS_ADDRESS=") &&
        !g_str_has_prefix(*e, "WAYLAND_DISPLAY=")) {
      env.emplace_back(*e);
    }
  }
  Ran r = RunProgram({ORVEL_TRAY_BINARY}, env);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr("cannot open display (not set)"));

  // The second run gets the working display, so it passes the first check, and a bus address whose
  // socket does not exist.
  env.push_back(std::string("DISPLAY=") + g_getenv("DISPLAY"));
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_.Path("no-bus"));
  r = RunProgram({ORVEL_TRAY_BINARY}, env);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr("cannot connect to the session bus"));
}

}  // namespace
}  // namespace agent::tray

// Without a session bus the program runs itself again on a private one.
int main(int argc, char** argv) {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr &&
      g_getenv("ORVEL_TRAY_TEST_BUS") == nullptr) {
    // Marks the second run, so that the program does not start itself over and over if the bus
    // address is still missing there.
    setenv("ORVEL_TRAY_TEST_BUS", "1", 1);
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    // The arguments are passed on before InitGoogleTest removes its own flags from argv, so a test
    // filter also reaches the second run. The "--" keeps dbus-run-session from reading them as its
    // own options.
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], args.data());  // returns only when dbus-run-session cannot run: tests skip
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The tray's status-area icon: an Ayatana AppIndicator with a GTK 3 menu that shows the agent's
// version and ID, copies the ID or the last error to the clipboard and asks for a backup, and
// desktop notifications over D-Bus.
//
// Threads: every GTK call happens on the GTK main thread (the thread that runs the main loop of
// the default main context). UpdateStatus may be called from any thread; it hands the work to
// the main thread. Blocking work of a click (the backup request, the notification call) runs on
// the click task, a thread of its own.
#ifndef ORVEL_PKG_AGENT_TRAY_TRAY_H_
#define ORVEL_PKG_AGENT_TRAY_TRAY_H_

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/agent/status/status.h"
#include "pkg/agent/tray/client.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"

namespace agent::tray {

// The two icons carried inside the program: 256 by 256 RGBA PNG images.
std::string_view NormalIcon();
std::string_view WarningIcon();

// Shows a desktop notification with `message` as its body through org.freedesktop.Notifications
// on the session bus, and waits for the answer. Failures are logged at ERROR "Error showing
// notification:" and returned. Thread-safe; blocks, so never called on the GTK main thread.
base::Status showNotification(std::string_view message);

class TrayUI {
 public:
  // `backup_callback` is run (on the click task) for an accepted back-up-now click; may be empty.
  TrayUI(std::string_view icon, std::string_view icon_yellow,
         std::function<void()> backup_callback);
  // Main thread. Stops the click task and removes the indicator and the icon files.
  ~TrayUI();
  TrayUI(const TrayUI&) = delete;
  TrayUI& operator=(const TrayUI&) = delete;

  // Main thread. Creates the indicator with the normal icon, loads the message catalogue, builds
  // the menu, shows the empty record (idle) and starts the click task. Fails only when the icon
  // files cannot be written.
  base::Status InitUI();

  // Any thread. Stores the record and has the main thread show it.
  void UpdateStatus(status::AgentStatus s);

  // The menu's items.
  enum class Item { kVersion, kAgentID, kFullDiskAccess, kBackupNow, kCopyErrorDetails };
  struct ItemState {
    std::string title;
    std::string tooltip;
    bool visible = false;
    bool enabled = false;
  };
  // Main thread, after InitUI: what an item shows.
  ItemState GetItem(Item item) const;
  // Main thread: the icon file shown and the indicator's title (its tooltip text).
  std::string IconPath() const;
  std::string Title() const;
  std::string NormalIconPath() const { return icon_dir_ + "/tray.png"; }
  std::string WarningIconPath() const { return icon_dir_ + "/tray_warning.png"; }
  GtkWidget* menu() const { return menu_; }

 private:
  static void OnActivate(GtkMenuItem* item, gpointer self);
  static gboolean OnUpdate(gpointer self);

  void updateUI();
  // Puts `text` on the desktop clipboard; false (logged) when that is not possible.
  bool copyText(const std::string& text);
  void HandleClick(Item item);
  // Hands `job` to the click task.
  void Post(std::function<void()> job);
  void ClickTask();
  GtkWidget* Widget(Item item) const;

  const std::string icon_;
  const std::string icon_yellow_;
  const std::function<void()> backup_callback_;

  mutable std::mutex mu_;
  status::AgentStatus status_;  // guarded by mu_
  guint update_source_ = 0;     // guarded by mu_: a pending updateUI on the main thread

  // Main thread only.
  bool ready_ = false;
  std::string icon_dir_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* fdaMenuItem = nullptr;
  GtkWidget* versionMenuItem = nullptr;
  GtkWidget* copyIdMenuItem = nullptr;
  GtkWidget* backupNowMenuItem = nullptr;
  GtkWidget* errDetailsMenuItem = nullptr;

  // The click task and its queue.
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by jobs_mu_
  bool stopping_ = false;                   // guarded by jobs_mu_
  std::thread click_task_;
};

// Asks for the status every `interval` and shows it, the first time at once, until `ctx` ends.
void PollLoop(const base::Context& ctx, StatusRequester& requester, TrayUI& ui,
              base::Duration interval = std::chrono::seconds(5));

// Runs the icon: opens the display and the session bus, makes the TrayUI, runs InitUI, starts
// `run` with it in a task of its own and runs the GTK main loop on the calling thread, which
// becomes the main thread. Returns when the process is asked to end (SIGINT, SIGTERM, SIGHUP),
// after the run task has been cancelled and joined.
// Fails at once, before anything is shown, without a display ("cannot open display ...") or
// without a session bus ("cannot connect to the session bus: ...").
base::Status CreateTrayUI(std::string_view icon, std::string_view icon_yellow,
                          std::function<void(const base::Context&, TrayUI&)> run,
                          std::function<void()> backup_callback);

}  // namespace agent::tray

#endif  // ORVEL_PKG_AGENT_TRAY_TRAY_H_

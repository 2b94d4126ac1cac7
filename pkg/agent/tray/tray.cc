/*
 * Shows the agent's state as an indicator icon with a menu. CreateTrayUI opens the display, builds
 * a TrayUI, starts the run callback in a background task and stays in the GTK main loop until it
 * is told to quit. A new status is stored by UpdateStatus under mu_, and an idle callback then has
 * the main thread turn it into labels and an icon through MakeView. Clicks arrive on the main
 * thread, which hands work that may block to the ClickTask thread as jobs.
 */
#include "pkg/agent/tray/tray.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <signal.h>

#include <cstdlib>

#include <fmt/format.h>

#include "pkg/agent/tray/cli.h"
#include "pkg/agent/tray/view.h"
#include "pkg/base/task_group.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/translator/translator.h"

namespace agent::tray {
namespace {

namespace log = sinkkit::log;

constexpr const char* kItemKey = "orvel-tray-item";

// Takes ownership of the error: the text is copied before the error is freed, and the caller's
// pointer must not be used afterwards.
std::string TakeError(GError* err) {
  std::string text = err != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

GtkWidget* AddItem(GtkWidget* menu, const char* title_key, const char* tooltip_key) {
  GtkWidget* item = gtk_menu_item_new_with_label(translator::T(title_key).c_str());
  gtk_widget_set_tooltip_text(item, translator::T(tooltip_key).c_str());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

// Calls the desktop's notification service and waits for the reply, which is why clicks run it on
// the job thread and not on the main one. A failure is logged as well as returned, so a caller may
// drop the result.
base::Status showNotification(std::string_view message) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    base::Status st =
        base::Status::Error(fmt::format("cannot connect to the session bus: {}", TakeError(err)));
    log::Error("Error showing notification:", "error", st);
    return st;
  }
  const std::string body(message);
  const std::string product(kProductName);
  const gchar* const no_actions[] = {nullptr};
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The 0 asks for a new notification instead of replacing one, and the -1 after the hints leaves
  // the display time to the service. The call consumes the floating arguments and the hints
  // builder, so neither is freed here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susss^asa{sv}i)", product.c_str(), 0u, "", product.c_str(), body.c_str(),
                    no_actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  g_object_unref(bus);
  if (reply == nullptr) {
    base::Status st = base::Status::Error(TakeError(err));
    log::Error("Error showing notification:", "error", st);
    return st;
  }
  g_variant_unref(reply);  // the notification's ID is of no use here
  return base::OkStatus();
}

TrayUI::TrayUI(std::string_view icon, std::string_view icon_yellow,
               std::function<void()> backup_callback)
    : icon_(icon), icon_yellow_(icon_yellow), backup_callback_(std::move(backup_callback)) {}

// The order matters: the click thread is joined first because its jobs use this object, then the
// pending idle callback is removed because it holds a raw pointer to it. Each step checks that its
// part exists, so this also works after InitUI has failed half-way.
TrayUI::~TrayUI() {
  {
    std::lock_guard lock(jobs_mu_);
    stopping_ = true;
  }
  jobs_cv_.notify_all();
  if (click_task_.joinable()) click_task_.join();
  {
    std::lock_guard lock(mu_);
    if (update_source_ != 0) g_source_remove(update_source_);
    update_source_ = 0;
  }
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (!icon_dir_.empty()) {
    g_remove(NormalIconPath().c_str());
    g_remove(WarningIconPath().c_str());
    g_rmdir(icon_dir_.c_str());
  }
}

base::Status TrayUI::InitUI() {
  // The indicator takes its icons from files: a folder of our own, readable by us only.
  GError* err = nullptr;
  gchar* dir = g_dir_make_tmp("orvel-tray-XXXXXX", &err);
  if (dir == nullptr) {
    return base::Status::Error(fmt::format("failed to create the icon folder: {}", TakeError(err)));
  }
  // Stored before the icons are written, so that the destructor cleans up the folder even if a
  // write fails.
  icon_dir_ = dir;
  g_free(dir);
  for (const auto& [path, data] :
       {std::pair{NormalIconPath(), &icon_}, std::pair{WarningIconPath(), &icon_yellow_}}) {
    if (!g_file_set_contents(path.c_str(), data->data(), static_cast<gssize>(data->size()), &err)) {
      return base::Status::Error(
          fmt::format("failed to write the icon {}: {}", path, TakeError(err)));
    }
  }

  indicator_ = app_indicator_new("orvel-backup-agent", NormalIconPath().c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_title(indicator_, std::string(kProductName).c_str());

  if (base::Status st = translator::InitBundle(); !st.ok()) {
    log::Error("Failed to initialize translations", "error", st);
  }

  menu_ = gtk_menu_new();
  // A new menu has a floating reference. Sinking it makes this object an owner, so the menu stays
  // valid until the destructor releases it.
  g_object_ref_sink(menu_);
  versionMenuItem = AddItem(menu_, "tray.version_not_available", "tray.agent_version");
  copyIdMenuItem = AddItem(menu_, "tray.id_not_available", "tray.agent_id");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  fdaMenuItem = AddItem(menu_, "tray.fda_enable", "tray.fda_enable_tooltip");
  backupNowMenuItem = AddItem(menu_, "tray.backup_now", "tray.backup_now_desc");
  errDetailsMenuItem = AddItem(menu_, "tray.copy_error_details", "tray.copy_error_details_desc");
  const std::pair<GtkWidget*, Item> actions[] = {{copyIdMenuItem, Item::kAgentID},
                                                 {fdaMenuItem, Item::kFullDiskAccess},
                                                 {backupNowMenuItem, Item::kBackupNow},
                                                 {errDetailsMenuItem, Item::kCopyErrorDetails}};
  for (const auto& [widget, item] : actions) {
    // One handler serves all four items; the number stored on the widget tells OnActivate which
    // was clicked.
    g_object_set_data(G_OBJECT(widget), kItemKey, GINT_TO_POINTER(static_cast<int>(item)));
    g_signal_connect(widget, "activate", G_CALLBACK(&TrayUI::OnActivate), this);
  }
  gtk_widget_show_all(menu_);
  // Must follow gtk_widget_show_all, which would make this item visible again.
  gtk_widget_hide(fdaMenuItem);
  gtk_widget_set_sensitive(backupNowMenuItem, FALSE);
  gtk_widget_set_sensitive(errDetailsMenuItem, FALSE);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));

  // Until this is set, updateUI returns at once, since the widgets may not exist. The thread
  // starts last, so an InitUI that fails leaves none running.
  ready_ = true;
  updateUI();
  click_task_ = std::thread([this] { ClickTask(); });
  return base::OkStatus();
}

// Touches no widget, so it can be called from the polling thread. Calls made before the idle
// callback runs are merged: three quick ones give one redraw with the third status. Holding the
// lock across g_idle_add keeps OnUpdate from clearing the source number before it is stored.
void TrayUI::UpdateStatus(status::AgentStatus s) {
  std::lock_guard lock(mu_);
  status_ = std::move(s);
  if (update_source_ == 0) update_source_ = g_idle_add(&TrayUI::OnUpdate, this);
}

gboolean TrayUI::OnUpdate(gpointer self) {
  auto* ui = static_cast<TrayUI*>(self);
  {
    std::lock_guard lock(ui->mu_);
    // Cleared before updateUI copies the status, so an update that arrives in between queues
    // another callback and is not lost.
    ui->update_source_ = 0;
  }
  ui->updateUI();
  return G_SOURCE_REMOVE;
}

void TrayUI::updateUI() {
  if (!ready_) return;
  status::AgentStatus s;
  {
    // Copied so that the lock is not held during the GTK calls below, which would make
    // UpdateStatus wait.
    std::lock_guard lock(mu_);
    s = status_;
  }
  const TrayView v = MakeView(s, [](std::string_view key) { return translator::T(key); });
  gtk_menu_item_set_label(GTK_MENU_ITEM(copyIdMenuItem), v.id_title.c_str());
  gtk_widget_set_tooltip_text(copyIdMenuItem, v.id_tooltip.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(versionMenuItem), v.version_title.c_str());
  gtk_widget_set_visible(fdaMenuItem, v.fda_visible);
  gtk_widget_set_sensitive(errDetailsMenuItem, v.copy_error_enabled);
  gtk_widget_set_sensitive(backupNowMenuItem, v.backup_enabled);
  // The indicator has no tooltip of its own; its title carries the text.
  app_indicator_set_title(indicator_, v.tooltip.c_str());
  const std::string icon = v.warning_icon ? WarningIconPath() : NormalIconPath();
  app_indicator_set_icon_full(indicator_, icon.c_str(), v.tooltip.c_str());
}

void TrayUI::OnActivate(GtkMenuItem* item, gpointer self) {
  const int which = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kItemKey));
  static_cast<TrayUI*>(self)->HandleClick(static_cast<Item>(which));
}

bool TrayUI::copyText(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) {
    log::Error("Error copying to clipboard", "error", "no clipboard on this display");
    return false;
  }
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint n_targets = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n_targets);
  gtk_target_list_unref(list);
  // The text is served to other programs from here for as long as we own the clipboard.
  auto* owned = new std::string(text);
  const gboolean ok = gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(n_targets),
      [](GtkClipboard*, GtkSelectionData* data, guint, gpointer text) {
        const auto* t = static_cast<std::string*>(text);
        gtk_selection_data_set_text(data, t->data(), static_cast<gint>(t->size()));
      },
      [](GtkClipboard*, gpointer text) { delete static_cast<std::string*>(text); }, owned);
  gtk_target_table_free(targets, n_targets);
  if (!ok) {
    // GTK ignores both callbacks when it refuses the data, so the copy is deleted here. On success
    // the second callback deletes it when the clipboard's content is replaced.
    delete owned;
    log::Error("Error copying to clipboard", "error", "the clipboard could not be taken over");
    return false;
  }
  return true;
}

void TrayUI::HandleClick(Item item) {
  status::AgentStatus s;
  {
    std::lock_guard lock(mu_);
    s = status_;
  }
  auto notify = [this](std::string key) {
    Post([key = std::move(key)] { (void)showNotification(translator::T(key)); });  // logged
  };
  switch (item) {
    case Item::kCopyErrorDetails:
      if (!s.Error.empty() && copyText(s.Error)) notify("notification.error_details_copied");
      break;
    case Item::kAgentID:
      if (!s.AgentID.empty() && copyText(s.AgentID)) notify("notification.id_copied");
      break;
    case Item::kBackupNow:
      // The state is read again when the job runs, because earlier jobs may have delayed it and a
      // backup allowed at the click may no longer be. The lock is released before the callback,
      // which may take long.
      Post([this] {
        status::State state;
        {
          std::lock_guard lock(mu_);
          state = status_.State;
        }
        if (!backup_callback_ || !state.IsBackupAllowed()) return;
        backup_callback_();
        (void)showNotification(translator::T("notification.backup_start"));  // logged
      });
      break;
    case Item::kFullDiskAccess:
      // There is no full-disk-access setting on this platform to open; the agent never asks.
      notify("notification.open_fda");
      break;
    case Item::kVersion:
      break;
  }
}

void TrayUI::Post(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mu_);
    jobs_.push_back(std::move(job));
  }
  jobs_cv_.notify_one();
}

// Runs jobs one by one in the order they were posted. Stopping goes before queued work, so waiting
// jobs are dropped. A job runs with the lock released, so that Post does not hold up the main
// thread behind a slow one.
void TrayUI::ClickTask() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobs_mu_);
      jobs_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

GtkWidget* TrayUI::Widget(Item item) const {
  switch (item) {
    case Item::kVersion:
      return versionMenuItem;
    case Item::kAgentID:
      return copyIdMenuItem;
    case Item::kFullDiskAccess:
      return fdaMenuItem;
    case Item::kBackupNow:
      return backupNowMenuItem;
    case Item::kCopyErrorDetails:
      return errDetailsMenuItem;
  }
  return nullptr;
}

TrayUI::ItemState TrayUI::GetItem(Item item) const {
  GtkWidget* w = Widget(item);
  ItemState st;
  if (w == nullptr) return st;
  st.title = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
  // Unlike the label, the tooltip comes back as a copy that has to be freed.
  gchar* tip = gtk_widget_get_tooltip_text(w);
  if (tip != nullptr) {
    st.tooltip = tip;
    g_free(tip);
  }
  st.visible = gtk_widget_get_visible(w);
  st.enabled = gtk_widget_get_sensitive(w);
  return st;
}

std::string TrayUI::IconPath() const {
  const gchar* icon = indicator_ != nullptr ? app_indicator_get_icon(indicator_) : nullptr;
  return icon != nullptr ? icon : "";
}

std::string TrayUI::Title() const {
  const gchar* title = indicator_ != nullptr ? app_indicator_get_title(indicator_) : nullptr;
  return title != nullptr ? title : "";
}

// Fetches a status at once, then after each pause. The pause starts when a request has ended: an
// interval of 5 seconds and a request of 1 give a period of 6. The loop ends when the sleep
// reports an error, as on a cancelled context.
void PollLoop(const base::Context& ctx, StatusRequester& requester, TrayUI& ui,
              base::Duration interval) {
  for (;;) {
    ui.UpdateStatus(requester.GetStatus());
    if (!ctx.Sleep(interval).ok()) return;
  }
}

base::Status CreateTrayUI(std::string_view icon, std::string_view icon_yellow,
                          std::function<void(const base::Context&, TrayUI&)> run,
                          std::function<void()> backup_callback) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return base::Status::Error(fmt::format(
        "cannot open display {}",
        display != nullptr && *display != '\0' ? fmt::format("\"{}\"", display) : "(not set)"));
  }
  GError* err = nullptr;
  // The connection is dropped again right away: this checks that the bus can be reached, so that a
  // missing one is reported at startup and not at the first notification.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    return base::Status::Error(
        fmt::format("cannot connect to the session bus: {}", TakeError(err)));
  }
  g_object_unref(bus);

  TrayUI ui(icon, icon_yellow, std::move(backup_callback));
  RETURN_IF_ERROR(ui.InitUI());
  base::BackgroundTask task;
  RETURN_IF_ERROR(task.Start(base::Context::Background(), [&](const base::Context& ctx) {
    run(ctx, ui);
    return base::OkStatus();
  }));
  // Ended from outside: leave the loop so that the icon files go with the process.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // GLib calls this from the main loop and not from within the signal handler, so calling into
    // GTK is allowed here.
    g_unix_signal_add(
        sig,
        [](gpointer) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  gtk_main();
  // The task is stopped while ui still exists, because run works on it by reference.
  return task.Stop();
}

}  // namespace agent::tray

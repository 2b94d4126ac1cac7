/*
 * Turns an agent status record into the texts and flags the tray shows. MakeView looks texts up
 * through the translate function it is given and has FormatText fill in their values. The state
 * text grows in steps, so the tooltip is put together only after the last line has been added.
 * Nothing here touches GTK or keeps state between calls.
 */
#include "pkg/agent/tray/view.h"

#include <fmt/format.h>

#include "pkg/agent/tray/cli.h"
#include "pkg/sinkkit/helpers.h"

namespace agent::tray {

namespace st = agent::status;

// Fills %s, %f and %.Nf in order and turns %% into a percent sign; other uses of % are copied
// unchanged and take no argument. A missing argument leaves a visible marker, and surplus ones are
// ignored.
std::string FormatText(std::string_view text, std::initializer_list<TextArg> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    size_t j = i + 1;
    if (text[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    int precision = 6;
    if (text[j] == '.') {
      size_t k = j + 1;
      int p = 0;
      // Stops once p reaches 100, which bounds the precision at 999. In "%.1234f" it stops at 123,
      // finds 4 where the verb should be, and the text is copied as it stands.
      while (k < text.size() && text[k] >= '0' && text[k] <= '9' && p < 100) {
        p = p * 10 + (text[k] - '0');
        ++k;
      }
      if (k == j + 1 || k == text.size()) {
        out += text[i];
        continue;
      }
      precision = p;
      j = k;
    }
    const char verb = text[j];
    if (verb != 's' && verb != 'f') {
      out += text[i];
      continue;
    }
    i = j;
    if (next == args.end()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    // The argument is used up even when its type does not fit, so later placeholders keep their
    // own values.
    const TextArg& arg = *next++;
    if (verb == 's' && std::holds_alternative<std::string>(arg)) {
      out += std::get<std::string>(arg);
    } else if (verb == 'f' && std::holds_alternative<double>(arg)) {
      out += fmt::format("{:.{}f}", std::get<double>(arg), precision);
    } else {
      out += fmt::format("%!{}(BADTYPE)", verb);
    }
  }
  return out;
}

std::string LastBackupText(const base::Time& t) {
  const base::Time::Civil c = t.ToCivil();
  // Hour 0 becomes 12 AM and hour 12 becomes 12 PM; 15:07 on 9 January 2026 gives "03:07 PM
  // 1/9/2026".
  const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  return fmt::format("{:02}:{:02} {} {}/{}/{:04}", hour12, c.minute, c.hour < 12 ? "AM" : "PM",
                     c.month, c.day, c.year);
}

TrayView MakeView(const st::AgentStatus& s, const Translate& t) {
  TrayView v;
  if (!s.AgentID.empty()) {
    v.id_title = FormatText(t("tray.id"), {s.AgentID});
    v.id_tooltip = t("tray.copy_id_tooltip");
  } else {
    v.id_title = t("tray.id_not_available");
    v.id_tooltip = t("tray.agent_id");
  }

  const std::string& state = s.State.name();
  auto running = [&](std::string_view key, std::string_view speed_key) {
    // Widened to double because %f accepts no other type.
    std::string text = FormatText(t(key), {static_cast<double>(s.Progress)});
    if (s.Speed > 0) {
      text += FormatText(t(speed_key), {sinkkit::SpeedInMiBPS(s.Speed, base::Duration(1))});
    }
    return text;
  };
  if (state == st::StatePaused || state == st::StateStopped || state == st::StateStarting ||
      state == st::StateUnpaired || state == st::StateBackupScanning ||
      state == st::StateExecutionError || state == st::StateRestoreError) {
    v.state_text = t("state." + state);
  } else if (state == st::StateBackupError) {
    v.state_text = t(s.PauseOnMetered ? "tray.pause_while_metered" : "state.backup_error");
  } else if (state == st::StateBackupRunning) {
    v.state_text = running("state.backup_running", "state.backup_running_speed");
  } else if (state == st::StateRestoreRunning) {
    v.state_text = running("state.restore_running", "state.restore_running_speed");
  } else if (s.PauseOnMetered) {
    // Reached only by states not named above, such as idle, so the metered text replaces both the
    // idle text and the last backup.
    v.state_text = t("tray.pause_while_metered");
  } else {
    v.state_text = t("state.idle");
    if (!s.LastBackup.IsZero()) {
      v.state_text += "\n" + FormatText(t("tray.last_backup"), {LastBackupText(s.LastBackup)});
    }
  }

  v.version_title = s.Version.empty() ? t("tray.version_not_available")
                                      : FormatText(t("tray.version"), {s.Version});
  if (s.FDARequired) {
    v.fda_visible = true;
    v.state_text += "\n" + t("tray.fda_enable_warning");
    v.warning_icon = true;
  }
  if (s.State.IsError()) {
    v.copy_error_enabled = true;
    v.warning_icon = true;
  }
  v.tooltip = fmt::format("{}\n{}", kProductName, v.state_text);
  v.backup_enabled = s.IsBackupAllowed();
  return v;
}

}  // namespace agent::tray

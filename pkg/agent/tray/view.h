// What the tray's icon and menu show for a status record, worked out without any toolkit: the
// item titles and tooltips, the state text, which icon, which items are shown and enabled.
#ifndef ORVEL_PKG_AGENT_TRAY_VIEW_H_
#define ORVEL_PKG_AGENT_TRAY_VIEW_H_

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/agent/status/status.h"
#include "pkg/base/time.h"

namespace agent::tray {

// A value for a placeholder of a catalogue text.
using TextArg = std::variant<std::string, double>;

// Fills the printf-style placeholders of a catalogue text in order: %s takes a text, %f and %.Nf
// a number, %% gives a percent sign. A placeholder whose argument is missing or of the other
// kind shows as "%!s(MISSING)" or "%!f(BADTYPE)" instead of failing; anything else after a
// percent sign is copied as it is.
std::string FormatText(std::string_view text, std::initializer_list<TextArg> args);

// The last-backup time in the offset the time carries: "03:07 PM 1/9/2026" (12-hour clock, month
// and day without leading zeros).
std::string LastBackupText(const base::Time& t);

// Looks a message key up in the catalogue.
using Translate = std::function<std::string(std::string_view key)>;

struct TrayView {
  std::string id_title;
  std::string id_tooltip;
  std::string version_title;
  std::string state_text;  // one or more lines
  std::string tooltip;     // the product name, a line break and the state text
  bool warning_icon = false;
  bool fda_visible = false;
  bool copy_error_enabled = false;
  bool backup_enabled = false;
};

// What the tray shows for `s`, with texts from `t`.
TrayView MakeView(const status::AgentStatus& s, const Translate& t);

}  // namespace agent::tray

#endif  // ORVEL_PKG_AGENT_TRAY_VIEW_H_

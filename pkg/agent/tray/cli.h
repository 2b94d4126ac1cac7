// The tray's command line: get-status, get-registration and backup-now, their texts and exit
// codes. The texts are fixed English; the command line does not use the message catalogue.
#ifndef ORVEL_PKG_AGENT_TRAY_CLI_H_
#define ORVEL_PKG_AGENT_TRAY_CLI_H_

#include <string>
#include <string_view>
#include <vector>

#include "pkg/agent/tray/client.h"
#include "pkg/base/io.h"

namespace agent::tray {

inline constexpr std::string_view kProductName = "Orvel Backup Agent";

inline constexpr int ExitCodeSuccess = 0;
inline constexpr int ExitCodeUsage = 1;
inline constexpr int ExitCodeRegistrationFailed = 30;
inline constexpr int ExitCodeRegistrationPending = 31;

// Runs the command named by the first of `args` (the program's arguments without its name; at
// least one), compared exactly; further arguments are ignored. Writes the command's lines to
// `out` and returns the exit code:
//   "backup-now"        asks for a backup, prints its confirmation whatever happened; 0.
//   "get-status"        prints the status block; 0 (an unreachable agent shows as "stopped").
//   "get-registration"  prints agent and tenant ID (0), the error text (30) or that the
//                       registration is pending (31).
//   anything else       prints the usage text; 1.
int RunCommand(const std::vector<std::string>& args, StatusRequester& requester, base::Writer& out);

}  // namespace agent::tray

#endif  // ORVEL_PKG_AGENT_TRAY_CLI_H_

/*
 * Maps the first command-line argument to a call on the status requester, prints the outcome as
 * plain lines and returns the exit code. An unrecognised command falls through the branches to the
 * usage text.
 */
#include "pkg/agent/tray/cli.h"

#include <fmt/format.h>

namespace agent::tray {
namespace {

void Line(base::Writer& out, std::string_view text) {
  (void)out.Write(fmt::format("{}\n", text));  // a lost line on a closed output is not reported
}

}  // namespace

int RunCommand(const std::vector<std::string>& args, StatusRequester& requester,
               base::Writer& out) {
  // With no arguments the command is an empty view, which matches no branch and ends at the usage
  // text.
  const std::string_view command = args.empty() ? std::string_view() : args.front();
  if (command == "backup-now") {
    requester.BackupNow();
    Line(out, "Backup request is sent to the agent");
    return ExitCodeSuccess;
  }
  if (command == "get-status") {
    const status::AgentStatus s = requester.GetStatus();
    Line(out, fmt::format("{} Status:", kProductName));
    Line(out, fmt::format("     Status: {}", s.State.name()));
    Line(out, fmt::format("    Version: {}", s.Version));
    Line(out, fmt::format("   Agent ID: {}", s.AgentID));
    Line(out, fmt::format("  Tenant ID: {}", s.TenantID));
    Line(out, fmt::format("      Error: {}", s.Error));
    return ExitCodeSuccess;
  }
  if (command == "get-registration") {
    const status::AgentStatus s = requester.GetStatus();
    // The tenant ID is looked at before the error: an agent that has both prints its IDs and
    // returns 0. An error without a tenant ID returns 30, and neither of them returns 31.
    if (!s.TenantID.empty()) {
      Line(out, fmt::format(" Agent ID: {}", s.AgentID));
      Line(out, fmt::format("Tenant ID: {}", s.TenantID));
      return ExitCodeSuccess;
    }
    if (!s.Error.empty()) {
      Line(out, fmt::format("Error: {}", s.Error));
      return ExitCodeRegistrationFailed;
    }
    Line(out, "Registration is pending");
    return ExitCodeRegistrationPending;
  }
  Line(out, fmt::format("{} Status CLI usage:", kProductName));
  Line(out, "  get-status : Get agent status");
  Line(out, "  get-registration : Get agent registration status");
  Line(out, "  backup-now : Backup now request");
  return ExitCodeUsage;
}

}  // namespace agent::tray

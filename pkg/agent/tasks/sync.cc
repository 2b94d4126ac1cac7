/*
 * Carries out the agent's calls to the commander, each on the same path: a child context with a
 * time limit, a new client, an authorised context, then the call. Sync and UpdateAgentInfo both
 * build their agent information with GetAgentInfo, so the hash one sends stands for the kind of
 * message the other uploads. A failure at any step returns at once with a prefix that names the
 * step.
 */
#include "pkg/agent/tasks/sync.h"

#include <chrono>
#include <utility>

#include "pkg/agent/tasks/enrolment.h"
#include "pkg/common/call_context.h"
#include "pkg/common/protojson.h"
#include "pkg/controlrpc/hashes.h"

namespace agent::tasks {
namespace {

// Both spans are fixed numbers of hours, not calendar days: at 12:00 the daily span reaches back
// to 12:00 the day before, not to midnight.
constexpr base::Duration kWeek = std::chrono::hours(24 * 7);
constexpr base::Duration kDay = std::chrono::hours(24);

// The caller becomes the client's only owner, so the client lives until the operation that asked
// for it returns.
base::Result<std::unique_ptr<helpers::CommanderClient>> NewCommander(
    helpers::ServiceClientCreator& factory, const std::string& address) {
  auto client = factory.CreateCommanderClient(address);
  if (!client.ok()) return base::Wrap(client.status(), "failed to get commander client");
  return std::move(client).value();
}

// The result is a separate context, and the RPC must be built from it: the context passed in does
// not gain the authorisation.
base::Result<base::Context> Authorize(helpers::CommanderClient& client, const base::Context& ctx) {
  auto authorized = client.Authorize(ctx);
  if (!authorized.ok()) {
    return base::Wrap(authorized.status(), "failed to authorize commander client");
  }
  return std::move(authorized).value();
}

}  // namespace

// The three counts are nested, so successes never exceed opportunities and opportunities never
// exceed the total.
controlrpc::SyncRequest::BackupHistory CountBackupHistory(
    const std::vector<BackupHistoryInterval>& windows, base::Time now, base::Duration span) {
  controlrpc::SyncRequest::BackupHistory out;
  const base::Time from = now.Add(-span);
  for (const BackupHistoryInterval& w : windows) {
    // Only the end of a window decides, and both bounds are included. With now at 12:00 on 6 March
    // and a span of 24 h, an end at 12:00:00 on 5 March counts, one at 11:59:59 that day does not,
    // and one at 12:00:01 on 6 March is still running and is skipped.
    if (w.End < from || w.End > now) continue;
    out.set_total_intervals(out.total_intervals() + 1);
    // A window that was not online stays in the total only, even when it is marked successful.
    if (!w.Online) continue;
    out.set_opportunity_intervals(out.opportunity_intervals() + 1);
    if (w.Success) out.set_success_intervals(out.success_intervals() + 1);
  }
  return out;
}

base::Result<SyncResult> Sync(const base::Context& parent, const SyncRequest& req,
                              helpers::ServiceClientCreator& factory, data::AgentConfig& config,
                              data::AgentSecrets& secrets, BackupHistoryProvider& history,
                              const helpers::HostFacts& host) {
  auto [ctx, cancel] = base::WithTimeout(parent, kControlCallTimeout);
  // Covers the early returns hidden in ASSIGN_OR_RETURN as well as the visible ones.
  base::CancelOnExit release(cancel);

  ASSIGN_OR_RETURN(auto client, NewCommander(factory, req.CommanderHost));

  // A missing policy is hashed too, as a null message, so a first sync is compared in the same way
  // as later ones.
  auto policy_hash = common::MessageHash(req.Policy ? &*req.Policy : nullptr);
  if (!policy_hash.ok()) return base::Wrap(policy_hash.status(), "failed to build policy hash");
  // This needs the encryption key in the vault; on a host that is enrolled but has none, the sync
  // ends here, before authorisation.
  auto info = helpers::GetAgentInfo(config, secrets, factory, host);
  if (!info.ok()) return base::Wrap(info.status(), "failed to get agent info");
  auto info_hash = controlrpc::AgentInfoHash(*info);
  if (!info_hash.ok()) return base::Wrap(info_hash.status(), "failed to build agent info hash");
  auto config_hash = config.GetServerConfigHash();
  if (!config_hash.ok()) {
    return base::Wrap(config_hash.status(), "failed to build server config hash");
  }

  // Read once, so both histories end at the same instant and a window in the daily count is in the
  // weekly one as well.
  const base::Time now = ctx.clock().Now();
  // Windows that cannot be read are reported as none; the sync itself matters more.
  const std::vector<BackupHistoryInterval> windows =
      history.GetIntervals().value_or(std::vector<BackupHistoryInterval>{});

  controlrpc::SyncRequest msg;
  msg.set_backup_policy_hash(*policy_hash);
  msg.set_agent_info_hash(*info_hash);
  msg.set_server_config_hash(*config_hash);
  *msg.mutable_weekly_backup_history() = CountBackupHistory(windows, now, kWeek);
  *msg.mutable_daily_backup_history() = CountBackupHistory(windows, now, kDay);

  ASSIGN_OR_RETURN(base::Context authorized, Authorize(*client, ctx));
  // Has to stay in scope until the call returns, because the client works through the pointer from
  // get().
  common::CallContext call(authorized);
  auto reply = client->Sync(call.get(), msg);
  if (!reply.ok()) return base::Wrap(reply.status(), "failed to send sync request");

  SyncResult result;
  // Copied only when flagged, so an empty Policy tells the caller to keep the stored one, not that
  // there is no policy.
  if (reply->backup_policy_changed()) result.Policy = reply->backup_policy();
  result.HasTask = reply->has_task();
  result.HasStaleAgentInfo = reply->agent_info_changed();
  result.Paused = reply->paused();
  if (reply->server_config_changed()) result.ServerConfig = reply->server_config();
  return result;
}

base::Status UpdateAgentInfo(const base::Context& parent, const UpdateAgentInfoRequest& req,
                             helpers::ServiceClientCreator& factory, data::AgentConfig& config,
                             data::AgentSecrets& secrets, const helpers::HostFacts& host) {
  auto [ctx, cancel] = base::WithTimeout(parent, kControlCallTimeout);
  base::CancelOnExit release(cancel);

  ASSIGN_OR_RETURN(auto client, NewCommander(factory, req.CommanderHost));
  // Collected afresh, so it can be newer than the information whose hash prompted the upload.
  auto info = helpers::GetAgentInfo(config, secrets, factory, host);
  if (!info.ok()) return base::Wrap(info.status(), "failed to get agent info");
  controlrpc::AgentInfoRequest msg;
  *msg.mutable_agent_info() = std::move(info).value();

  ASSIGN_OR_RETURN(base::Context authorized, Authorize(*client, ctx));
  common::CallContext call(authorized);
  auto reply = client->AgentInfo(call.get(), msg);
  if (!reply.ok()) return base::Wrap(reply.status(), "failed to send update agent info request");
  return base::OkStatus();
}

base::Result<GetTaskResult> GetTask(const base::Context& parent, const GetTaskRequest& req,
                                    helpers::ServiceClientCreator& factory) {
  auto [ctx, cancel] = base::WithTimeout(parent, kControlCallTimeout);
  base::CancelOnExit release(cancel);

  ASSIGN_OR_RETURN(auto client, NewCommander(factory, req.CommanderHost));
  ASSIGN_OR_RETURN(base::Context authorized, Authorize(*client, ctx));
  common::CallContext call(authorized);
  auto reply = client->NextTask(call.get(), controlrpc::NextTaskRequest());
  if (!reply.ok()) return base::Wrap(reply.status(), "failed to send get task request");
  GetTaskResult result;
  // An empty queue is a success with no task, which lets a caller fetch in a loop and stop without
  // treating it as an error.
  if (reply->has_task()) result.Task = reply->task();
  return result;
}

base::Status CompleteTask(const base::Context& parent, const CompleteTaskRequest& req,
                          helpers::ServiceClientCreator& factory) {
  auto [ctx, cancel] = base::WithTimeout(parent, kControlCallTimeout);
  base::CancelOnExit release(cancel);

  ASSIGN_OR_RETURN(auto client, NewCommander(factory, req.CommanderHost));
  controlrpc::FinalizeTaskRequest msg;
  // The ID and status go out as given, so the caller has to replace the NOSTATUS default with the
  // real outcome.
  msg.set_task_id(req.TaskID);
  msg.set_status(req.Status);
  ASSIGN_OR_RETURN(base::Context authorized, Authorize(*client, ctx));
  common::CallContext call(authorized);
  auto reply = client->FinalizeTask(call.get(), msg);
  if (!reply.ok()) return base::Wrap(reply.status(), "failed to send complete task request");
  return base::OkStatus();
}

}  // namespace agent::tasks

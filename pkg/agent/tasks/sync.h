// The exchange with the commander once deployed: the periodic sync with its three hashes and the
// backup history counts, the full agent information when the commander asks for it, and the task
// fetch and completion.
//
// Each operation bounds its whole sequence by a 600 s child of the caller's context, makes its
// own commander client, authorises it with the asset token and closes it on every way out. The
// agent ID of a request is never sent: the asset token names the agent. Nothing is retried,
// logged or stored here. Every error keeps its cause wrapped, so the gRPC status and the
// commander's codes (controlrpc::IsAssetDeleted) stay readable. Thread-safe; they block for the
// call.
#ifndef ORVEL_PKG_AGENT_TASKS_SYNC_H_
#define ORVEL_PKG_AGENT_TASKS_SYNC_H_

#include <optional>
#include <string>
#include <vector>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/data/agent_secrets.h"
#include "pkg/agent/tasks/backup_history.h"
#include "pkg/agent/tasks/helpers/agent_info.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/base/time.h"
#include "pkg/controlrpc/control.pb.h"

namespace agent::tasks {

struct SyncRequest {
  std::string CommanderHost;
  std::string AgentID;                             // not sent
  std::optional<controlrpc::BackupPolicy> Policy;  // the stored policy, if any
};

struct SyncResult {
  std::optional<controlrpc::BackupPolicy> Policy;  // only when the commander sent a changed one
  bool HasTask = false;
  bool HasStaleAgentInfo = false;
  bool Paused = false;
  std::optional<controlrpc::ServerConfig> ServerConfig;  // only when changed
};

struct UpdateAgentInfoRequest {
  std::string CommanderHost;
  std::string AgentID;  // not sent
};

struct GetTaskRequest {
  std::string CommanderHost;
  std::string AgentID;  // not sent
};

struct GetTaskResult {
  std::optional<controlrpc::Task> Task;  // none when the commander has no task
};

struct CompleteTaskRequest {
  std::string CommanderHost;
  std::string AgentID;  // not sent
  std::string TaskID;
  controlrpc::Status Status = controlrpc::NOSTATUS;
};

// The counts of one history: all windows, those marked online, those marked online and
// successful.
controlrpc::SyncRequest::BackupHistory CountBackupHistory(
    const std::vector<BackupHistoryInterval>& windows, base::Time now, base::Duration span);

// Syncs with the commander. The hashes are of the stored policy (the text null when none), of
// the agent information built now and of the stored server settings; the weekly and daily
// histories count the windows whose end lies in [now - 7 days, now] and [now - 24 h, now], with
// `now` from the context's clock (windows that cannot be read count as none). Fails with
// "failed to get commander client - ", "failed to build policy hash - ", "failed to get agent
// info - ", "failed to build agent info hash - ", "failed to build server config hash - ",
// "failed to authorize commander client - " or "failed to send sync request - " with the cause.
base::Result<SyncResult> Sync(const base::Context& ctx, const SyncRequest& req,
                              helpers::ServiceClientCreator& factory, data::AgentConfig& config,
                              data::AgentSecrets& secrets, BackupHistoryProvider& history,
                              const helpers::HostFacts& host = {});

// Sends the agent information built now. Fails with "failed to get commander client - ",
// "failed to get agent info - ", "failed to authorize commander client - " or "failed to send
// update agent info request - " with the cause.
base::Status UpdateAgentInfo(const base::Context& ctx, const UpdateAgentInfoRequest& req,
                             helpers::ServiceClientCreator& factory, data::AgentConfig& config,
                             data::AgentSecrets& secrets, const helpers::HostFacts& host = {});

// The next waiting task, or none. Fails with "failed to get commander client - ", "failed to
// authorize commander client - " or "failed to send get task request - " with the cause.
base::Result<GetTaskResult> GetTask(const base::Context& ctx, const GetTaskRequest& req,
                                    helpers::ServiceClientCreator& factory);

// Reports a task's final status. Fails with "failed to get commander client - ", "failed to
// authorize commander client - " or "failed to send complete task request - " with the cause.
base::Status CompleteTask(const base::Context& ctx, const CompleteTaskRequest& req,
                          helpers::ServiceClientCreator& factory);

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_SYNC_H_

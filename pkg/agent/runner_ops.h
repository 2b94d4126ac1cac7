// Binds the real runners to the executer's runner creators over what the agent run set up.
#ifndef ORVEL_PKG_AGENT_RUNNER_OPS_H_
#define ORVEL_PKG_AGENT_RUNNER_OPS_H_

#include "pkg/agent/executer.h"
#include "pkg/agent/run.h"

namespace agent {

// Fills ops.CreateBackupRunner, ops.CreateTaskRunner and ops.CreateLogRunner with the backup,
// task and log runners over `parts`; leaves creators a caller already set. The runners borrow
// the parts: the run keeps them until every runner handle is gone (the executer holds the
// handles and goes first). The task runner's restarts run on one restarter that the creators
// share; it ends its pending wait when the creators go.
void BindRunners(ExecuterOps& ops, const RunParts& parts);

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_RUNNER_OPS_H_

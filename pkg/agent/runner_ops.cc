/*
 * Fills the empty runner creators of the executer's ops with lambdas that build the runners over
 * the run's parts. The lambdas capture non-owning handles by value, so they can be called
 * repeatedly but must not be called once the parts are gone.
 */
#include "pkg/agent/runner_ops.h"

#include <memory>

#include "pkg/agent/backup_runner.h"
#include "pkg/agent/log_runner.h"
#include "pkg/agent/task_runner.h"
#include "pkg/agent/tasks/service_tasks.h"

namespace agent {

namespace {

// A shared handle that does not own `object`.
template <typename T>
std::shared_ptr<T> Borrow(T& object) {
  // The aliasing constructor with an empty owner: the handle has no control block, so dropping the
  // last copy does not delete `object`.
  return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

}  // namespace

void BindRunners(ExecuterOps& ops, const RunParts& parts) {
  auto config = Borrow(parts.config);
  auto secrets = Borrow(parts.secrets);
  auto creator = Borrow(parts.creator);
  auto notifier = Borrow(parts.notifier);
  auto history = Borrow(parts.history);
  if (!ops.CreateBackupRunner) {
    ops.CreateBackupRunner = [=](const base::Context& ctx) {
      return CreateBackupRunner(ctx, config, secrets, creator, notifier, history);
    };
  }
  if (!ops.CreateTaskRunner) {
    auto restarter = std::make_shared<tasks::ServiceRestarter>();
    ops.CreateTaskRunner = [=](const base::Context& ctx) {
      return CreateTaskRunner(ctx, config, secrets, creator, notifier, {.restarter = restarter});
    };
  }
  if (!ops.CreateLogRunner) {
    ops.CreateLogRunner = [=](const base::Context& ctx) {
      return CreateLogRunner(ctx, config, secrets, creator, notifier);
    };
  }
}

}  // namespace agent

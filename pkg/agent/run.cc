/*
 * Builds what the agent needs for its working life, then drives the executer until the context
 * ends. Set-up goes from the status notifier through the database, secrets and stored settings to
 * the client creator, and the first failure returns at once. The runner factories copy the shared
 * pointers, so each runner keeps its dependencies alive. Clean-up relies on declaration order: the
 * runners are waited for, then the database is closed, then the state becomes "stopped".
 */
#include "pkg/agent/run.h"

#include <memory>
#include <utility>

#include "pkg/agent/config_db.h"
#include "pkg/agent/log_runner.h"
#include "pkg/agent/secrets_setup.h"
#include "pkg/agent/tasks/backup.h"
#include "pkg/agent/tasks/helpers/backoff.h"
#include "pkg/agent/tasks/restore.h"
#include "pkg/agent/tasks/service_tasks.h"
#include "pkg/controldb/jsonfields/throttling/throttling.h"
#include "pkg/security/fips.h"
#include "pkg/sinkkit/cache.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/log/log.h"

namespace agent {

namespace log = sinkkit::log;
namespace throttling = controldb::jsonfields::throttling;

sinkkit::Rater CreateThrottleSource(data::AgentConfig& config, status::StatusNotifier& notifier,
                                    const base::Clock& clock) {
  // Holds references only, so the configuration, the notifier and the clock must stay alive for as
  // long as the returned rater is called.
  auto compute = [&config, &notifier, &clock]() -> int64_t {
    auto policy = config.GetBackupPolicy();
    if (!policy.ok()) {
      // Having no stored policy is a normal state and is not reported; other read errors are.
      if (!base::Is(policy.status(), sinkkit::kErrConfigNoValue)) {
        LogError(notifier, status::State("execution_error"), "Failed to get backup policy", "error",
                 policy.status());
      }
      // Each failure falls back to no limit, so a policy that can't be read or parsed does not
      // hold up transfers.
      return throttling::Unlimited;
    }
    auto parsed = throttling::FromString(policy->throttling());
    if (!parsed.ok()) {
      log::Warn("Failed to parse backup policy throttling", "error", parsed.status());
      return throttling::Unlimited;
    }
    // Evaluated at the current time, because the limit in force can change with the clock while
    // the policy stays the same.
    auto limit = parsed->GetThrottle(clock.Now());
    if (!limit.ok()) {
      log::Warn("Failed to get active throttle", "error", limit.status());
      return throttling::Unlimited;
    }
    return *limit;
  };
  // Spares a policy read and parse on every call. A limit computed at 12:00:00 is reused until
  // 12:00:05, so a policy change can take that long to show. Fallback values are kept as well,
  // which also limits how often a lasting failure is logged.
  return sinkkit::Cache(std::move(compute), kThrottleCacheExpiry, clock);
}

base::Status Run(const base::Context& ctx, const AgentRunRequest&, const RunOptions& options) {
  ASSIGN_OR_RETURN(const bool fips, security::CheckFipsMode());
  log::Info("Starting agent execution loop", "version", status::kAgentVersion, "fips", fips);

  auto [created, started] = status::CreateIPCStatusNotifier(ctx, options.socket_path);
  const std::shared_ptr<status::StatusNotifier> notifier = std::move(created);
  // The notifier and the outcome of starting it come back separately, so the outcome has to be
  // checked before the first state is set.
  if (!started.ok()) return base::Wrap(started, "failed to create status notifier");
  notifier->SetState(status::State("starting"));
  // Declared after the notifier: runs before it goes away, after everything declared below.
  struct Stopped {
    status::StatusNotifier& n;
    ~Stopped() { n.SetState(status::State("stopped")); }
  } stopped{*notifier};

  auto data_dir = data::GetDataDirectory(options.base_folder);
  if (!data_dir.ok()) return base::Wrap(data_dir.status(), "failed to get agent data directory");
  log::Info("Loaded agent data folder", "path", *data_dir);

  auto db = CreateAgentSQLite(options.base_folder);
  if (!db.ok()) return base::Wrap(db.status(), "failed to create agent sqlite");
  const std::shared_ptr<sinkkit::Config> store = sinkkit::CreateSQLConfig(std::move(*db));
  // Closes the database on each return below. It is declared after `stopped` and therefore
  // destroyed first, so the state "stopped" is set only once the database is closed.
  struct Closer {
    sinkkit::Config& c;
    ~Closer() {
      if (auto s = c.Close(); !s.ok()) log::Warn("Failed to close agent sqlite", "error", s);
    }
  } closer{*store};

  auto config = std::make_shared<data::AgentConfig>(store);
  const std::shared_ptr<tasks::BackupHistoryProvider> history =
      tasks::CreateConfigBackupHistoryProvider(store, config);

  auto vault = CreateAgentSecrets(options.base_folder);
  if (!vault.ok()) return base::Wrap(vault.status(), "failed to create agent secrets");
  const auto secrets = std::make_shared<data::AgentSecrets>(std::move(*vault));

  auto level = config->GetLogLevel();
  if (!level.ok()) return base::Wrap(level.status(), "failed to get log level");
  // Applied as soon as the configuration can be read; the records above are still filtered by the
  // level set before.
  log::SetLogLevel(*level);
  auto insecure = config->GetAllowInsecure();
  if (!insecure.ok()) return base::Wrap(insecure.status(), "failed to get security config");
  auto compression = config->GetCompression();
  if (!compression.ok())
    return base::Wrap(compression.status(), "failed to get compression config");

  // Goes into the creator as a function that is asked again during transfers, whereas the insecure
  // and compression settings go in as the values read above.
  sinkkit::Rater throttle = CreateThrottleSource(*config, *notifier, ctx.clock());
  const std::shared_ptr<tasks::helpers::ServiceClientCreator> creator =
      tasks::helpers::CreateGRPCServiceClientCreator({
          tasks::helpers::WithAuth(security::RsaPrivateKey()),
          tasks::helpers::WithTransferRater(std::move(throttle)),
          tasks::helpers::WithInsecure(*insecure),
          tasks::helpers::WithCompression(*compression),
      });

  // A copy, since the caller's options are const. The default goes in only where no function was
  // given, so one supplied by the caller is kept.
  BackupRunnerOptions backup_options = options.backup;
  if (!backup_options.backup) {
    backup_options.backup = [](const base::Context& c, const tasks::BackupRequest& request,
                               status::StatusNotifier& n, tasks::BackupHistoryProvider& h,
                               tasks::helpers::ServiceClientCreator& f) {
      return tasks::Backup(c, request, n, h, f);
    };
  }
  TaskRunnerOptions task_options = options.tasks;
  if (!task_options.restore) {
    task_options.restore = [](const base::Context& c, const tasks::RestoreRequest& request,
                              tasks::helpers::ServiceClientCreator& f, status::StatusNotifier& n,
                              data::AgentConfig* cfg) {
      return tasks::Restore(c, request, f, n, cfg);
    };
  }
  if (!task_options.restarter) {
    // Made once, outside the factory below, so that successive task runners share the same
    // restarter.
    task_options.restarter = std::make_shared<tasks::ServiceRestarter>();
  }
  ExecuterOps ops;
  // Captures by value: a factory can be called again later and each runner gets its own shares.
  // The context is the exception and comes from the caller on each call.
  ops.CreateLogRunner = [=](const base::Context& c) {
    return CreateLogRunner(c, config, secrets, creator, notifier);
  };
  ops.CreateTaskRunner = [=](const base::Context& c) {
    return CreateTaskRunner(c, config, secrets, creator, notifier, task_options);
  };
  ops.CreateBackupRunner = [=](const base::Context& c) {
    return CreateBackupRunner(c, config, secrets, creator, notifier, history, backup_options);
  };
  // Receives the objects themselves, not shares of them, so it is declared after their owners and
  // destroyed before them.
  AgentExecuter executer(*creator, *config, *secrets, *notifier, *history, std::move(ops));
  tasks::helpers::BackoffLoop(
      ctx, [&executer](const base::Context& c) { return executer.Run(c); }, MIN_AGENT_LOOP_BACKOFF,
      MAX_AGENT_LOOP_BACKOFF);

  log::Info("Agent execution loop returned, waiting for runners to return");
  // Must come before the return: the runners still use the database, which `closer` closes as this
  // scope unwinds.
  executer.close();
  return base::OkStatus();
}

}  // namespace agent

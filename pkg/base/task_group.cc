/*
 * Runs task functions on their own threads and turns their outcome into a Status. Each task goes
 * through RunGuarded, so a throw becomes an error value instead of terminating the process. In a
 * group, a failure then reaches Fail, which keeps the first error and cancels the shared context,
 * and Wait hands that error back.
 */
#include "pkg/base/task_group.h"

#include <exception>
#include <string>

namespace base {

Status RunGuarded(const std::function<Status()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Status::FromKind(kInternal, std::string("task failed with an exception: ") + e.what());
  } catch (...) {
    return Status::FromKind(kInternal, "task failed with an unknown exception");
  }
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  cancel_();
  (void)Wait();  // joins what is left; the error was the caller's to collect
}

void TaskGroup::Go(TaskFunc fn) {
  MutexLock lock(&mu_);
  threads_.emplace_back([this, fn = std::move(fn)] {
    Status s = RunGuarded([&] { return fn(ctx_); });
    if (!s.ok()) Fail(s);
  });
}

void TaskGroup::Fail(const Status& s) {
  {
    MutexLock lock(&mu_);
    // Later failures, often tasks reporting the cancellation itself, must not replace the original
    // error.
    if (!first_error_.ok()) return;
    first_error_ = s;
  }
  cancel_(s);
}

void TaskGroup::Cancel(Status cause) { cancel_(std::move(cause)); }

Status TaskGroup::Wait() {
  // Tasks may start further tasks while we join, so take the list in rounds.
  for (;;) {
    std::vector<std::thread> batch;
    {
      MutexLock lock(&mu_);
      if (threads_.empty()) break;
      batch.swap(threads_);
    }
    // Joined without mu_ held, because a task that fails or calls Go needs that lock before it can
    // finish.
    for (auto& t : batch) t.join();
  }
  cancel_();
  MutexLock lock(&mu_);
  return first_error_;
}

Status BackgroundTask::Start(const Context& parent, TaskFunc fn) {
  MutexLock lock(&mu_);
  // A thread stays joinable after its function returns, so a finished task still needs Stop before
  // another Start.
  if (thread_.joinable()) return Status::FromKind(kAlreadyExists, "task is already started");
  auto [ctx, cancel] = WithCancel(parent);
  cancel_ = cancel;
  running_ = true;
  result_ = Status();
  thread_ = std::thread([this, ctx = ctx, fn = std::move(fn)] {
    Status s = RunGuarded([&] { return fn(ctx); });
    MutexLock inner(&mu_);
    result_ = s;
    running_ = false;
  });
  return Status();
}

Status BackgroundTask::Stop() {
  std::thread t;
  {
    MutexLock lock(&mu_);
    cancel_();
    t.swap(thread_);
  }
  if (t.joinable()) t.join();
  MutexLock lock(&mu_);
  return result_;
}

bool BackgroundTask::running() const {
  MutexLock lock(&mu_);
  return running_;
}

}  // namespace base

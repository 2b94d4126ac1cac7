// TaskGroup: a set of tasks, each on its own thread, that share a context. The first task to fail
// cancels the group's context (with its error as the cause); Wait joins every task and returns
// that first error. No thread outlives the group: the destructor cancels and joins what is left.
//
// BackgroundTask: one long-running task that owns its thread, with Start and Stop (cancel + join).
#ifndef ORVEL_PKG_BASE_TASK_GROUP_H_
#define ORVEL_PKG_BASE_TASK_GROUP_H_

#include <functional>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/status.h"

namespace base {

using TaskFunc = std::function<Status(const Context&)>;

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // The context handed to every task; it ends when the parent ends, when a task fails, or when
  // Wait returns.
  const Context& context() const { return ctx_; }

  // Starts `fn` on a new thread. A task that throws counts as failed with kInternal.
  void Go(TaskFunc fn);

  // Joins every task started so far; returns the first error (OK when all succeeded).
  // Cancels the group's context afterwards.
  Status Wait();

  // Cancels the group's context with the given cause without waiting.
  void Cancel(Status cause);

 private:
  void Fail(const Status& s);

  Context ctx_;
  CancelFunc cancel_;
  Mutex mu_;
  std::vector<std::thread> threads_ ORVEL_GUARDED_BY(mu_);
  Status first_error_ ORVEL_GUARDED_BY(mu_);
};

class BackgroundTask {
 public:
  BackgroundTask() = default;
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  ~BackgroundTask() { (void)Stop(); }  // the result was the owner's to collect

  // Starts `fn` under a child of `parent`. Fails if the task is already running.
  Status Start(const Context& parent, TaskFunc fn);
  // Cancels the task's context and joins its thread. Returns the task's result (OK if it never
  // ran).
  Status Stop();
  // True between Start and the end of the task's function.
  bool running() const;

 private:
  mutable Mutex mu_;
  std::thread thread_ ORVEL_GUARDED_BY(mu_);
  CancelFunc cancel_ ORVEL_GUARDED_BY(mu_);
  Status result_ ORVEL_GUARDED_BY(mu_);
  bool running_ ORVEL_GUARDED_BY(mu_) = false;
};

// Runs fn, turning an escaped exception into a kInternal error (thread entry points only).
Status RunGuarded(const std::function<Status()>& fn);

}  // namespace base

#endif  // ORVEL_PKG_BASE_TASK_GROUP_H_

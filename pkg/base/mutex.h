// Mutexes whose use clang's -Wthread-safety checks: a member written `T x_ ORVEL_GUARDED_BY(mu_);`
// may only be touched with mu_ held, and a function marked ORVEL_REQUIRES(mu_) only called so.
// Thin wrappers over the std types (which carry no such annotations); GCC ignores the
// annotations, CI runs clang's check over the whole build.
//
//   base::Mutex mu_;
//   int count_ ORVEL_GUARDED_BY(mu_) = 0;
//   void Add() { base::MutexLock lock(&mu_); ++count_; }
//
// CondVar waits take their predicate as a lambda that states it runs under the mutex:
//   cv_.Wait([&]() ORVEL_REQUIRES(mu_) { return count_ > 0; });
#ifndef ORVEL_PKG_BASE_MUTEX_H_
#define ORVEL_PKG_BASE_MUTEX_H_

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#define ORVEL_GUARDED_BY(x) ABSL_GUARDED_BY(x)
#define ORVEL_PT_GUARDED_BY(x) ABSL_PT_GUARDED_BY(x)
#define ORVEL_REQUIRES(...) ABSL_EXCLUSIVE_LOCKS_REQUIRED(__VA_ARGS__)
#define ORVEL_REQUIRES_SHARED(...) ABSL_SHARED_LOCKS_REQUIRED(__VA_ARGS__)
#define ORVEL_EXCLUDES(...) ABSL_LOCKS_EXCLUDED(__VA_ARGS__)
#define ORVEL_ACQUIRED_AFTER(...) ABSL_ACQUIRED_AFTER(__VA_ARGS__)
#define ORVEL_NO_THREAD_SAFETY_ANALYSIS ABSL_NO_THREAD_SAFETY_ANALYSIS

namespace base {

// An exclusive lock over std::mutex. lock()/unlock() make it usable where the standard library
// wants a lockable (a condition_variable_any); code of ours takes it through MutexLock.
class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  // Tells the analysis that the caller holds the lock (it cannot check this at run time).
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// A reader-writer lock over std::shared_mutex.
class ABSL_LOCKABLE SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  void LockShared() ABSL_SHARED_LOCK_FUNCTION() { mu_.lock_shared(); }
  void UnlockShared() ABSL_UNLOCK_FUNCTION() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock let go of it and take it again inside the scope.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() ABSL_UNLOCK_FUNCTION() {
    mu_->Unlock();
    held_ = false;
  }
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// Holds a SharedMutex exclusively, or shared, for its scope.
class ABSL_SCOPED_LOCKABLE WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_->Lock();
  }
  ~WriterMutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

class ABSL_SCOPED_LOCKABLE ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex* mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_->LockShared();
  }
  ~ReaderMutexLock() ABSL_UNLOCK_FUNCTION() { mu_->UnlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// A condition variable bound to one Mutex, which the caller holds around every wait; a wait
// releases it while blocked and holds it again on return. Signal and SignalAll may be called with
// or without the mutex held. Predicates run with the mutex held.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Blocks until notified (or woken spuriously).
  void Wait() ORVEL_NO_THREAD_SAFETY_ANALYSIS { cv_.wait(*mu_); }
  // Blocks until `pred` holds.
  template <typename Pred>
  void Wait(Pred pred) ORVEL_NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(*mu_, std::move(pred));
  }
  // Blocks until `pred` holds or stop is requested; returns pred().
  template <typename Pred>
  bool Wait(std::stop_token stop, Pred pred) ORVEL_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait(*mu_, stop, std::move(pred));
  }
  // Blocks until `pred` holds or `deadline` passes; returns pred().
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(const std::chrono::time_point<Clock, Duration>& deadline,
                 Pred pred) ORVEL_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(*mu_, deadline, std::move(pred));
  }
  // Blocks until `pred` holds, `deadline` passes or stop is requested; returns pred().
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(std::stop_token stop, const std::chrono::time_point<Clock, Duration>& deadline,
                 Pred pred) ORVEL_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(*mu_, stop, deadline, std::move(pred));
  }
  // Blocks until `pred` holds, `timeout` has passed or stop is requested; returns pred().
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(std::stop_token stop, const std::chrono::duration<Rep, Period>& timeout,
               Pred pred) ORVEL_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(*mu_, stop, timeout, std::move(pred));
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(const std::chrono::duration<Rep, Period>& timeout,
               Pred pred) ORVEL_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(*mu_, timeout, std::move(pred));
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable_any cv_;
};

}  // namespace base

#endif  // ORVEL_PKG_BASE_MUTEX_H_

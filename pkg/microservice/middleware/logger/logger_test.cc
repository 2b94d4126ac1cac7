/*
 * Checks which destination a Logger writes to by giving the global log and a context-held handle
 * separate in-memory writers and searching the captured text. The log writer and hook are
 * process-wide, so each test puts back a writer on descriptor 1 before it ends, and the first also
 * removes its hook.
 */
#include "pkg/microservice/middleware/logger/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace microservice::middleware::logger {
namespace {

class CaptureWriter : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    // The lock covers writes alone; the tests read text directly after logging has returned on the
    // same thread.
    std::lock_guard lock(mu);
    text += data;
    return base::Status();
  }
  std::mutex mu;
  std::string text;
};

TEST(LoggerTest, FromContextPrefersTheStoredLoggerAndNeverCallsTheHook) {
  auto global = std::make_shared<CaptureWriter>();
  auto stored = std::make_shared<CaptureWriter>();
  sinkkit::log::SetLogWriter(global);
  int hook_calls = 0;
  sinkkit::log::SetHook([&](std::string_view, const sinkkit::log::Args&) { ++hook_calls; });

  EXPECT_EQ(MaybeFromContext(base::Context()), nullptr);
  FromContext(base::Context())->Error("to global");

  auto handle = std::make_shared<sinkkit::log::Handler>(stored);
  base::Context ctx = base::WithValue(base::Context(), std::string(kContextKey), handle);
  ASSERT_NE(MaybeFromContext(ctx), nullptr);
  // With returns a new Logger, and its "zip" pair must come before the "n" pair of the call
  // itself.
  FromContext(ctx)->With("zip", "a.zip")->Warn("to stored", "n", 2);

  std::shared_ptr<Logger> as_logger = std::make_shared<HandlerLogger>(handle);
  base::Context ctx2 = base::WithValue(base::Context(), std::string(kContextKey), as_logger);
  // Pointer equality shows that a stored Logger comes back as the same object, not wrapped again.
  EXPECT_EQ(MaybeFromContext(ctx2), as_logger);

  EXPECT_EQ(hook_calls, 0);
  EXPECT_NE(global->text.find("level=ERROR msg=\"to global\""), std::string::npos);
  EXPECT_NE(stored->text.find("level=WARN msg=\"to stored\" zip=a.zip n=2"), std::string::npos);
  // The hook captures the local hook_calls by reference, so it must be removed before this test
  // returns.
  sinkkit::log::SetHook(nullptr);
  sinkkit::log::SetLogWriter(std::make_shared<base::FdWriter>(1));
}

TEST(LoggerTest, LoggerKeepsItsHandleAfterSetLogWriter) {
  auto first = std::make_shared<CaptureWriter>();
  auto second = std::make_shared<CaptureWriter>();
  sinkkit::log::SetLogWriter(first);
  // The Logger is made while first is the global writer; the later switch to second must not
  // affect it.
  auto l = FromContext(base::Context());
  sinkkit::log::SetLogWriter(second);
  l->Info("old destination");
  EXPECT_NE(first->text.find("old destination"), std::string::npos);
  EXPECT_EQ(second->text, "");
  sinkkit::log::SetLogWriter(std::make_shared<base::FdWriter>(1));
}

}  // namespace
}  // namespace microservice::middleware::logger

// Logger objects for code that takes its logger from a context.
//
// A Logger wraps a log handle; its level methods write through that handle and never call the
// warning/error hook. A Logger keeps the handle it was made from: a later SetLogWriter does not
// redirect it, while SetLogLevel still applies. Thread-safe.
#ifndef ORVEL_PKG_MICROSERVICE_MIDDLEWARE_LOGGER_LOGGER_H_
#define ORVEL_PKG_MICROSERVICE_MIDDLEWARE_LOGGER_LOGGER_H_

#include <memory>
#include <string_view>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/sinkkit/log/log.h"

namespace microservice::middleware::logger {

// The context key under which a logger (a log handle or a Logger) is stored.
inline constexpr std::string_view kContextKey = "logger";

class Logger {
 public:
  virtual ~Logger() = default;

  template <typename... A>
  void Debug(std::string_view msg, const A&... args) const {
    Log(sinkkit::log::LevelDebug, msg, sinkkit::log::Args{sinkkit::log::Arg(args)...});
  }
  template <typename... A>
  void Error(std::string_view msg, const A&... args) const {
    Log(sinkkit::log::LevelError, msg, sinkkit::log::Args{sinkkit::log::Arg(args)...});
  }
  template <typename... A>
  void Info(std::string_view msg, const A&... args) const {
    Log(sinkkit::log::LevelInfo, msg, sinkkit::log::Args{sinkkit::log::Arg(args)...});
  }
  template <typename... A>
  void Trace(std::string_view msg, const A&... args) const {
    Log(sinkkit::log::LevelTrace, msg, sinkkit::log::Args{sinkkit::log::Arg(args)...});
  }
  template <typename... A>
  void Warn(std::string_view msg, const A&... args) const {
    Log(sinkkit::log::LevelWarning, msg, sinkkit::log::Args{sinkkit::log::Arg(args)...});
  }
  template <typename... A>
  std::shared_ptr<Logger> With(const A&... args) const {
    return WithArgs(sinkkit::log::Args{sinkkit::log::Arg(args)...});
  }

  virtual void Log(sinkkit::log::Level level, std::string_view msg,
                   const sinkkit::log::Args& args) const = 0;
  virtual std::shared_ptr<Logger> WithArgs(const sinkkit::log::Args& args) const = 0;
};

// The one implementation: a Logger over a log handle.
class HandlerLogger final : public Logger {
 public:
  explicit HandlerLogger(std::shared_ptr<sinkkit::log::Handler> handler)
      : handler_(std::move(handler)) {}

  void Log(sinkkit::log::Level level, std::string_view msg,
           const sinkkit::log::Args& args) const override {
    handler_->Write(level, msg, args);
  }
  std::shared_ptr<Logger> WithArgs(const sinkkit::log::Args& args) const override {
    return std::make_shared<HandlerLogger>(handler_->With(args));
  }

 private:
  const std::shared_ptr<sinkkit::log::Handler> handler_;
};

// The logger stored in the context under "logger": a log handle is returned wrapped, a Logger as
// it is. nullptr when the context holds neither.
std::shared_ptr<Logger> MaybeFromContext(const base::Context& ctx);

// MaybeFromContext, else the current global handle wrapped as a Logger.
std::shared_ptr<Logger> FromContext(const base::Context& ctx);

}  // namespace microservice::middleware::logger

#endif  // ORVEL_PKG_MICROSERVICE_MIDDLEWARE_LOGGER_LOGGER_H_

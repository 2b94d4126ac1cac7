/*
 * Finds the logger to use for a context by testing the stored value against two exact types, a log
 * handle and a Logger, and falls back to the global handle when neither gives a result.
 */
#include "pkg/microservice/middleware/logger/logger.h"

#include <any>

namespace microservice::middleware::logger {

std::shared_ptr<Logger> MaybeFromContext(const base::Context& ctx) {
  const std::any* v = ctx.Value(kContextKey);
  if (v == nullptr) return nullptr;
  if (const auto* handler = std::any_cast<std::shared_ptr<sinkkit::log::Handler>>(v)) {
    // A stored null handle counts as no logger, so FromContext falls back instead of building a
    // HandlerLogger that would dereference null.
    return *handler ? std::make_shared<HandlerLogger>(*handler) : nullptr;
  }
  // any_cast matches the exact type, so a value stored as shared_ptr<HandlerLogger> would not be
  // found here.
  if (const auto* l = std::any_cast<std::shared_ptr<Logger>>(v)) return *l;
  return nullptr;
}

std::shared_ptr<Logger> FromContext(const base::Context& ctx) {
  if (auto l = MaybeFromContext(ctx)) return l;
  return std::make_shared<HandlerLogger>(sinkkit::log::GetLogger());
}

}  // namespace microservice::middleware::logger

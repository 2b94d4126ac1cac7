#include "pkg/agent/runner.h"

#include <type_traits>
#include <variant>

namespace agent {

namespace {

std::string PlainText(const sinkkit::log::Arg& arg) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sinkkit::log::FormatFloat(v);
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          return base::FormatDuration(v);
        } else if constexpr (std::is_same_v<T, base::Time>) {
          return v.FormatRFC3339Nano();
        } else if constexpr (std::is_same_v<T, sinkkit::log::Bytes>) {
          return v.data;
        } else {
          return v.text;
        }
      },
      arg.value());
}

}  // namespace

std::string FormatErrorMessage(std::string_view msg, const sinkkit::log::Args& args) {
  std::string out(msg);
  for (const auto& arg : args) {
    out += ' ';
    out += PlainText(arg);
  }
  return out;
}

void LogErrorArgs(status::StatusNotifier& notifier, const status::State& state,
                  std::string_view msg, const sinkkit::log::Args& args) {
  sinkkit::log::WriteWithHook(sinkkit::log::LevelError, msg, args);
  notifier.SetError(state, FormatErrorMessage(msg, args));
}

}  // namespace agent

#include "pkg/agent/flag_set.h"

#include "pkg/agent/data/agent_config.h"
#include "pkg/sinkkit/log/log.h"

namespace agent {

void FlagSet::Text(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), target, std::move(help)});
}

void FlagSet::SecretText(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), target, std::move(help), /*secret=*/true});
}

void FlagSet::Switch(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), target, std::move(help)});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag& f : flags_) {
    out += "  -" + f.name;
    if (std::holds_alternative<std::string*>(f.target)) out += " string";
    out += "\n    \t" + f.help + "\n";
    if (f.secret) out += "    \t(the value is blanked in the process list as soon as it is read)\n";
  }
  return out;
}

base::Status FlagSet::Parse(const std::vector<std::string>& args, base::Writer& out,
                            std::vector<ValueAt>* secrets) {
  const auto fail = [&](std::string message) {
    (void)out.Write(message + "\n" + Usage());  // best effort: the error is returned anyway
    return base::Status::Error(std::move(message));
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return base::OkStatus();
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) return base::OkStatus();  // "--" ends the flags
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    ValueAt at{i, 0};
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      at.offset = dashes + eq + 1;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        (void)out.Write(Usage());  // best effort
        return base::Status::FromKind(kErrHelp);
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (bool* const* sw = std::get_if<bool*>(&flag->target)) {
      if (!value.has_value()) {
        **sw = true;
        continue;
      }
      const std::optional<bool> b = data::ParseBool(*value);
      if (!b.has_value()) {
        return fail("invalid boolean value " + sinkkit::log::Quote(*value) + " for -" + name +
                    ": parse error");
      }
      **sw = *b;
      continue;
    }
    if (!value.has_value()) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
      at = {i, 0};
    }
    if (flag->secret && secrets != nullptr) secrets->push_back(at);
    *std::get<std::string*>(flag->target) = *value;
  }
  return base::OkStatus();
}

}  // namespace agent

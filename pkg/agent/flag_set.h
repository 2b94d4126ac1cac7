// A command-line flag set in the usual single-dash syntax: "-name" or "--name"; a text flag takes
// its value from "-name=value" or from the next argument; a switch is set by "-name" alone or
// given "-name=true" / "-name=false" (also 1, t, T, TRUE, True, 0, f, F, FALSE, False).
// Parsing ends at the first argument that is no flag ("-" alone included), or after "--".
#ifndef ORVEL_PKG_AGENT_FLAG_SET_H_
#define ORVEL_PKG_AGENT_FLAG_SET_H_

#include <string>
#include <variant>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/status.h"

namespace agent {

// "-h", "-help" (or the two-dash forms) when no such flag is defined.
inline constexpr base::Kind kErrHelp{"flag: help requested"};

// Not thread-safe; the targets must outlive the set.
class FlagSet {
 public:
  // `name` heads the usage listing.
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void Text(std::string name, std::string* target, std::string help);
  // A text flag whose value is a secret: Parse reports where it lies in the arguments, so that
  // the caller can blank it in the process's argument memory, and the usage listing says so.
  void SecretText(std::string name, std::string* target, std::string help);
  void Switch(std::string name, bool* target, std::string help);

  // Where Parse read the value of a secret flag: args[index] from byte `offset` on.
  struct ValueAt {
    size_t index;
    size_t offset;
    bool operator==(const ValueAt&) const = default;
  };

  // Parses `args` (flags first; the program path is not part of them) into the targets; a flag
  // given twice keeps its last value. On an unknown flag, a text flag without a value, a switch
  // with a value that is no boolean or a malformed argument, writes the error and the usage
  // listing to `out` and returns the error ("flag provided but not defined: -x", "flag needs an
  // argument: -x", "invalid boolean value \"v\" for -x: parse error", "bad flag syntax: ---x").
  // A help request writes the listing and returns kErrHelp. When `secrets` is given, the places
  // of the secret values read (also before a failure) are added to it.
  base::Status Parse(const std::vector<std::string>& args, base::Writer& out,
                     std::vector<ValueAt>* secrets = nullptr);

  // "Usage of <name>:" and each flag with its help text, in the order they were defined.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::variant<std::string*, bool*> target;
    std::string help;
    bool secret = false;
  };
  const Flag* Find(std::string_view name) const;

  const std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_FLAG_SET_H_

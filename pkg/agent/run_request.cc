/*
 * Reads the command line into a run request and can wipe the secret values from the process's
 * argument memory. Both public functions go through the same ParseFlags, so the places that get
 * blanked match the flags that are parsed. Blanking changes argv itself, so the arguments must be
 * copied before it for any later parsing.
 */
#include "pkg/agent/run_request.h"

#include <cstring>

#include "pkg/agent/flag_set.h"

namespace agent {
namespace {

// Parses the flags of `args` into `req`; the places of the secret values go to `secrets`.
base::Status ParseFlags(const std::vector<std::string>& args, base::Writer& out,
                        AgentRunRequest& req, size_t& first,
                        std::vector<FlagSet::ValueAt>* secrets) {
  const std::string program = args.empty() ? "" : args[0];
  const std::string mode = args.size() > 1 ? args[1] : "daemon";
  FlagSet flags(program + " " + mode);
  flags.SecretText("reg-token", &req.RegistrationToken,
                   "Registration token that will be applied during agent registration");
  flags.Text("reg-service", &req.RegistrationHost,
             "Registration service address that will be used during agent registration");
  flags.SecretText("encryption-key", &req.EncryptionKey,
                   "Encryption key that will be used to encrypt data at rest");
  flags.Text("seed-path", &req.SeedFile,
             "Path to the seed file in .ini format that will be used to initialize agent "
             "configuration");
  flags.Switch("clean-up", &req.CleanUp, "Cleanup agent data directory before starting");
  flags.Switch("init", &req.Init, "Exit from the binary as soon as initialization is completed");

  // Skips the program path and the mode word, up to the first argument that begins with '-'. For
  // "agent daemon -init" this gives 2; without flags it equals the size and an empty list is
  // parsed.
  first = 0;
  while (first < args.size() && (args[first].empty() || args[first][0] != '-')) ++first;
  return flags.Parse(std::vector<std::string>(args.begin() + first, args.end()), out, secrets);
}

class Discard final : public base::Writer {
 public:
  base::Status Write(std::string_view) override { return base::OkStatus(); }
};

}  // namespace

base::Result<AgentRunRequest> ParseAgentRunRequest(const std::vector<std::string>& args,
                                                   base::Writer& out) {
  AgentRunRequest req;
  size_t first = 0;
  RETURN_IF_ERROR(ParseFlags(args, out, req, first, nullptr));
  return req;
}

void BlankSecretArguments(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  AgentRunRequest req;
  size_t first = 0;
  std::vector<FlagSet::ValueAt> secrets;
  // A parse error does not stop the blanking: the loop below still handles the places recorded.
  Discard discard;  // errors are reported by the parsing that uses the values
  (void)ParseFlags(args, discard, req, first, &secrets);
  for (const FlagSet::ValueAt& at : secrets) {
    // The recorded index counts from the first flag, not from argv[0], so `first` has to be added
    // back.
    char* arg = argv[first + at.index];
    const size_t len = std::strlen(arg);
    // In "-reg-token=abc" an offset of 11 clears the last 3 of 14 bytes and leaves the flag's name
    // readable. The check skips an empty value and keeps the subtraction from wrapping.
    if (at.offset < len) std::memset(arg + at.offset, 0, len - at.offset);
  }
}

}  // namespace agent

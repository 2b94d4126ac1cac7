#include "pkg/agent/run_request.h"

#include "pkg/agent/flag_set.h"

namespace agent {

base::Result<AgentRunRequest> ParseAgentRunRequest(const std::vector<std::string>& args,
                                                   base::Writer& out) {
  const std::string program = args.empty() ? "" : args[0];
  const std::string mode = args.size() > 1 ? args[1] : "daemon";
  AgentRunRequest req;
  FlagSet flags(program + " " + mode);
  flags.Text("reg-token", &req.RegistrationToken,
             "Registration token that will be applied during agent registration");
  flags.Text("reg-service", &req.RegistrationHost,
             "Registration service address that will be used during agent registration");
  flags.Text("encryption-key", &req.EncryptionKey,
             "Encryption key that will be used to encrypt data at rest");
  flags.Text("seed-path", &req.SeedFile,
             "Path to the seed file in .ini format that will be used to initialize agent "
             "configuration");
  flags.Switch("clean-up", &req.CleanUp, "Cleanup agent data directory before starting");
  flags.Switch("init", &req.Init, "Exit from the binary as soon as initialization is completed");

  size_t first = 0;
  while (first < args.size() && (args[first].empty() || args[first][0] != '-')) ++first;
  RETURN_IF_ERROR(flags.Parse(std::vector<std::string>(args.begin() + first, args.end()), out));
  return req;
}

}  // namespace agent

// The command line of the agent: the flags of one start.
#ifndef ORVEL_PKG_AGENT_RUN_REQUEST_H_
#define ORVEL_PKG_AGENT_RUN_REQUEST_H_

#include <string>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/status.h"

namespace agent {

// The flags of one start. An empty text means the flag was not given (a flag given an empty value
// reads the same).
struct AgentRunRequest {
  std::string RegistrationToken;  // "reg-token"
  std::string RegistrationHost;   // "reg-service"
  std::string EncryptionKey;      // "encryption-key"
  std::string SeedFile;           // "seed-path"
  bool CleanUp = false;           // "clean-up"
  bool Init = false;              // "init"

  friend bool operator==(const AgentRunRequest&, const AgentRunRequest&) = default;
};

// Reads the flags from the full process argument list (program path first). The flags are the
// tail that begins at the first argument starting with '-'; the words before it (program path,
// mode word, stray words) are passed over, and so is an empty argument. Parsing stops at the
// first non-flag argument after that. Errors, help requests and the usage listing (headed by the
// program path and the mode word, "daemon" when none was given) go to `out` (standard error in
// the program); see FlagSet::Parse for the errors returned.
base::Result<AgentRunRequest> ParseAgentRunRequest(const std::vector<std::string>& args,
                                                   base::Writer& out);

// Overwrites with NUL bytes, in the process's own argument memory, the values that the flag
// parsing above reads for "reg-token" and "encryption-key", so that other local users cannot read
// them in /proc/<pid>/cmdline (the process list shows the flag with its value blanked). `argv` is
// main's argument vector, program path first; copy it before, since the values are gone after.
// Arguments the parsing would not read as those values are left as they are.
void BlankSecretArguments(int argc, char** argv);

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_RUN_REQUEST_H_

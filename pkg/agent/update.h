// Self-update: one pass asks the agent-version service whether a newer agent package exists,
// downloads it into the updater folder only when it changed since the last download (HTTP entity
// tag), checks that it is signed by a key the agent trusts, allows at most five installation
// attempts per package and installs it with the system package manager. The updater program and
// the agent's executer run the same pass.
//
// Safety, beyond the bare pass:
//  - downloads go over HTTPS only, with the server's certificate checked against a CA bundle, for
//    redirects too;
//  - the package is written to a temporary file (no link followed, mode 0600) that is renamed
//    over the package file only when complete; the entity tag is stored only after that, so a
//    broken download never leaves a partial package that a later 304 would install;
//  - a package is installed only when the package manager's signature check accepts it against
//    the agent's own trust folders under the installed base folder (debsig-verify policies and
//    keyrings for deb, an rpm key database for rpm);
//  - an advisory lock on the updater folder keeps the agent and the updater program from running
//    a pass on it at once (the second one skips its pass);
//  - the download ends when the caller's context ends, when no byte arrives for a while and when
//    it would bring more than kMaxPackageSize.
#ifndef ORVEL_PKG_AGENT_UPDATE_H_
#define ORVEL_PKG_AGENT_UPDATE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/base/status.h"

namespace agent {

// The package type fixed when the program is built (CMake cache variable ORVEL_INSTALLER_TYPE).
extern const std::string_view EmbeddedInstallerType;
inline constexpr int64_t maxUpdateRetries = 5;

// Where the download's server certificates are checked against.
inline constexpr std::string_view kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";
// How long a download may go without receiving a byte before it is given up.
inline constexpr base::Duration kDownloadStallLimit = std::chrono::seconds(60);
// The most a download may bring. An agent package is some tens of MiB; this leaves room for many
// times that, while a server that sends without end cannot fill the file system of the data
// folder (nor keep the pass busy forever).
inline constexpr int64_t kMaxPackageSize = int64_t{512} * 1024 * 1024;

// The trust folders of the package signature check, under the installed base folder.
std::string DebsigPoliciesDirectory(std::string_view base_folder);  // <base>/debsig/policies
std::string DebsigKeyringsDirectory(std::string_view base_folder);  // <base>/debsig/keyrings
std::string RpmKeysDirectory(std::string_view base_folder);         // <base>/rpmkeys

// The updater folder: data_folder/"updater".
std::string UpdaterDirectory(std::string_view data_folder);
// Creates the updater folder of the data folder under `base_folder` (mode 0755) and returns its
// path; a failure is logged (one line) and gives nothing.
std::optional<std::string> CreateUpdaterDirectory(std::string_view base_folder);

struct UpdateOptions {
  // The installed base folder: the data folder and the trust folders are under it.
  std::string base_folder = std::string(data::kBaseFolder);
  std::string installer_type = std::string(EmbeddedInstallerType);
  // CA certificates (PEM) that a download server's certificate must chain to.
  std::string ca_file = std::string(kSystemCABundle);
  base::Duration stall_limit = kDownloadStallLimit;
  int64_t max_package_size = kMaxPackageSize;
};

// One self-update pass. Returns nothing: every failure is logged (one line) and ends the pass.
// Blocks for the whole pass; the version call and the download end early when `ctx` ends; an
// installer already started runs to its end. Another pass holding the updater folder's lock
// (in this or another process) makes this one log at INFO and return at once.
void RunUpdate(const base::Context& ctx, data::AgentConfig& config,
               tasks::helpers::ServiceClientCreator& creator, const UpdateOptions& options = {});

namespace internal {

struct VersionOffer {
  std::string version;
  std::string url;
};

// Asks GetVersion (os "linux", arch "amd64", the package type) on a client of its own, closed on
// every way out, without an asset token, bounded by 600 s and by `ctx`. Fails with "failed to
// create agent version client - ..." or "failed to send GetVersion request - ...".
base::Result<VersionOffer> checkForUpdates(const base::Context& ctx,
                                           tasks::helpers::ServiceConnector& creator,
                                           std::string_view address, std::string_view version,
                                           std::string_view agent_id,
                                           std::string_view installer_type);

struct DownloadOptions {
  std::string ca_file = std::string(kSystemCABundle);
  base::Duration stall_limit = kDownloadStallLimit;
  // The most bytes a reply body may have.
  int64_t max_size = kMaxPackageSize;
};

// GET `url` into `package_path`, sending the stored entity tag (package_path + ".etag") as
// "If-None-Match" when both files exist. 200: the body goes to a temporary file beside the
// package that replaces it when complete, then a non-empty "ETag" reply header is stored (a
// failure to store it only warns; without the header the old file stays). 304: the package
// present is kept. Proxy from HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy.
// Fails with "failed to send request - ..." (a URL that is not https, a refused certificate, a
// redirect to anything but https, a connection broken before or during the body, the context's
// end, no byte for `stall_limit` on the context's clock), "failed to store installer - ..." (also
// "... - the download exceeds the limit of <max_size> bytes", told by the reply's length or
// found while the body arrives, when the transfer stops at once) or
// "unexpected HTTP status: <code reason>". On failure the package file and the entity tag file are
// as they were.
base::Status downloadAgent(const base::Context& ctx, std::string_view url,
                           const std::string& package_path, const DownloadOptions& options = {});

// The SHA-256 of the file as 64 lower-case hexadecimal digits.
base::Result<std::string> packageSHA256(const std::string& path);

struct Attempt {
  bool allowed = false;
  int64_t count = 0;  // the stored count when not allowed, else the number of this attempt
};
// Counts an installation attempt of the package with `hash`: not allowed (nothing written) once
// the same hash was tried maxUpdateRetries times; a new hash starts again at 1.
base::Result<Attempt> prepareUpdateAttempt(data::AgentConfig& config, std::string_view hash);

// Checks the package's signature with the package manager's own tool against the trust folders
// under `base_folder`; its output is appended to `log_path`. Fails when a trust folder is
// missing, the package has no signature or a refused one, or the type is neither deb nor rpm.
base::Status verifyPackage(const std::string& package_path, std::string_view installer_type,
                           std::string_view base_folder, const std::string& log_path);

// Runs "dpkg -i <package>" or "rpm -Uvh <package>" (found through PATH), output appended to
// updater_folder/"installer.log". Fails with "failed to open installer log: ...",
// "unsupported Linux package type: \"<type>\"" or "failed to run installer process: ...".
// The installer must survive a restart of the agent that its package's scripts may make: it runs
// in a session of its own and, when systemd manages the agent (INVOCATION_ID is set), in a
// transient scope of its own ("systemd-run --scope"; without systemd-run, as a plain child). When
// `ctx` ends first (the agent stops) the wait ends with base::kCanceled and the installer goes on.
base::Status runInstaller(const std::string& package_path, const std::string& updater_folder,
                          std::string_view installer_type,
                          const base::Context& ctx = base::Context());

// "agent.<type in lower case>".
std::string packageName(std::string_view installer_type = EmbeddedInstallerType);

// An exclusive advisory lock on a folder, held while the object lives.
class FolderLock {
 public:
  // The lock, or nullptr when another holder has it; fails when the folder cannot be opened.
  static base::Result<std::unique_ptr<FolderLock>> TryAcquire(const std::string& folder);

 private:
  explicit FolderLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace internal
}  // namespace agent

#endif  // ORVEL_PKG_AGENT_UPDATE_H_

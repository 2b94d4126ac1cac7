/*
 * Runs one self-update pass of the agent on Linux. RunUpdate asks the version service for an
 * offer, downloads the package into the updater folder, hashes it, has the packaging system's tool
 * check its signature, counts the attempt against that hash and starts the installer. These steps
 * share one package path, so the signature check has to stay between download and installation. A
 * folder lock held for the whole pass keeps two passes from working on the same files. The steps
 * return a status; RunUpdate logs a failure and ends the pass, so its caller gets no result.
 */
#include "pkg/agent/update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <vector>

#include "pkg/agent/status/status.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/log/log.h"

#ifndef ORVEL_INSTALLER_TYPE
// Used when the build does not define the macro. The value must be one that verifyPackage and
// runInstaller accept, which is deb or rpm in any letter case.
#define ORVEL_INSTALLER_TYPE "deb"
#endif

extern char** environ;

namespace agent {

const std::string_view EmbeddedInstallerType = ORVEL_INSTALLER_TYPE;

namespace log = sinkkit::log;

namespace {

// Ten minutes, used as the deadline of the GetVersion call so that an unresponsive service cannot
// hold the pass, and with it the folder lock, without end.
constexpr std::chrono::seconds kVersionCallTimeout(600);

// Joins with exactly one slash between the parts: "/data/" and "updater" give "/data/updater", and
// "/" gives "/updater". An empty dir also gives "/updater", not a relative path.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  out += name;
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Besides blanks it strips the carriage return and line feed with which libcurl hands over each
// header line.
std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Opens `path` for appending (created with mode 0644, no link followed).
base::Result<base::UniqueFd> OpenLogForAppend(const std::string& path) {
  base::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return base::ErrnoStatus("open", path, errno);
  return fd;
}

// Waits until the child `pid` has ended (without reaping it) or `ctx` has ended; false for the
// latter. Without pidfd support it waits for the child alone.
bool AwaitExit(pid_t pid, const base::Context& ctx) {
  // A pidfd becomes readable when its process ends, so one poll can watch the child and the
  // context together. The child stays unreaped, which leaves its exit status for the waitpid in
  // RunProcess.
  base::UniqueFd child(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (!child.valid() || !wake.valid()) return true;
  // If the stop was already requested, the callback runs right here and the first poll returns at
  // once. The callback is declared after wake and so is destroyed first, which means it cannot
  // write to a closed descriptor.
  std::stop_callback on_stop(ctx.StopToken(), [fd = wake.get()] {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  });
  for (;;) {
    pollfd fds[2] = {{child.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    // The child is looked at first: if it ended and the context ended too, the caller still gets
    // the real exit status.
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) return false;
  }
}

// Runs argv (argv[0] looked up in PATH) with no input and both outputs on `out_fd`, and waits
// for it. Fails with "exit status N", "signal: <name>" or the reason it could not start. With
// `own_session` the process starts a session of its own, so that no signal to the caller's
// process group or session (a terminal's hang-up, a stop of the agent) reaches it. With `until`
// the wait ends, with base::kCanceled, when that context ends first: the process goes on alone.
base::Status RunProcess(const std::vector<std::string>& argv, int out_fd, bool own_session = false,
                        const base::Context* until = nullptr) {
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn call
  // returns. The closing null pointer marks the end of the list for exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies on 1 and 2 do not inherit the close-on-exec flag, so the child keeps its outputs
  // even though out_fd itself was opened with O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty signal mask, whatever the
  // caller's threads block.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              (own_session ? POSIX_SPAWN_SETSID : 0)));
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number and does not report it through errno. A program missing
  // from PATH arrives here as ENOENT, which is the case runInstaller tells apart from a failed
  // run.
  if (rc != 0) return base::ErrnoStatus("exec", argv[0], rc);
  if (until != nullptr && !AwaitExit(pid, *until)) {
    return base::Status::FromKind(base::kCanceled, "stopped waiting for " + argv[0] + " (process " +
                                                       std::to_string(pid) + "), which goes on");
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::ErrnoStatus("wait", argv[0], errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::OkStatus();
    return base::Status::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return base::Status::Error(std::string("signal: ") + strsignal(WTERMSIG(status)));
  }
  return base::Status::Error("ended abnormally");
}

// Flushes a folder's entries to disk (best effort).
void SyncFolder(const std::string& folder) {
  base::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)fsync(fd.get());
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".", so the result can be
// opened as a folder in each case.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The stored entity tag to send, "" when there is none to send.
std::string ReadETag(const std::string& package_path, const std::string& etag_path) {
  // Without the package the tag must not be sent: the server could answer 304 and there would be
  // no file to install. Every problem in this function ends in an empty tag, which costs a full
  // download but does not stop the update.
  struct stat st;
  if (lstat(package_path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      log::Warn("Failed to read installer ETag", "error",
                base::ErrnoStatus("lstat", package_path, errno));
    }
    return "";
  }
  base::UniqueFd fd(open(etag_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno != ENOENT) {
      log::Warn("Failed to read installer ETag", "error",
                base::ErrnoStatus("open", etag_path, errno));
    }
    return "";
  }
  std::string etag;
  char buf[1024];
  while (true) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::Warn("Failed to read installer ETag", "error",
                base::ErrnoStatus("read", etag_path, errno));
      return "";
    }
    if (n == 0) break;
    etag.append(buf, static_cast<size_t>(n));
    // Checked after each block, so a huge file is given up after at most 8192 + 1024 bytes in
    // memory.
    if (etag.size() > 8192) {
      log::Warn("Failed to read installer ETag", "error",
                base::Status::Error("entity tag file " + etag_path + " is too long"));
      return "";
    }
  }
  // A header value cannot carry line breaks or NUL: such a file is not sent, rather than let it
  // add headers to the request.
  if (etag.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    log::Warn("Failed to read installer ETag", "error",
              base::Status::Error("entity tag file " + etag_path + " holds a line break"));
    return "";
  }
  return etag;
}

// Stands in for the reason phrase that HTTP/2 replies do not carry. An unlisted code gives an
// empty text, and the caller then shows the number alone.
std::string ReasonFor(long code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  // OnBody needs the handle to ask for the response code while the transfer is still running.
  CURL* curl = nullptr;
  const base::Context* ctx = nullptr;
  base::Duration stall_limit{};
  int64_t max_size = 0;
  int64_t received = 0;  // body bytes of every reply, redirects and errors included
  bool too_large = false;
  int fd = -1;
  std::string temp_path;
  // The callbacks can tell libcurl only that they failed. This status and the flags too_large,
  // canceled and stalled keep the reason, which downloadAgent reads after the transfer.
  base::Status store_error;
  bool canceled = false;
  bool stalled = false;
  // The byte count last seen by OnProgress and the moment it changed; together they measure how
  // long the transfer has stood still.
  curl_off_t last_bytes = 0;
  base::SteadyTime last_progress;
  // Of the last response (the final one after redirects).
  std::string status_line;
  std::string etag;
};

// libcurl calls this once per header line, for redirect replies too. The data has no terminating
// NUL, so its length comes from the two sizes. Returning any other length would abort the
// transfer.
size_t OnHeader(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * nitems);
  if (line.rfind("HTTP/", 0) == 0) {
    t->status_line = TrimSpace(line);
    // A new status line starts a new reply. Without this reset, the tag of a redirect could be
    // stored as if it belonged to the package.
    t->etag.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (Lower(TrimSpace(line.substr(0, colon))) == "etag") {
      t->etag = TrimSpace(line.substr(colon + 1));
    }
  }
  return size * nitems;
}

// Writes the package body to the temporary file as it arrives. Returning CURL_WRITEFUNC_ERROR
// makes curl_easy_perform fail, and the cause is left in the Transfer.
size_t OnBody(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->received += static_cast<int64_t>(size * nitems);
  // A body of exactly max_size bytes passes. With a limit of 10, blocks of 6 and 5 bytes make 11
  // and the second is refused before it is written. This also covers replies that announce no
  // length.
  if (t->received > t->max_size) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return size * nitems;  // the body of an error reply is not the package
  base::Status s = base::WriteAll(t->fd, std::string_view(data, size * nitems), t->temp_path);
  if (!s.ok()) {
    t->store_error = s;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * nitems;
}

// libcurl calls this regularly even when no data moves, which lets it notice both a stopped
// context and a stalled server. A nonzero return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) {
    t->canceled = true;
    return 1;
  }
  auto now = t->ctx->clock().SteadyNow();
  // Compared for difference, not for growth, because the count can start again at a lower value
  // when a redirect is followed. With a limit of 30 s and the last change at 10 s, the first call
  // after 40 s gives up.
  if (dlnow != t->last_bytes) {
    t->last_bytes = dlnow;
    t->last_progress = now;
  } else if (now - t->last_progress > base::ToSteady(t->stall_limit)) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// The upper-case name wins. A variable set to an empty text counts as unset, so the lower-case one
// is tried next, and the result is either null or a non-empty text.
const char* Getenv2(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return (v == nullptr || *v == '\0') ? nullptr : v;
}

// Gives the failures of downloadAgent that concern the request, not the file, one common prefix.
base::Status SendRequestError(const std::string& text) {
  return base::Wrap(base::Status::Error(text), "failed to send request");
}

}  // namespace

std::string DebsigPoliciesDirectory(std::string_view base_folder) {
  return JoinPath(base_folder, "debsig/policies");
}
std::string DebsigKeyringsDirectory(std::string_view base_folder) {
  return JoinPath(base_folder, "debsig/keyrings");
}
std::string RpmKeysDirectory(std::string_view base_folder) {
  return JoinPath(base_folder, "rpmkeys");
}
std::string UpdaterDirectory(std::string_view data_folder) {
  return JoinPath(data_folder, "updater");
}

// Gives nullopt after logging the reason, so the caller needs no message of its own. A folder that
// already exists is not an error.
std::optional<std::string> CreateUpdaterDirectory(std::string_view base_folder) {
  auto data_dir = data::GetDataDirectory(base_folder);
  if (!data_dir.ok()) {
    log::Error("Failed to get agent data directory", "error", data_dir.status());
    return std::nullopt;
  }
  std::string updater_dir = UpdaterDirectory(*data_dir);
  std::error_code ec;
  std::filesystem::create_directories(updater_dir, ec);
  // Set explicitly because the mode of a new folder depends on the process's umask, and an
  // existing folder may have another mode.
  if (!ec) std::filesystem::permissions(updater_dir, std::filesystem::perms(0755), ec);
  if (ec) {
    log::Error("Failed to create updater directory", "error",
               base::Status::Error("mkdir " + updater_dir + ": " + ec.message()));
    return std::nullopt;
  }
  return updater_dir;
}

namespace internal {

// The name depends on the type alone, "DEB" giving "agent.deb", not on the offered version. A new
// download therefore replaces the previous package, and the entity tag file beside it keeps its
// name.
std::string packageName(std::string_view installer_type) {
  return "agent." + Lower(installer_type);
}

// Asks the service which version this agent should run. The offer is passed on as received; an
// empty version or URL is no error here, and RunUpdate reads it as no update.
base::Result<VersionOffer> checkForUpdates(const base::Context& ctx,
                                           tasks::helpers::ServiceConnector& creator,
                                           std::string_view address, std::string_view version,
                                           std::string_view agent_id,
                                           std::string_view installer_type) {
  auto client = creator.CreateAgentVersionClient(address);
  if (!client.ok()) return base::Wrap(client.status(), "failed to create agent version client");
  registerrpc::GetVersionRequest req;
  req.set_asset_id(std::string(agent_id));
  req.set_agent_version(std::string(version));
  req.set_os("linux");
  req.set_arch("amd64");
  req.set_package_type(std::string(installer_type));
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + kVersionCallTimeout);
  // Lets a stop of the agent end the blocking call before its deadline. It is declared after call
  // and so is unregistered before call is destroyed.
  std::stop_callback cancel(ctx.StopToken(), [&call] { call.TryCancel(); });
  auto reply = (*client)->GetVersion(&call, req);
  (void)(*client)->Close();  // always OK
  if (!reply.ok()) return base::Wrap(reply.status(), "failed to send GetVersion request");
  return VersionOffer{reply->agent_version(), reply->agent_url()};
}

// Leaves the wanted package at package_path or returns an error. The body goes to a ".part" file
// that takes the final name only when complete, so a failed download leaves the earlier package as
// it was. A 304 reply counts as success and keeps that package.
base::Status downloadAgent(const base::Context& ctx, std::string_view url,
                           const std::string& package_path, const DownloadOptions& options) {
  // Only HTTPS: the package is code that runs as root, so it must come from a server whose
  // certificate checks out.
  std::string scheme =
      Lower(url.substr(0, url.find("://") == std::string_view::npos ? 0 : url.find("://")));
  if (scheme != "https") {
    return SendRequestError("refusing to download from \"" + std::string(url) +
                            "\": only https URLs are accepted");
  }
  static std::once_flag curl_init;
  // libcurl's global setup must run once, before the first handle is made; call_once keeps that
  // true when several threads arrive together.
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const std::string etag_path = package_path + ".etag";
  const std::string stored_etag = ReadETag(package_path, etag_path);

  Transfer t;
  t.ctx = &ctx;
  t.stall_limit = options.stall_limit;
  t.max_size = options.max_size;
  t.temp_path = package_path + ".part";
  // Removes what an interrupted pass left behind, because the O_EXCL below fails on an existing
  // file. A missing file is the normal case.
  if (unlink(t.temp_path.c_str()) != 0 && errno != ENOENT) {
    return base::Wrap(base::ErrnoStatus("unlink", t.temp_path, errno), "failed to store installer");
  }
  base::UniqueFd fd(
      open(t.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return base::Wrap(base::ErrnoStatus("open", t.temp_path, errno), "failed to store installer");
  }
  t.fd = fd.get();
  // Removes the temporary file on every return until keep is set, including the 304 reply, which
  // leaves it empty.
  struct TempGuard {
    std::string path;
    bool keep = false;
    ~TempGuard() {
      if (!keep) unlink(path.c_str());
    }
  } temp_guard{t.temp_path};

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return SendRequestError("cannot create an HTTP client");
  t.curl = curl.get();
  CURL* h = curl.get();
  // The view need not end in a NUL, which libcurl expects of a URL, so a string copy is made.
  std::string url_text(url);
  curl_slist* headers = nullptr;
  if (!stored_etag.empty()) {
    headers = curl_slist_append(headers, ("If-None-Match: " + stored_etag).c_str());
  }
  // libcurl does not copy the header list, so the guard must keep it alive until the transfer is
  // over. An empty list is a null pointer, which both libcurl and the free function accept.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                           curl_slist_free_all);
  const char* proxy = Getenv2("HTTPS_PROXY", "https_proxy");
  const char* no_proxy = Getenv2("NO_PROXY", "no_proxy");
  // The stall time starts before the connection is made, so name lookup and connecting count
  // against the limit too.
  t.last_progress = ctx.clock().SteadyNow();

  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, so the scheme check above is not enough: without this option a server
  // could send the download on to another protocol.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the given file supplies root certificates; clearing CAPATH drops the folder that libcurl
  // may have as its built-in default.
  curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  // The proxy comes from the variables named here only (an empty text means none).
  curl_easy_setopt(h, CURLOPT_PROXY, proxy == nullptr ? "" : proxy);
  if (no_proxy != nullptr) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy);
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A reply that announces a longer body is refused before it is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_size));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress reporting is off by default, and OnProgress would not be called without this line.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The reasons noted by the callbacks come before libcurl's own text, which would merely say
    // that writing failed or that a callback aborted.
    if (!t.store_error.ok()) return base::Wrap(t.store_error, "failed to store installer");
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return base::Wrap(base::Status::Error("the download exceeds the limit of " +
                                            std::to_string(options.max_size) + " bytes"),
                        "failed to store installer");
    }
    if (t.canceled) return base::Wrap(ctx.Cause(), "failed to send request");
    if (t.stalled) {
      return SendRequestError("download stalled: no data received for " +
                              base::FormatDuration(options.stall_limit));
    }
    std::string why = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    return SendRequestError(why);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // The server confirmed the stored tag, so the file at package_path is still current. The later
  // steps run on it as on a fresh download, which lets a failed installation be tried again
  // without fetching the package.
  if (code == 304) {
    log::Info("Agent installer has not changed, download skipped");
    return base::OkStatus();
  }
  if (code != 200) {
    // "HTTP/1.1 404 Not Found" gives "404 Not Found".
    std::string status = t.status_line;
    size_t sp = status.find(' ');
    status = sp == std::string::npos ? "" : TrimSpace(status.substr(sp + 1));
    // No space means no reason phrase: "HTTP/2 404" leaves "404", and the text is rebuilt as "404
    // Not Found". A code that ReasonFor does not know, such as 418, gives just "418".
    if (status.find(' ') == std::string::npos) {
      std::string reason = ReasonFor(code);
      status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
    }
    return base::Status::Error("unexpected HTTP status: " + status);
  }
  // The data must reach the disk before the rename; otherwise a power loss could leave the final
  // name on an incomplete package. Close is checked because a write error can surface there.
  if (fsync(fd.get()) != 0 || fd.Close() != 0) {
    return base::Wrap(base::ErrnoStatus("write", t.temp_path, errno), "failed to store installer");
  }
  if (rename(t.temp_path.c_str(), package_path.c_str()) != 0) {
    return base::Wrap(base::ErrnoStatus("rename", package_path, errno),
                      "failed to store installer");
  }
  temp_guard.keep = true;
  // Makes the rename itself durable, since the new name is an entry of the folder and not part of
  // the file.
  SyncFolder(FolderOf(package_path));
  // Stored after the package has its final name, so a crash in between cannot leave the new tag
  // beside the old package, which a later 304 would then keep. A failed write is only logged
  // because the package itself is complete.
  if (!t.etag.empty()) {
    base::Status s = base::WriteFileAtomically(etag_path, t.etag, 0644);
    if (!s.ok()) log::Warn("Failed to store installer ETag", "error", s);
  }
  log::Info("New agent installer downloaded");
  return base::OkStatus();
}

// Reads the file in blocks of 64 KiB, so a large package does not have to fit in memory. The
// result is 64 lower-case hex digits.
base::Result<std::string> packageSHA256(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Wrap(base::ErrnoStatus("open", path, errno), "failed to open package for hashing");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Wrap(base::Status::Error("cannot start SHA-256"), "failed to hash package");
  }
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrap(base::ErrnoStatus("read", path, errno), "failed to hash package");
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, the high half first: 0xAF becomes "af" and 0x05 becomes "05".
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Decides whether this package may be tried once more and records the try. The count is stored
// before the installer runs, because installing may restart the agent and a later update of the
// count might not happen.
base::Result<Attempt> prepareUpdateAttempt(data::AgentConfig& config, std::string_view hash) {
  auto last_hash = config.GetLastUpdateHash();
  if (!last_hash.ok()) return base::Wrap(last_hash.status(), "failed to get last update hash");
  auto last_retry = config.GetLastUpdateRetry();
  if (!last_retry.ok()) return base::Wrap(last_retry.status(), "failed to get last update retry");
  // The count belongs to one package content. A stored count of 2 with the same hash goes on to 3
  // if the limit allows it, while a different hash starts again at 1. A refusal writes nothing and
  // returns the stored count.
  int64_t count = *last_hash == hash ? *last_retry : 0;
  if (count >= maxUpdateRetries) return Attempt{false, count};
  if (auto s = config.SetLastUpdateHash(hash); !s.ok()) {
    return base::Wrap(s, "failed to store last update hash");
  }
  if (auto s = config.SetLastUpdateRetry(count + 1); !s.ok()) {
    return base::Wrap(s, "failed to store last update retry");
  }
  return Attempt{true, count + 1};
}

// Leaves the decision to the packaging system's own tool: exit status 0 accepts the package and
// any other outcome is an error. An unknown type is refused, so it cannot pass unchecked.
base::Status verifyPackage(const std::string& package_path, std::string_view installer_type,
                           std::string_view base_folder, const std::string& log_path) {
  std::string type = Lower(installer_type);
  std::vector<std::string> argv;
  std::vector<std::string> folders;
  if (type == "deb") {
    folders = {DebsigPoliciesDirectory(base_folder), DebsigKeyringsDirectory(base_folder)};
    argv = {"debsig-verify",  "--policies-dir", folders[0],
            "--keyrings-dir", folders[1],       package_path};
  } else if (type == "rpm") {
    folders = {RpmKeysDirectory(base_folder)};
    // Without the level "signature" rpmkeys accepts a package that only carries digests.
    argv = {"rpmkeys",    "--dbpath",  folders[0], "--define", "_pkgverify_level signature",
            "--checksig", package_path};
  } else {
    return base::Status::Error("unsupported Linux package type: " + log::Quote(installer_type));
  }
  // Looked at before the tool runs so that missing keys are reported as such and not as a refused
  // package.
  for (const auto& folder : folders) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
      return base::Wrap(base::ErrnoStatus("stat", folder, errno), "no trusted signing keys");
    }
    if (!S_ISDIR(st.st_mode)) {
      return base::Status::Error("no trusted signing keys - " + folder + " is not a folder");
    }
  }
  ASSIGN_OR_RETURN(base::UniqueFd log_fd, OpenLogForAppend(log_path));
  // No context is given, so this wait lasts until the tool ends, even if the agent is being
  // stopped. The tool's output goes to the log file.
  base::Status s = RunProcess(argv, log_fd.get());
  if (!s.ok()) return base::Wrap(s, argv[0] + " refused the package");
  return base::OkStatus();
}

// Starts the installer and waits for it. If ctx ends first, the result is an error that wraps
// base::kCanceled while the installer keeps running, so this error does not mean that the
// installation failed.
base::Status runInstaller(const std::string& package_path, const std::string& updater_folder,
                          std::string_view installer_type, const base::Context& ctx) {
  auto log_fd = OpenLogForAppend(JoinPath(updater_folder, "installer.log"));
  if (!log_fd.ok()) return base::Wrap(log_fd.status(), "failed to open installer log", ": ");
  std::string type = Lower(installer_type);
  std::vector<std::string> argv;
  if (type == "deb") {
    argv = {"dpkg", "-i", package_path};
  } else if (type == "rpm") {
    argv = {"rpm", "-Uvh", package_path};
  } else {
    return base::Status::Error("unsupported Linux package type: " + log::Quote(installer_type));
  }
  // The package's scripts may restart the agent's service: the installer must outlive that. It
  // runs in a session of its own and, when systemd manages the agent (it gives each service
  // process an INVOCATION_ID), in a transient scope outside the service's control group, which a
  // stop of the service would otherwise kill whole.
  const char* invocation = getenv("INVOCATION_ID");
  if (invocation != nullptr && *invocation != '\0') {
    // The "--" ends systemd-run's own options, so that "-i" or "-Uvh" reaches the package tool.
    std::vector<std::string> scoped = {"systemd-run", "--scope", "--quiet", "--"};
    scoped.insert(scoped.end(), argv.begin(), argv.end());
    base::Status s = RunProcess(scoped, log_fd->get(), true, &ctx);
    if (s.ok()) return s;
    // Only a missing systemd-run leads to the direct start below. Any other failure may come from
    // the installer itself, and starting it again would repeat an installation that was already
    // attempted.
    if (!base::Is(s, base::kNotFound)) {
      return base::Wrap(s, "failed to run installer process", ": ");
    }
    log::Warn("systemd-run not found, installing within the agent's service", "error", s);
  }
  base::Status s = RunProcess(argv, log_fd->get(), true, &ctx);
  if (!s.ok()) return base::Wrap(s, "failed to run installer process", ": ");
  return base::OkStatus();
}

// Has three outcomes: a lock, a null pointer when someone else holds it, and an error status. The
// caller must test for null after testing for success.
base::Result<std::unique_ptr<FolderLock>> FolderLock::TryAcquire(const std::string& folder) {
  // The lock belongs to this open descriptor, so a second attempt within the same process is
  // refused too. O_CLOEXEC keeps it out of started programs, which would otherwise hold the lock
  // for as long as they run.
  base::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoStatus("open", folder, errno);
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unique_ptr<FolderLock>();
    return base::ErrnoStatus("flock", folder, errno);
  }
  return std::unique_ptr<FolderLock>(new FolderLock(std::move(fd)));
}

}  // namespace internal

// The order of the steps matters: lock, settings, offer, download, hash, signature check, attempt
// count, installation. Any step that fails logs its reason and ends the pass, and the lock is
// given up on return.
void RunUpdate(const base::Context& ctx, data::AgentConfig& config,
               tasks::helpers::ServiceClientCreator& creator, const UpdateOptions& options) {
  using namespace internal;  // NOLINT
  const std::optional<std::string> created = CreateUpdaterDirectory(options.base_folder);
  if (!created) return;
  const std::string& updater_dir = *created;
  // Kept in a local variable until the function returns, which covers the download, the check and
  // the installer run.
  auto lock = FolderLock::TryAcquire(updater_dir);
  if (!lock.ok()) {
    log::Error("Failed to lock updater directory", "error", lock.status());
    return;
  }
  if (*lock == nullptr) {
    log::Info("Another update pass is running, skipping this one", "location", updater_dir);
    return;
  }

  std::string agent_id;
  if (auto id = config.GetAgentID(); id.ok()) {
    agent_id = *id;
  } else if (!base::Is(id.status(), sinkkit::kErrConfigNoValue)) {
    log::Error("Failed to get agent ID", "error", id.status());
    return;
  }
  auto ignore = config.GetIgnoreUpdatesFlag();
  if (!ignore.ok()) {
    log::Error("Failed to get ignore updates flag", "error", ignore.status());
    return;
  }
  auto address = config.GetRegistrationAddress();
  if (!address.ok()) {
    log::Error("Failed to get registration address", "error", address.status());
    return;
  }
  const std::string_view version = status::kAgentVersion;
  log::Info("Checking for updates", "version", version, "ignore", *ignore);

  auto offer = checkForUpdates(ctx, creator, *address, version, agent_id, options.installer_type);
  if (!offer.ok()) {
    log::Error("Error checking for updates", "error", offer.status());
    return;
  }
  // The ignore flag is applied after the call, so the service is asked even when updates are
  // turned off, but nothing is downloaded.
  if (offer->version.empty() || offer->url.empty() || *ignore) {
    log::Info("No new agent version available.");
    return;
  }
  const std::string package_path = JoinPath(updater_dir, packageName(options.installer_type));
  log::Info("New agent version found", "version", offer->version, "url", offer->url, "location",
            updater_dir);

  DownloadOptions download{.ca_file = options.ca_file,
                           .stall_limit = options.stall_limit,
                           .max_size = options.max_package_size};
  if (auto s = downloadAgent(ctx, offer->url, package_path, download); !s.ok()) {
    log::Error("Error downloading agent installer", "error", s);
    return;
  }
  // Computed from the file on disk, so it also fits a package kept after a 304 reply.
  auto hash = packageSHA256(package_path);
  if (!hash.ok()) {
    log::Error("Error hashing agent installer", "error", hash.status());
    return;
  }
  if (auto s = verifyPackage(package_path, options.installer_type, options.base_folder,
                             JoinPath(updater_dir, "installer.log"));
      !s.ok()) {
    log::Error("Agent installer failed the signature check", "error", s, "version", offer->version,
               "hash", *hash);
    return;
  }
  // Comes after the signature check, so a refused package does not use up an attempt.
  auto attempt = prepareUpdateAttempt(config, *hash);
  if (!attempt.ok()) {
    log::Error("Error preparing update attempt", "error", attempt.status());
    return;
  }
  if (!attempt->allowed) {
    log::Warn("Skipping update: package hash reached max retries", "version", offer->version,
              "hash", *hash, "retry", attempt->count, "max", maxUpdateRetries);
    return;
  }
  log::Info("Installing new agent version", "version", offer->version, "hash", *hash, "retry",
            attempt->count);
  // The attempt is already counted, so a failure here needs no bookkeeping: the next pass finds
  // the same hash and goes on from the stored count.
  if (auto s = runInstaller(package_path, updater_dir, options.installer_type, ctx); !s.ok()) {
    log::Error("Error running installer", "error", s, "version", offer->version, "retry",
               attempt->count);
  }
}

}  // namespace agent

// The telemetry upload: the host's system logs and the daily logs of the agent and the updater,
// zipped straight into the storage service's SendTelemetry stream. Nothing is written to disk;
// memory holds the bundler's 1 MiB buffer and the message in flight.
#ifndef ORVEL_PKG_AGENT_TASKS_TELEMETRY_H_
#define ORVEL_PKG_AGENT_TASKS_TELEMETRY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/base/status.h"
#include "pkg/base/time.h"
#include "pkg/bundle/bundler.h"
#include "pkg/datatransport/storage_client.h"
#include "pkg/filesystem/filesystem.h"

namespace agent::tasks {

// What the task runner takes from a TELEMETRY task.
struct TelemetryRequest {
  std::string StorageHost;  // address of the storage service
  std::string AssetId;      // this agent's asset ID
  int32_t Days = 0;         // days of daily log files, counted back from today (today included)
  std::string BundleKey;    // handed to the storage service with every message
  std::string AccessToken;  // storage token for the stream
  std::string BundleId;     // the bundle the storage service prepared
};

// The whole upload must end within this time.
inline constexpr std::chrono::seconds kTelemetryStreamTimeout{600};

// A byte writer for the zip bundler: every non-empty write becomes one TelemetryRequest on
// `stream`, carrying the asset ID, bundle ID and bundle key. An empty write sends nothing (the
// storage protocol has no empty piece). Behind the bundler's buffer, every message but the last
// holds exactly 1 MiB.
//
// A failed send is reported as `ctx`'s error when `ctx` (the stream's context) has ended; when
// the service ended the stream, as the service's status (the stream is then finished);
// otherwise as the send's own error. Used by one thread; `stream` must outlive the writer's use.
class StreamWriter final : public base::Writer {
 public:
  StreamWriter(datatransport::DataStorage_SendTelemetryClient* stream, base::Context ctx,
               std::string assetId, std::string bundleId, std::string bundleKey);
  base::Status Write(std::string_view data) override;

 private:
  datatransport::DataStorage_SendTelemetryClient* const stream;
  const base::Context ctx_;
  const std::string assetId;
  const std::string bundleId;
  const std::string bundleKey;
};

// Adds the archive's files. It gets the caller's context, not the stream's.
using FileCollector = std::function<base::Status(const base::Context& ctx, bundle::Bundler& b)>;

// Where the default collector looks: the installed base folder (its data folder holds the daily
// logs) and the root under which the host's log folders lie. Tests point both at temporary
// folders.
struct TelemetryFolders {
  std::string base_folder{data::kBaseFolder};
  std::string root{"/"};
};

// The default collector for `days` days:
//   system/<base name>   every file agent::data::GetSystemLogs lists (none, with a warning, when
//                        it finds none);
//   logs/log-DD-MM-YYYY.log      the agent's daily logs in the data folder;
//   updater/log-DD-MM-YYYY.log   the updater's daily logs in <data folder>/updater, when that is
//                                a folder.
// A file that cannot be added is logged and left out. Fails only when the data folder cannot be
// obtained ("failed to get agent logs directory - ...") or the file-system view cannot be opened.
// The current day comes from the context's clock, in local time.
FileCollector DefaultFileCollector(int32_t days, TelemetryFolders folders = {});

// Adds the daily log files "log-DD-MM-YYYY.log" of `basePath` under `prefix` for today and the
// `days` - 1 calendar days before it (local dates of `now`; each date once, also across a
// daylight-saving change). Nothing for `days` <= 0. A missing file logs the warning "log file for
// this day is missing"; a file that cannot be added logs "failed to add log file to bundle,
// continuing"; neither stops the others.
void addDailyLogFiles(const base::Context& ctx, filesystem::Filesystem& fsys,
                      bundle::Bundler& bundler, std::string_view prefix, std::string_view basePath,
                      int32_t days, base::Time now);

// Streams a zip archive of the files `collector` adds to the storage service at
// req.StorageHost as bundle req.BundleId, under the storage token req.AccessToken, within
// kTelemetryStreamTimeout. Errors, each wrapping its cause:
//   "failed to get storage client - ..."            the client could not be made;
//   "failed to open gRPC stream - ..."              the stream could not be opened;
//   "failed to create ZipBundler - ..."             the bundler could not be made;
//   "failed to collect files for bundle - ..."      the collector failed;
//   "failed to close zip bundler - ..."             the end of the archive did not reach the
//                                                   service;
//   "server returned an error while sending bundle - ..."   the service did not take the bundle.
// When `ctx` ends (or the time-out passes) the upload ends with one of these wrapping the
// context's error. Blocks for the whole upload; the client and stream are released on every way
// out, and a stream left unfinished is cancelled, so the service keeps nothing of it.
base::Status SendTelemetryWithFiles(const base::Context& ctx, const TelemetryRequest& req,
                                    helpers::ServiceClientCreator& creator,
                                    const FileCollector& collector);

// SendTelemetryWithFiles with the default collector for req.Days.
base::Status SendTelemetry(const base::Context& ctx, const TelemetryRequest& req,
                           helpers::ServiceClientCreator& creator,
                           const TelemetryFolders& folders = {});

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_TELEMETRY_H_

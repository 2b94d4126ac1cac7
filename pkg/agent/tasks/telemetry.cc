#include "pkg/agent/tasks/telemetry.h"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/common/call_context.h"
#include "pkg/filesystem/path.h"
#include "pkg/sinkkit/log/log.h"

namespace agent::tasks {
namespace {

namespace fs = std::filesystem;
namespace log = sinkkit::log;

// Runs `fn` when the scope ends, whichever way.
template <typename Fn>
class OnExit {
 public:
  explicit OnExit(Fn fn) : fn_(std::move(fn)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { fn_(); }

 private:
  Fn fn_;
};

// Go's text form of a list of strings, as the log shows it: [a b c].
log::Arg::Other ListArg(const std::vector<std::string>& items) {
  return {fmt::format("[{}]", fmt::join(items, " "))};
}

// "log-DD-MM-YYYY.log" for the calendar day `back` days before the civil date `today`.
std::string DailyLogName(const base::Time::Civil& today, int back) {
  // Date() normalises an out-of-range day the way timegm does, so this steps whole calendar
  // days whatever the local zone did in between.
  const base::Time::Civil d = base::Time::Date(today.year, today.month, today.day - back).ToCivil();
  return fmt::format("log-{:02d}-{:02d}-{:04d}.log", d.day, d.month, d.year);
}

}  // namespace

StreamWriter::StreamWriter(datatransport::DataStorage_SendTelemetryClient* stream,
                           base::Context ctx, std::string assetId, std::string bundleId,
                           std::string bundleKey)
    : stream(stream),
      ctx_(std::move(ctx)),
      assetId(std::move(assetId)),
      bundleId(std::move(bundleId)),
      bundleKey(std::move(bundleKey)) {}

base::Status StreamWriter::Write(std::string_view data) {
  if (data.empty()) return base::OkStatus();
  datatransport::TelemetryRequest msg;
  msg.set_asset_id(assetId);
  msg.set_bundle_id(bundleId);
  msg.set_bundle_key(bundleKey);
  msg.mutable_data()->set_data(data.data(), data.size());
  base::Status s = stream->Send(msg);
  if (s.ok()) return s;
  if (ctx_.Done()) return ctx_.Err();
  if (base::Is(s, base::kEndOfStream)) {
    // The service ended the stream; its status says why, where "EOF" would not.
    auto reply = stream->CloseAndRecv();
    if (!reply.ok()) return reply.status();
  }
  return s;
}

void addDailyLogFiles(const base::Context& ctx, filesystem::Filesystem& fsys,
                      bundle::Bundler& bundler, std::string_view prefix, std::string_view basePath,
                      int32_t days, base::Time now) {
  const base::Time::Civil today = now.Local().ToCivil();
  for (int32_t i = 0; i < days; ++i) {
    const std::string path = filesystem::JoinPath(basePath, DailyLogName(today, i));
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      log::Warn("log file for this day is missing", "path", path);
      continue;
    }
    if (base::Status s = bundler.AddFile(ctx, fsys, prefix, path, true); !s.ok()) {
      log::Warn("failed to add log file to bundle, continuing", "path", path, "prefix", prefix,
                "error", s);
    }
  }
}

FileCollector DefaultFileCollector(int32_t days, TelemetryFolders folders) {
  return [days, folders = std::move(folders)](const base::Context& ctx,
                                              bundle::Bundler& bundler) -> base::Status {
    auto opened = filesystem::CreateGlobalFilesystem();
    if (!opened.ok()) return base::Wrap(opened.status(), "failed to open filesystem");
    filesystem::Filesystem& fsys = **opened;

    auto system = data::GetSystemLogs(folders.base_folder, folders.root);
    if (!system.ok()) {
      log::Warn("Failed to get system logs directory", "error", system.status());
    } else {
      log::Info("Including system logs", "logs", ListArg(*system));
      for (const std::string& path : *system) {
        if (base::Status s = bundler.AddFile(ctx, fsys, "system", path, true); !s.ok()) {
          log::Warn("failed to add system log file to bundle, continuing", "path", path, "error",
                    s);
        }
      }
    }

    auto dataDir = data::GetDataDirectory(folders.base_folder);
    if (!dataDir.ok()) return base::Wrap(dataDir.status(), "failed to get agent logs directory");

    const base::Time now = ctx.clock().Now().Local();
    log::Info("Including agent logs", "base", *dataDir);
    addDailyLogFiles(ctx, fsys, bundler, "logs", *dataDir, days, now);

    const std::string updaterDir = filesystem::JoinPath(*dataDir, "updater");
    std::error_code ec;
    if (!fs::is_directory(updaterDir, ec) || ec) {
      log::Info("Updater log files not found, skipping");
    } else {
      log::Info("Including updater logs", "base", updaterDir);
      addDailyLogFiles(ctx, fsys, bundler, "updater", updaterDir, days, now);
    }
    return base::OkStatus();
  };
}

base::Status SendTelemetryWithFiles(const base::Context& ctx, const TelemetryRequest& req,
                                    helpers::ServiceClientCreator& creator,
                                    const FileCollector& collector) {
  auto stream_ctx_cancel = base::WithTimeout(ctx, kTelemetryStreamTimeout);
  auto& streamCtx = stream_ctx_cancel.first;
  auto& cancel = stream_ctx_cancel.second;
  base::CancelOnExit cancelOnExit(cancel);

  auto client = creator.CreateStorageClient(req.StorageHost);
  if (!client.ok()) return base::Wrap(client.status(), "failed to get storage client");
  OnExit closeClient([&] { (void)(*client)->Close(); });  // best effort

  // The call context lives as long as the stream that shares it; it cancels the call when
  // streamCtx ends.
  auto call = std::make_shared<common::CallContext>(
      common::AddStorageTokenToContext(streamCtx, req.AccessToken));
  std::shared_ptr<grpc::ClientContext> grpcCtx(call, call->get());
  auto stream = (*client)->SendTelemetry(std::move(grpcCtx));
  if (!stream.ok()) return base::Wrap(stream.status(), "failed to open gRPC stream");
  // Declared after the client: released before it. A stream dropped unfinished cancels the call.
  std::unique_ptr<datatransport::DataStorage_SendTelemetryClient> upload = std::move(*stream);
  OnExit closeSend([&] { (void)upload->CloseSend(); });  // best effort

  auto writer = std::make_shared<StreamWriter>(upload.get(), streamCtx, req.AssetId, req.BundleId,
                                               req.BundleKey);
  auto made = bundle::NewZipBundler(writer);
  if (!made.ok()) return base::Wrap(made.status(), "failed to create ZipBundler");
  std::unique_ptr<bundle::Bundler> bundler = std::move(*made);
  bool closed = false;
  // On an early way out the call is already cancelled (below), so this sends nothing.
  OnExit closeBundler([&] {
    if (!closed) (void)bundler->Close();  // best effort
  });

  // Declared last, so it runs first: a failed upload cancels the call before anything else is
  // closed. Finishing the archive or half-closing the stream first would hand the service what
  // looks like a complete bundle, which it could take before the cancellation arrives.
  bool succeeded = false;
  OnExit cancelFailed([&] {
    if (!succeeded) cancel();
  });

  if (base::Status s = collector(ctx, *bundler); !s.ok()) {
    return base::Wrap(s, "failed to collect files for bundle");
  }
  closed = true;
  if (base::Status s = bundler->Close(); !s.ok()) {
    return base::Wrap(s, "failed to close zip bundler");
  }
  auto reply = upload->CloseAndRecv();
  if (!reply.ok()) {
    const base::Status why = streamCtx.Done() ? streamCtx.Err() : reply.status();
    return base::Wrap(why, "server returned an error while sending bundle");
  }
  succeeded = true;
  return base::OkStatus();
}

base::Status SendTelemetry(const base::Context& ctx, const TelemetryRequest& req,
                           helpers::ServiceClientCreator& creator,
                           const TelemetryFolders& folders) {
  return SendTelemetryWithFiles(ctx, req, creator, DefaultFileCollector(req.Days, folders));
}

}  // namespace agent::tasks

// Builds the telemetry zip archive straight into a (possibly non-seekable) output: files read
// through a file-system view become Deflate entries (fastest level) with data descriptors, and
// Close writes the central directory.
#ifndef ORVEL_PKG_BUNDLE_BUNDLER_H_
#define ORVEL_PKG_BUNDLE_BUNDLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/base/status.h"
#include "pkg/bundle/zip_writer.h"
#include "pkg/filesystem/filesystem.h"
#include "pkg/tree/filter.h"

namespace bundle {

// Codes of the bundler's own errors. The error's text is "error code <code>: <message>"; its
// kind (one per code) makes the code recognisable through wraps with ZipErrorCode.
inline constexpr int ErrCodePathIsDirectory = 1004;
inline constexpr int ErrCodeFileOpenFailed = 1005;
inline constexpr int ErrCodeZipWriteFailed = 1006;
inline constexpr int ErrCodeZipFileHeaderCreateFailed = 1007;

base::Status NewZipError(int code, std::string_view message);
// The code of the first zip error in `s` (looking through wraps), if any.
std::optional<int> ZipErrorCode(const base::Status& s);

// The size of the buffer in front of the output.
inline constexpr size_t bufferSize = 1 << 20;

using OnWriteFunc = std::function<void(uint64_t bytes)>;
using OnFileCompleteFunc = std::function<void(const std::string& name, uint64_t bytes)>;

class Bundler {
 public:
  virtual ~Bundler() = default;
  // Adds every regular file below `path` (walked in name order, parents first) as
  // prefix/<entry path>. `filter` may be null. Unreadable entries are logged and skipped; a
  // failure to start or copy an entry ends the walk with its zip error.
  virtual base::Status AddFS(const base::Context& ctx, filesystem::Filesystem& fsys,
                             std::string_view prefix, std::string_view path,
                             const tree::PathFilter* filter, bool includeEmptyDirectories) = 0;
  // Adds one regular file as prefix/<base name> (flatten) or prefix/<path>. Errors: code 1004
  // for an empty path, 1005 when the file cannot be opened (links and non-regular files are
  // refused), 1007 when the entry cannot be started, 1006 when copying fails (also when `ctx`
  // ends: it is checked before every 256 KiB read). A failed entry stays in the archive
  // incomplete; the caller stops adding and closes.
  virtual base::Status AddFile(const base::Context& ctx, filesystem::Filesystem& fsys,
                               std::string_view prefix, std::string_view path, bool flatten) = 0;
  // Writes the central directory and flushes the buffer; the first error of the two.
  virtual base::Status Close() = 0;
  // Called with the entry name and its byte count when an entry is complete.
  virtual void OnFileComplete(OnFileCompleteFunc fn) = 0;
  // Called after every write into an entry with the bytes written.
  virtual void OnWrite(OnWriteFunc fn) = 0;
};

// A bundler writing to `output` through a 1 MiB buffer (the output itself when it already is a
// BufferedWriter of at least that size). Never fails. Used by one thread; the callbacks run in it.
base::Result<std::unique_ptr<Bundler>> NewZipBundler(std::shared_ptr<base::Writer> output);

}  // namespace bundle

#endif  // ORVEL_PKG_BUNDLE_BUNDLER_H_

// The daily log file: a writer that appends to one file per local calendar day in a folder,
// "log-DD-MM-YYYY.log", and at each switch to a new day's file deletes dated log files older than
// 28 days from that folder.
#ifndef ORVEL_PKG_SINKKIT_LOG_ROLLING_H_
#define ORVEL_PKG_SINKKIT_LOG_ROLLING_H_

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/status.h"
#include "pkg/base/time.h"

namespace sinkkit::log {

// How many days of dated log files the clean-up keeps.
inline constexpr int kLogRetentionDays = 28;

// The file name of a day's log: "log-03-05-2024.log" for 3 May 2024.
std::string LogFileName(int year, int month, int day);

class RollingWriter;
// Modifies a RollingWriter before its first file is opened.
using RollingWriterModifier = std::function<void(RollingWriter&)>;

// `hook` is called with the file descriptor of every newly opened log file (the first one
// included), after the old files were cleaned up, with the writer's lock held: it must not log.
// The descriptor stays owned by the writer; the hook may dup2 it (to send crash reports there).
RollingWriterModifier WithChangeFileHook(std::function<void(int fd)> hook);
// The clock whose local date picks the file (the system clock by default).
RollingWriterModifier WithClock(const base::Clock* clock);
// Where a failed clean-up is reported (standard error by default).
RollingWriterModifier WithErrorWriter(std::shared_ptr<base::Writer> writer);

// Writes are serialised by the writer's own lock; thread-safe.
//
// Files are opened for appending (write only, created with mode 0644, symbolic links not
// followed). When the local date differs from the open file's (forwards or backwards), the next
// Write switches: it closes the old file, opens the new day's file, and removes every entry of the
// folder that is not a directory, whose name ends in ".log" and which, without a leading "log-"
// and the ".log", reads as DD-MM-YYYY whose midnight UTC lies before now minus 28 local calendar
// days. Other files are never touched.
//
// A file that cannot be removed does not stop logging: the switch still succeeds, the writer
// keeps writing to the new day's file, and the first such failure of the writer is reported once
// on the error writer. A file that cannot be opened fails the Write ("failed to open log file:
// <cause>"), drops its bytes, and the next Write tries again.
class RollingWriter final : public base::Writer {
 public:
  ~RollingWriter() override;
  RollingWriter(const RollingWriter&) = delete;
  RollingWriter& operator=(const RollingWriter&) = delete;

  // Appends all of `data` to the current day's file, switching first when the date changed.
  base::Status Write(std::string_view data) override;

 private:
  friend base::Result<std::unique_ptr<RollingWriter>> CreateRollingWriter(
      const std::filesystem::path& base_path, std::vector<RollingWriterModifier> modifiers);
  friend RollingWriterModifier WithChangeFileHook(std::function<void(int fd)> hook);
  friend RollingWriterModifier WithClock(const base::Clock* clock);
  friend RollingWriterModifier WithErrorWriter(std::shared_ptr<base::Writer> writer);

  struct Date {
    int year, month, day;
    friend bool operator==(const Date&, const Date&) = default;
  };

  explicit RollingWriter(std::filesystem::path base_path);
  // Requires mu_.
  base::Status Switch(base::Time now) ORVEL_REQUIRES(mu_);
  base::Status CleanUp(base::Time now);

  const std::filesystem::path base_path_;
  const base::Clock* clock_;
  std::function<void(int fd)> change_file_hook_;
  std::shared_ptr<base::Writer> error_writer_;

  base::Mutex mu_;
  std::optional<Date> current_date_ ORVEL_GUARDED_BY(mu_);  // unset before the first switch
  base::UniqueFd fd_ ORVEL_GUARDED_BY(mu_);
  bool cleanup_failure_reported_ ORVEL_GUARDED_BY(mu_) = false;
};

// Makes the writer over the folder, applies the modifiers in order and opens today's file.
// Fails with "failed to open log file: <cause>" (the folder does not exist, for instance).
base::Result<std::unique_ptr<RollingWriter>> CreateRollingWriter(
    const std::filesystem::path& base_path, std::vector<RollingWriterModifier> modifiers = {});

}  // namespace sinkkit::log

#endif  // ORVEL_PKG_SINKKIT_LOG_ROLLING_H_

/*
 * Appends log text to a file chosen by the local date and prunes old dated files. Write takes the
 * lock, compares the clock's date with that of the open file and calls Switch when needed; Switch
 * opens the file, runs CleanUp and then calls the hook. CreateRollingWriter applies the modifiers
 * before making the first switch, so an unusable folder shows up at creation. The error writer and
 * the hook both run with the lock held, so neither may write back to the same writer.
 */
#include "pkg/sinkkit/log/rolling.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace sinkkit::log {
namespace {

// Accepts ASCII digits only and rejects empty text, which keeps signs and blanks away from the
// number conversions.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Needs a month from 1 to 12, as it indexes the table directly. Century years are leap only when
// divisible by 400: 2000 has 29 February, 1900 does not.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads "DD-MM-YYYY" as midnight UTC of that day.
std::optional<base::Time> ParseLogDate(std::string_view s) {
  // The length is tested first so that the fixed positions read below exist.
  if (s.size() != 10 || s[2] != '-' || s[5] != '-') return std::nullopt;
  if (!IsDigits(s.substr(0, 2)) || !IsDigits(s.substr(3, 2)) || !IsDigits(s.substr(6, 4))) {
    return std::nullopt;
  }
  const int day = (s[0] - '0') * 10 + (s[1] - '0');
  const int month = (s[3] - '0') * 10 + (s[4] - '0');
  // Cannot throw, since exactly four digits have been checked.
  const int year = std::stoi(std::string(s.substr(6, 4)));
  // The month range must be tested before DaysInMonth uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  return base::Time::Date(year, month, day);
}

// `now` minus `days` local calendar days, at the same local time of day.
base::Time SubtractLocalDays(base::Time now, int days) {
  const base::Time::Civil c = now.Local().ToCivil();
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  // May be zero or negative; mktime normalises it. For 10 May the day becomes -18, which is 12
  // April.
  tm.tm_mday = c.day - days;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // Lets mktime decide whether summer time applies on the target day, so the hour is kept across a
  // clock change.
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  return base::Time::Unix(static_cast<int64_t>(t), c.nanosecond);
}

class StderrWriter final : public base::Writer {
 public:
  base::Status Write(std::string_view data) override { return base::FdWriter(2).Write(data); }
};

}  // namespace

std::string LogFileName(int year, int month, int day) {
  // The day comes first, so names do not sort by date; the part after "log-" must stay readable by
  // ParseLogDate.
  return fmt::format("log-{:02d}-{:02d}-{:04d}.log", day, month, year);
}

RollingWriterModifier WithChangeFileHook(std::function<void(int fd)> hook) {
  return [hook = std::move(hook)](RollingWriter& w) { w.change_file_hook_ = hook; };
}

// Only the pointer is kept, so the clock must outlive the writer.
RollingWriterModifier WithClock(const base::Clock* clock) {
  return [clock](RollingWriter& w) { w.clock_ = clock; };
}

RollingWriterModifier WithErrorWriter(std::shared_ptr<base::Writer> writer) {
  return [writer = std::move(writer)](RollingWriter& w) { w.error_writer_ = writer; };
}

RollingWriter::RollingWriter(std::filesystem::path base_path)
    : base_path_(std::move(base_path)),
      clock_(&base::SystemClock::Default()),
      error_writer_(std::make_shared<StderrWriter>()) {}

RollingWriter::~RollingWriter() {}

base::Result<std::unique_ptr<RollingWriter>> CreateRollingWriter(
    const std::filesystem::path& base_path, std::vector<RollingWriterModifier> modifiers) {
  std::unique_ptr<RollingWriter> w(new RollingWriter(base_path));
  for (const auto& m : modifiers) m(*w);
  // Switch requires the lock. Declared after w, it is released before w is destroyed when the
  // first switch fails.
  base::MutexLock lock(&w->mu_);
  RETURN_IF_ERROR(w->Switch(w->clock_->Now()));
  return w;
}

base::Status RollingWriter::Write(std::string_view data) {
  base::MutexLock lock(&mu_);
  const base::Time now = clock_->Now();
  const base::Time::Civil c = now.Local().ToCivil();
  // The descriptor test matters after a failed open: the old date may still match, yet there is no
  // file to write to.
  if (!current_date_.has_value() || *current_date_ != Date{c.year, c.month, c.day} ||
      !fd_.valid()) {
    RETURN_IF_ERROR(Switch(now));
  }
  // write may accept only part of the data, so the rest is retried. An error midway leaves the
  // earlier bytes in the file.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const Date& d = *current_date_;
      return base::ErrnoStatus("write", (base_path_ / LogFileName(d.year, d.month, d.day)).string(),
                               errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::OkStatus();
}

base::Status RollingWriter::Switch(base::Time now) {
  fd_.Reset();  // a close error loses nothing the next file needs
  const base::Time::Civil c = now.Local().ToCivil();
  const std::string path = (base_path_ / LogFileName(c.year, c.month, c.day)).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return base::Wrap(base::ErrnoStatus("open", path, errno), "failed to open log file", ": ");
  }
  fd_.Reset(fd);
  // Set only once the open has succeeded, so the date always names a file that was really opened.
  current_date_ = Date{c.year, c.month, c.day};

  // A stale file that cannot be removed must not cost every later line: log on regardless, and
  // say so once.
  base::Status cleanup = CleanUp(now);
  if (!cleanup.ok() && !cleanup_failure_reported_) {
    cleanup_failure_reported_ = true;
    const base::Status report = base::Wrap(cleanup, "failed to clean up old log files", ": ");
    (void)error_writer_->Write(report.message() + "\n");  // best effort
  }
  if (change_file_hook_) change_file_hook_(fd_.get());
  return base::OkStatus();
}

base::Status RollingWriter::CleanUp(base::Time now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(base_path_, ec);
  if (ec) {
    return base::Wrap(
        base::Status::Error(fmt::format("opendir({}) - {}", base_path_.string(), ec.message())),
        "failed to read log directory", ": ");
  }
  std::vector<std::filesystem::directory_entry> entries;
  // On an error increment moves the iterator to the end, so the loop stops and ec is checked
  // afterwards. Listing everything first keeps deletions from disturbing the iteration.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) {
    return base::Wrap(
        base::Status::Error(fmt::format("readdir({}) - {}", base_path_.string(), ec.message())),
        "failed to read log directory", ": ");
  }
  // Gives removals and joined failures a fixed order, whatever order the directory returns.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  // The cutoff keeps the time of day. With UTC as local time, noon on 31 May gives noon on 3 May,
  // so the file for 3 May goes and that for 4 May stays.
  const base::Time cutoff = SubtractLocalDays(now, kLogRetentionDays);
  std::vector<base::Status> failures;
  for (const auto& entry : entries) {
    std::error_code type_ec;
    // Does not follow links, so a link to a directory is not skipped here; unlink would remove the
    // link itself.
    if (entry.symlink_status(type_ec).type() == std::filesystem::file_type::directory) continue;
    const std::string name = entry.path().filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(dot) != ".log") continue;
    std::string_view stem = std::string_view(name).substr(0, dot);
    // The prefix is optional, so "03-05-2024.log" is pruned as well.
    if (stem.starts_with("log-")) stem.remove_prefix(4);
    const std::optional<base::Time> date = ParseLogDate(stem);
    if (!date.has_value() || !date->Before(cutoff)) continue;
    if (::unlink(entry.path().c_str()) != 0) {
      failures.push_back(base::Wrap(base::ErrnoStatus("remove", entry.path().string(), errno),
                                    "failed to remove old log file", ": "));
    }
  }
  return base::Join(std::move(failures));
}

}  // namespace sinkkit::log

/*
 * Cleans and formats text for people to read, compares strings byte by byte, waits on contexts and
 * feeds blocks to callbacks. The size functions build on one another: ReadableSize wraps
 * FormatSize. BlockWriter::Write is the one function here with state, an offset that moves on
 * after a block is handled without error.
 */
#include "pkg/sinkkit/helpers.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "pkg/sinkkit/utf8.h"

namespace sinkkit {

std::string SanitizeUTF8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(s.size());
  // The pending run of bytes that decode as the replacement character.
  size_t run_start = 0;
  size_t run_len = 0;
  // Closes the pending run, if there is one. Setting run_len to 0 also lets the next bad byte
  // start a new run.
  const auto flush = [&] {
    if (run_len == 0) return;
    out.append("{0x");
    for (unsigned char c : s.substr(run_start, run_len))
      fmt::format_to(std::back_inserter(out), "{:02X}", c);
    out.push_back('}');
    run_len = 0;
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t n = UTF8SequenceLength(s.substr(i));
    const bool bad = n == 0 || s.substr(i, n) == kReplacement;
    // A length of 0 means no valid sequence starts here; stepping one byte keeps the loop moving
    // and retries at the next byte.
    if (n == 0) n = 1;
    if (bad) {
      // Runs are contiguous: a valid character always flushes the one before it.
      if (run_len == 0) run_start = i;
      run_len += n;
    } else {
      flush();
      out.append(s.substr(i, n));
    }
    i += n;
  }
  flush();
  return out;
}

std::string FormatSize(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  int unit = 0;
  int shift = 10;
  // Stopping at unit 4 keeps the shift at 50 or below, so the largest bound computed is 1 << 60
  // and fits in 64 bits. For 1536 the loop ends at once with shift 10, and 1536 / 1024 prints as
  // "1.50 KiB".
  while (unit < 4 && bytes >= (uint64_t{1} << (shift + 10))) {
    ++unit;
    shift += 10;
  }
  const double value = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << shift);
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

std::string ReadableSize(uint64_t bytes) {
  return fmt::format("{} ({} bytes)", FormatSize(bytes), bytes);
}

std::string SpeedInMiBPS(uint64_t size, base::Duration duration) {
  const double seconds = std::max(std::chrono::duration<double>(duration).count(), 1.0);
  return fmt::format("{:.2f} MiB/s", static_cast<double>(size) / 1048576.0 / seconds);
}

int64_t CompareString(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Plain char may be signed; without the cast 0xFF could sort before 0x01.
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca < cb ? -static_cast<int64_t>(i + 1) : static_cast<int64_t>(i + 1);
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -static_cast<int64_t>(n + 1) : static_cast<int64_t>(n + 1);
}

bool WaitForContextCancel(const base::Context& ctx, base::Duration d) { return !ctx.Sleep(d).ok(); }

bool IsContextCanceled(const base::Context& ctx) { return ctx.Done(); }

base::Status BlockWriter::Write(std::string_view block) {
  bool accept = true;
  // An empty FilterBlock accepts the block, and an empty OnWriteBlock drops it while the offset
  // still grows.
  if (FilterBlock) {
    base::Result<bool> r = FilterBlock(offset_, block);
    if (!r.ok()) return r.status();
    accept = *r;
  }
  if (accept && OnWriteBlock) RETURN_IF_ERROR(OnWriteBlock(offset_, block));
  offset_ += static_cast<int64_t>(block.size());
  return base::OkStatus();
}

}  // namespace sinkkit

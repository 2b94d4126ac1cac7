// Small helpers shared across the agent: text cleaning, size texts, a byte-wise comparison, list
// helpers, context waits, the block writer of the backup's read stage and the per-call time limit
// of the remote calls.
//
// Everything here keeps no state and is thread-safe, except BlockWriter (one task).
#ifndef ORVEL_PKG_SINKKIT_HELPERS_H_
#define ORVEL_PKG_SINKKIT_HELPERS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/base/status.h"
#include "pkg/base/time.h"

namespace sinkkit {

// The time limit of each call to the remote backup services unless a caller says otherwise.
inline constexpr base::Duration GRPC_DEFAULT_TIMEOUT = std::chrono::seconds(600);

// Returns `s` with every run of bytes that do not decode as a proper character (including an
// encoded U+FFFD) replaced by "{0x", the run's bytes as upper-case hex, and "}". Valid text is
// returned unchanged. Example: "a\xff\xfe" "b" -> "a{0xFFFE}b".
std::string SanitizeUTF8(std::string_view s);

// "1023 B", "1.50 KiB", "1024.00 KiB", "1.00 MiB", ... up to PiB, in powers of 1024.
std::string FormatSize(uint64_t bytes);
// "<FormatSize> (<bytes> bytes)", e.g. "1.50 KiB (1536 bytes)". The form of sizes in log lines.
std::string ReadableSize(uint64_t bytes);
// The rate of `size` bytes over `duration` as "%.2f MiB/s"; a duration below one second counts
// as one second, so a speed in bytes per second passed with any short duration reads as itself:
// SpeedInMiBPS(3145728, 1ns) is "3.00 MiB/s".
std::string SpeedInMiBPS(uint64_t size, base::Duration duration);

// Byte-wise (unsigned) comparison: 0 when equal; otherwise +-(1 + length of the common prefix),
// negative when `a` sorts first. "abc" vs "abd" -> -3, "ab" vs "abc" -> -3, "b" vs "a" -> 1.
int64_t CompareString(std::string_view a, std::string_view b);

// The elements for which `pred` holds, in order.
template <typename T, typename Pred>
std::vector<T> Filter(const std::vector<T>& items, Pred&& pred) {
  std::vector<T> out;
  for (const T& item : items) {
    if (pred(item)) out.push_back(item);
  }
  return out;
}

// `fn` applied to every element, in order.
template <typename T, typename Fn>
auto Map(const std::vector<T>& items, Fn&& fn) {
  std::vector<std::decay_t<std::invoke_result_t<Fn&, const T&>>> out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(fn(item));
  return out;
}

// Blocks until `ctx` ends or `d` has passed. True when the context ended first (at once when it
// had already ended), false when the time ran out.
bool WaitForContextCancel(const base::Context& ctx, base::Duration d);
// True when `ctx` has already ended (cancelled or past its deadline). Does not block.
bool IsContextCanceled(const base::Context& ctx);

// Hands the blocks written to it, with their file offsets, to OnWriteBlock, skipping those that
// FilterBlock rejects (they still advance the offset). Belongs to one task.
class BlockWriter final : public base::Writer {
 public:
  // The block's bytes are the caller's buffer, valid only during the call.
  using WriteBlockFunc = std::function<base::Status(int64_t offset, std::string_view block)>;
  // True to write the block, false to skip it.
  using FilterBlockFunc = std::function<base::Result<bool>(int64_t offset, std::string_view block)>;

  BlockWriter(WriteBlockFunc on_write_block, FilterBlockFunc filter_block)
      : OnWriteBlock(std::move(on_write_block)), FilterBlock(std::move(filter_block)) {}

  // Asks FilterBlock, then (when accepted) OnWriteBlock, with the current offset; the first error
  // is returned and leaves the offset unchanged. On success the offset grows by the block's
  // length, whether or not the block was written.
  base::Status Write(std::string_view block) override;

  int64_t GetOffset() const { return offset_; }
  void SetOffset(int64_t offset) { offset_ = offset; }

  WriteBlockFunc OnWriteBlock;
  FilterBlockFunc FilterBlock;

 private:
  int64_t offset_ = 0;
};

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_HELPERS_H_

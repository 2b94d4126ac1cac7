// A forward-only zip archive writer: every entry is Deflate-compressed and followed by a data
// descriptor, so the output never needs to seek and may be a pipe or an upload stream. Sizes and
// offsets beyond 32 bits are written in the Zip64 forms.
//
// Not thread-safe: one writer is used by one thread.
#ifndef ORVEL_PKG_BUNDLE_ZIP_WRITER_H_
#define ORVEL_PKG_BUNDLE_ZIP_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/status.h"

namespace bundle {

// Gathers writes in a buffer of `capacity` bytes and passes them on in pieces of exactly
// `capacity` bytes; only Flush passes on a shorter (never an empty) one. The first failed write
// of the destination is kept and returned by every later call.
class BufferedWriter final : public base::Writer {
 public:
  BufferedWriter(std::shared_ptr<base::Writer> out, size_t capacity);
  base::Status Write(std::string_view data) override;
  // Writes out what is buffered.
  base::Status Flush();
  size_t capacity() const { return capacity_; }

 private:
  const std::shared_ptr<base::Writer> out_;
  const size_t capacity_;
  std::string buf_;
  base::Status err_;
};

// The zip entry header the bundler fills in.
struct ZipHeader {
  std::string Name;
  int64_t ModTimeUnixSeconds = 0;  // stored as an MS-DOS date/time (UTC) and an extended timestamp
  uint32_t UnixMode = 0100666;     // st_mode style: type and permission bits
  uint16_t Method = 8;             // Deflate; the only method this writer knows
};

class ZipWriter {
 public:
  // Writes into `out`, which it does not own and which must outlive the writer. `level` is the
  // zlib compression level.
  ZipWriter(base::Writer* out, int level);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the current entry (if any) and starts a new one by writing its local header.
  base::Status CreateHeader(const ZipHeader& header);
  // Compresses `data` into the current entry.
  base::Status Write(std::string_view data);
  // Ends the current entry and writes the central directory. Nothing may be written afterwards.
  base::Status Close();

 private:
  struct Entry {
    ZipHeader header;
    uint16_t flags = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t offset = 0;
  };

  base::Status Out(std::string_view bytes);
  base::Status Deflate(std::string_view data, int flush);
  base::Status FinishEntry();

  base::Writer* const out_;
  const int level_;
  uint64_t written_ = 0;
  std::vector<Entry> entries_;
  bool open_entry_ = false;
  bool closed_ = false;
  struct ZStream;
  std::unique_ptr<ZStream> z_;
  std::string chunk_;
  base::Status err_;
};

}  // namespace bundle

#endif  // ORVEL_PKG_BUNDLE_ZIP_WRITER_H_

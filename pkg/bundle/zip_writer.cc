/*
 * Turns file contents into zip records in one forward pass. CreateHeader ends the previous entry
 * and writes a local header without CRC or sizes, Write compresses and counts, and FinishEntry
 * appends the descriptor with the totals. Close then builds the central directory from the entries
 * remembered on the way. ZipWriter's output goes through Out, whose running byte count supplies
 * the offsets. BufferedWriter is a separate sink that cuts a stream into equal pieces.
 */
#include "pkg/bundle/zip_writer.h"

#include <zlib.h>

#include <ctime>
#include <limits>
#include <utility>

namespace bundle {
namespace {

// Written low byte first, each signature starts with the letters PK in the output: 0x04034b50
// becomes 50 4B 03 04.
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;  // Zip64
// Stored in the high byte of "version made by"; it tells readers that the external attributes hold
// a Unix mode.
constexpr uint16_t kCreatorUnix = 3;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kExtTimeId = 0x5455;
constexpr uint16_t kZip64ExtraId = 0x0001;
// In a 32-bit field this value means "see the Zip64 record", so a real size of exactly this much
// must use Zip64 too. That is why the comparisons below use >=; kMax16 works the same way for the
// entry count.
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr uint16_t kMax16 = std::numeric_limits<uint16_t>::max();

// Zip fields are little-endian, and shifting gives that order on any host.
void Put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Whether the name needs the UTF-8 flag: valid UTF-8 holding something beyond ASCII.
bool NeedsUTF8Flag(std::string_view s) {
  bool non_ascii = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    non_ascii = true;
    // The lead byte gives the sequence length: C3 A9 has lead C3, so 2 bytes, and A9 passes the
    // 10xxxxxx test below. A stray continuation byte gets length 0 and the name goes without the
    // flag, as does one cut off inside a character.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return non_ascii;
}

std::string ExtendedTimestamp(int64_t unix_seconds) {
  std::string b;
  Put16(b, kExtTimeId);
  // Payload length: one flag byte and four bytes of seconds.
  Put16(b, 5);
  b.push_back(1);  // modification time present
  Put32(b, static_cast<uint32_t>(unix_seconds));
  return b;
}

}  // namespace

BufferedWriter::BufferedWriter(std::shared_ptr<base::Writer> out, size_t capacity)
    : out_(std::move(out)), capacity_(capacity) {
  buf_.reserve(capacity_);
}

base::Status BufferedWriter::Write(std::string_view data) {
  if (!err_.ok()) return err_;
  // Fill the buffer to the brim before passing it on: the upload stream relies on every piece
  // but the last being exactly `capacity_` bytes.
  while (capacity_ > 0 && buf_.size() + data.size() >= capacity_) {
    // Holding 2 of 10 bytes, a write of 25 takes 8 to fill the first piece, then 10 for the
    // second, and keeps 7. An exactly full buffer is passed on at once, so between successful
    // writes it holds less than the capacity.
    const size_t n = capacity_ - buf_.size();
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    RETURN_IF_ERROR(Flush());
  }
  buf_.append(data);
  return base::Status();
}

base::Status BufferedWriter::Flush() {
  if (!err_.ok()) return err_;
  if (buf_.empty()) return base::Status();
  err_ = out_->Write(buf_);
  // Cleared even after a failure: err_ blocks every later call, so nothing can follow the lost
  // bytes.
  buf_.clear();
  return err_;
}

struct ZipWriter::ZStream {
  // Zeroed, so zlib finds null allocator hooks and uses its own defaults.
  z_stream s{};
};

ZipWriter::ZipWriter(base::Writer* out, int level) : out_(out), level_(level) {
  chunk_.resize(64 * 1024);
}

ZipWriter::~ZipWriter() {
  // z_ is set only while it holds an initialised stream, as CreateHeader drops it when
  // initialisation fails. An archive that was not closed gets no central directory here.
  if (z_) deflateEnd(&z_->s);
}

base::Status ZipWriter::Out(std::string_view bytes) {
  if (!err_.ok()) return err_;
  err_ = out_->Write(bytes);
  // Counts only bytes the output accepted, so written_ is the archive offset of the next record.
  if (err_.ok()) written_ += bytes.size();
  return err_;
}

base::Status ZipWriter::CreateHeader(const ZipHeader& header) {
  if (closed_) return base::Status::Error("zip: write to closed writer");
  if (header.Method != 8) return base::Status::Error("zip: unsupported compression method");
  if (header.Name.size() > kMax16) return base::Status::Error("zip: FileHeader.Name too long");
  // The checks above come first, so a refused header leaves the current entry open. This call must
  // precede reading written_ below, because it still writes the previous entry's data and
  // descriptor.
  RETURN_IF_ERROR(FinishEntry());

  Entry e;
  e.header = header;
  e.offset = written_;
  e.flags = kFlagDataDescriptor | (NeedsUTF8Flag(header.Name) ? kFlagUTF8 : 0);
  const time_t t = static_cast<time_t>(header.ModTimeUnixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900. Earlier times become 1980-01-01 00:00:00 here, while the extended
  // timestamp is still made from the original seconds.
  if (tm.tm_year < 80) {  // MS-DOS dates start in 1980
    tm = {};
    tm.tm_year = 80;
    tm.tm_mday = 1;
  }
  // Year since 1980, month and day share 16 bits: 2023-11-14 gives 43<<9 | 11<<5 | 14 = 0x576E.
  e.dos_date =
      static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // Seconds are stored in steps of two: 22:13:20 and 22:13:21 both give 22<<11 | 13<<5 | 10 =
  // 0xB1AA.
  e.dos_time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));

  const std::string extra = ExtendedTimestamp(header.ModTimeUnixSeconds);
  std::string b;
  Put32(b, kLocalHeaderSig);
  Put16(b, kVersion20);
  Put16(b, e.flags);
  Put16(b, e.header.Method);
  Put16(b, e.dos_time);
  Put16(b, e.dos_date);
  Put32(b, 0);  // CRC-32 and sizes follow the data
  Put32(b, 0);
  Put32(b, 0);
  Put16(b, static_cast<uint16_t>(header.Name.size()));
  Put16(b, static_cast<uint16_t>(extra.size()));
  b += header.Name;
  b += extra;
  RETURN_IF_ERROR(Out(b));

  // One zlib stream serves all entries: initialised for the first, then only reset.
  if (!z_) {
    z_ = std::make_unique<ZStream>();
    // Negative window bits select raw Deflate, without the zlib header and trailer that a zip
    // entry must not contain.
    if (deflateInit2(&z_->s, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      z_.reset();
      return base::Status::Error("zip: cannot initialise deflate");
    }
  } else if (deflateReset(&z_->s) != Z_OK) {
    return base::Status::Error("zip: cannot reset deflate");
  }
  entries_.push_back(std::move(e));
  open_entry_ = true;
  return base::Status();
}

base::Status ZipWriter::Deflate(std::string_view data, int flush) {
  Entry& e = entries_.back();
  // The cast only satisfies zlib's non-const pointer type; deflate does not change its input.
  z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_->s.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    z_->s.next_out = reinterpret_cast<Bytef*>(chunk_.data());
    z_->s.avail_out = static_cast<uInt>(chunk_.size());
    const int rc = deflate(&z_->s, flush);
    // Z_BUF_ERROR is no failure here: it only says that this round had nothing left to do.
    if (rc == Z_STREAM_ERROR) return base::Status::Error("zip: deflate failed");
    const size_t have = chunk_.size() - z_->s.avail_out;
    if (have > 0) {
      RETURN_IF_ERROR(Out(std::string_view(chunk_.data(), have)));
      e.compressed += have;
    }
    // Finishing goes on until zlib reports the stream's end. Otherwise a completely filled chunk
    // may hide pending output, so another round runs even when the input is used up.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_->s.avail_in == 0 && z_->s.avail_out != 0)) {
      return base::Status();
    }
  }
}

base::Status ZipWriter::Write(std::string_view data) {
  if (!open_entry_) return base::Status::Error("zip: write to closed writer");
  if (!err_.ok()) return err_;
  Entry& e = entries_.back();
  // zlib counts in 32-bit units: feed large writes in slices.
  while (!data.empty()) {
    const std::string_view slice = data.substr(0, 1 << 30);
    // The checksum and size cover the data before compression. The CRC starts at 0, zlib's initial
    // value, and is carried from slice to slice.
    e.crc = static_cast<uint32_t>(crc32(e.crc, reinterpret_cast<const Bytef*>(slice.data()),
                                        static_cast<uInt>(slice.size())));
    e.uncompressed += slice.size();
    RETURN_IF_ERROR(Deflate(slice, Z_NO_FLUSH));
    data.remove_prefix(slice.size());
  }
  return base::Status();
}

base::Status ZipWriter::FinishEntry() {
  if (!open_entry_) return base::Status();
  // Cleared before the work, so a failed finish is not tried again on the same stream.
  open_entry_ = false;
  RETURN_IF_ERROR(Deflate({}, Z_FINISH));
  const Entry& e = entries_.back();
  std::string b;
  Put32(b, kDataDescriptorSig);
  Put32(b, e.crc);
  // Both sizes widen together, even if only one is large, which makes the descriptor 24 bytes
  // instead of 16.
  if (e.compressed >= kMax32 || e.uncompressed >= kMax32) {
    Put64(b, e.compressed);
    Put64(b, e.uncompressed);
  } else {
    Put32(b, static_cast<uint32_t>(e.compressed));
    Put32(b, static_cast<uint32_t>(e.uncompressed));
  }
  return Out(b);
}

base::Status ZipWriter::Close() {
  if (closed_) return base::Status::Error("zip: writer closed twice");
  RETURN_IF_ERROR(FinishEntry());
  closed_ = true;
  const uint64_t cd_start = written_;
  for (const Entry& e : entries_) {
    // Holds only the values whose 32-bit field is saturated, in this fixed order. An entry of 5
    // GiB that shrinks to 1 GiB near the start stores just its uncompressed size, 8 bytes.
    std::string zip64;
    if (e.uncompressed >= kMax32) Put64(zip64, e.uncompressed);
    if (e.compressed >= kMax32) Put64(zip64, e.compressed);
    if (e.offset >= kMax32) Put64(zip64, e.offset);
    std::string extra;
    if (!zip64.empty()) {
      Put16(extra, kZip64ExtraId);
      Put16(extra, static_cast<uint16_t>(zip64.size()));
      extra += zip64;
    }
    extra += ExtendedTimestamp(e.header.ModTimeUnixSeconds);
    const uint16_t version = zip64.empty() ? kVersion20 : kVersion45;

    std::string b;
    Put32(b, kCentralHeaderSig);
    Put16(b, static_cast<uint16_t>((kCreatorUnix << 8) | version));
    Put16(b, version);
    Put16(b, e.flags);
    Put16(b, e.header.Method);
    Put16(b, e.dos_time);
    Put16(b, e.dos_date);
    Put32(b, e.crc);
    // The compressed size comes first here, the reverse of the Zip64 order above.
    Put32(b, static_cast<uint32_t>(std::min<uint64_t>(e.compressed, kMax32)));
    Put32(b, static_cast<uint32_t>(std::min<uint64_t>(e.uncompressed, kMax32)));
    Put16(b, static_cast<uint16_t>(e.header.Name.size()));
    Put16(b, static_cast<uint16_t>(extra.size()));
    Put16(b, 0);  // comment
    Put16(b, 0);  // disk number
    Put16(b, 0);  // internal attributes
    // The mode belongs in the upper 16 bits: 0100666 is 0x81B6 and becomes 0x81B60000.
    Put32(b, e.header.UnixMode << 16);
    Put32(b, static_cast<uint32_t>(std::min<uint64_t>(e.offset, kMax32)));
    b += e.header.Name;
    b += extra;
    RETURN_IF_ERROR(Out(b));
  }
  // Taken before any end record is written, so it is also where the Zip64 end record will start;
  // the locator below points there.
  const uint64_t cd_end = written_;
  const uint64_t count = entries_.size();
  const uint64_t cd_size = cd_end - cd_start;
  std::string b;
  if (count >= kMax16 || cd_size >= kMax32 || cd_start >= kMax32) {
    Put32(b, kZip64EndSig);
    // Length of the rest of this record, without signature and this field: 2+2+4+4 and four times
    // 8.
    Put64(b, 44);
    Put16(b, kVersion45);
    Put16(b, kVersion45);
    Put32(b, 0);
    Put32(b, 0);
    Put64(b, count);
    Put64(b, count);
    Put64(b, cd_size);
    Put64(b, cd_start);
    Put32(b, kZip64LocatorSig);
    Put32(b, 0);
    Put64(b, cd_end);
    Put32(b, 1);
  }
  Put32(b, kEndSig);
  Put16(b, 0);
  Put16(b, 0);
  // 70000 entries are written as 65535, which sends the reader to the Zip64 record for the real
  // count.
  Put16(b, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
  Put16(b, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
  Put32(b, static_cast<uint32_t>(std::min<uint64_t>(cd_size, kMax32)));
  Put32(b, static_cast<uint32_t>(std::min<uint64_t>(cd_start, kMax32)));
  Put16(b, 0);
  return Out(b);
}

}  // namespace bundle

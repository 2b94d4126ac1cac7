// What the system knows about a file-system entry apart from its content, and the native layer
// that reads it from and writes it to the host with Linux system calls.
//
// The mode word, the owner word, the ACL blob and the attribute table travel to the backup service
// and come back on restore unchanged, so their layouts are fixed (see the constants below).
#ifndef ORVEL_PKG_FILESYSTEM_METADATA_H_
#define ORVEL_PKG_FILESYSTEM_METADATA_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/status.h"

namespace filesystem {

// Entry type; only these four values exist.
enum class FileType : uint8_t {
  FILE_OTHER = 0,  // devices, pipes, sockets
  FILE_FILE = 1,
  FILE_DIRECTORY = 2,
  FILE_SYMLINK = 3,
};

// "other", "file", "directory", "symlink".
std::string_view String(FileType t);

// Selects the parts of the metadata a read fetches beyond the lstat record, and what a write
// applies.
class WhichMetadata {
 public:
  constexpr WhichMetadata() = default;
  constexpr explicit WhichMetadata(uint32_t bits) : bits_(bits) {}
  constexpr uint32_t bits() const { return bits_; }
  // True when every bit of `other` is set here (so Has(MetadataStat) is always true).
  constexpr bool Has(WhichMetadata other) const { return (bits_ & other.bits_) == other.bits_; }
  constexpr WhichMetadata operator|(WhichMetadata o) const {
    return WhichMetadata(bits_ | o.bits_);
  }
  constexpr bool operator==(const WhichMetadata&) const = default;

 private:
  uint32_t bits_ = 0;
};

inline constexpr WhichMetadata MetadataStat{0};    // only what lstat gives
inline constexpr WhichMetadata MetadataTimes{1};   // write: access and modification times
inline constexpr WhichMetadata MetadataMode{2};    // write: permission/setuid/setgid/sticky
inline constexpr WhichMetadata MetadataAttrs{4};   // write: owner and group
inline constexpr WhichMetadata MetadataXAttrs{8};  // extended attributes
inline constexpr WhichMetadata MetadataACL{16};    // POSIX ACL blob
inline constexpr WhichMetadata MetadataLink{32};   // read: symbolic link target
inline constexpr WhichMetadata MetadataAll{0xFFFFFFFF};

// The portable mode word. A regular file has no type bit.
inline constexpr uint32_t ModePerm = 0x000001FF;       // rwxrwxrwx
inline constexpr uint32_t ModeIrregular = 0x00080000;  // never set when reading here
inline constexpr uint32_t ModeSticky = 0x00100000;
inline constexpr uint32_t ModeCharDevice = 0x00200000;  // always with ModeDevice
inline constexpr uint32_t ModeSetgid = 0x00400000;
inline constexpr uint32_t ModeSetuid = 0x00800000;
inline constexpr uint32_t ModeSocket = 0x01000000;
inline constexpr uint32_t ModeNamedPipe = 0x02000000;
inline constexpr uint32_t ModeDevice = 0x04000000;
inline constexpr uint32_t ModeSymlink = 0x08000000;
inline constexpr uint32_t ModeDir = 0x80000000;
inline constexpr uint32_t ModeType = 0x8F280000;

// The mode word of an lstat st_mode.
uint32_t ModeFromUnix(mode_t st_mode);
// FILE_FILE for no type bit, FILE_SYMLINK / FILE_DIRECTORY for exactly that bit, else FILE_OTHER.
FileType FileTypeFromMode(uint32_t mode);
// The chmod bits of a mode word: permissions plus setuid (0o4000), setgid (0o2000), sticky
// (0o1000).
mode_t toUnixMode(uint32_t mode);

// Owner word: uid in the upper 32 bits, gid in the lower 32 bits.
constexpr uint64_t MakeAttrs(uint32_t uid, uint32_t gid) {
  return (static_cast<uint64_t>(uid) << 32) | gid;
}

// ACL blob tags: each entry is tag (1 byte), length (4 bytes little-endian), raw xattr value.
inline constexpr uint8_t kACLTagAccess = 1;   // "system.posix_acl_access"
inline constexpr uint8_t kACLTagDefault = 2;  // "system.posix_acl_default"
inline constexpr std::string_view kACLAccessXattr = "system.posix_acl_access";
inline constexpr std::string_view kACLDefaultXattr = "system.posix_acl_default";

struct FileMetadata {
  int64_t ModTime = 0;     // nanoseconds since the Unix epoch
  int64_t CreateTime = 0;  // never read on Linux; passed through by restore, never applied
  int64_t AccessTime = 0;  // nanoseconds since the Unix epoch
  uint64_t Attrs = 0;      // MakeAttrs(uid, gid)
  std::string ACL;         // ACL blob; empty when the entry has no POSIX ACL
  uint32_t Mode = 0;       // portable mode word
  std::map<std::string, std::string> XAttrs;  // name -> value; empty unless requested
  std::string Link;                           // symbolic link target, no terminating zero
  bool IsRemote = false;  // true exactly for symbolic links; never descended into

  bool operator==(const FileMetadata&) const = default;
};

// What a listing or an lstat gives, plus the metadata fields.
struct FileInfo : FileMetadata {
  std::string Name;  // last element of the examined path (for a listing: the entry's name)
  FileType Type = FileType::FILE_OTHER;
  uint64_t Size = 0;
  uint64_t Dev = 0;  // st_dev of the file system holding the entry

  bool operator==(const FileInfo&) const = default;
};

// The native metadata layer. Stateless and thread-safe; every call works on `path` itself and
// never follows a final symbolic link.
class NativeFilesystemMetadata {
 public:
  // Fills a FileInfo from `st` (the entry's lstat record) and, as `which` asks, the link target,
  // the ACL blob (never fails) and the extended attributes of `path`. The first failure returns
  // the error and no FileInfo.
  static base::Result<FileInfo> GetFileMetadata(const struct stat& st, std::string_view path,
                                                WhichMetadata which);
  // The same, read wholly through `fd`, a handle of the entry opened with O_PATH | O_NOFOLLOW
  // (a symbolic link's own handle for a link): nothing is looked up by name again, so a folder
  // on the way swapped for a link afterwards cannot lead the read elsewhere. `path` names the
  // entry in errors and gives Name. Borrows `fd`.
  static base::Result<FileInfo> GetFileMetadataAt(int fd, std::string_view path,
                                                  WhichMetadata which);
  // The same with the handle's lstat already taken (`st`, from fstatat(fd, "", AT_EMPTY_PATH)).
  static base::Result<FileInfo> GetFileMetadataAt(int fd, const struct stat& st,
                                                  std::string_view path, WhichMetadata which);
  // The same through `fd`, a handle of a regular file or a directory opened for reading (O_RDONLY
  // | O_NOFOLLOW), whose attributes are read with the f* calls: no lookup through /proc.
  static base::Result<FileInfo> GetFileMetadataOpen(int fd, const struct stat& st,
                                                    std::string_view path, WhichMetadata which);

  // Applies, in this order and each only when selected: owner (MetadataAttrs), mode
  // (MetadataMode; skipped for a symbolic link's word), extended attributes (MetadataXAttrs: the
  // table replaces what is there), ACL blob (MetadataACL: tags present decide their attribute),
  // access and modification times (MetadataTimes, rounded up to whole microseconds). The first
  // failing step ends the write; nothing is rolled back.
  static base::Status SetFileMetadata(std::string_view path, WhichMetadata which,
                                      const FileMetadata& md);

  // The lstat part of a read.
  static FileInfo fileInfoFromOSInfo(const struct stat& st, std::string_view name);
};

// Builds the ACL blob of `path` from its two ACL attributes (missing or unreadable: no entry).
std::string getFileACL(std::string_view path);
// Applies an ACL blob to `path`; "unknown ACL tag: N" for a tag other than 1 and 2, an
// end-of-data error for a truncated blob (earlier entries stay applied).
base::Status setFileACL(std::string_view path, std::string_view blob);

}  // namespace filesystem

#endif  // ORVEL_PKG_FILESYSTEM_METADATA_H_

/*
 * Makes loop-mounted file systems, fills them with a varied tree and describes trees as manifests
 * that can be compared. ManifestOf walks a folder recursively, hashes its regular files and sorts
 * the entries; ManifestDifference turns the mismatches of two manifests into text. RoundAsRestored
 * is applied to a source manifest before it is compared with a restored folder. Failures travel up
 * as a status, and the first one ends the operation, leaving whatever was already written.
 */
#include "testing/volumes/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pkg/base/io.h"
#include "pkg/filesystem/metadata.h"

namespace testing_volumes {
namespace {

namespace fs = std::filesystem;
namespace dt = datatransport;

// Reads errno itself, so call it right after the failing call, before anything can overwrite it.
base::Status Errno(std::string_view call, const std::string& path) {
  return base::ErrnoStatus(call, path, errno);
}

base::Status Run(const std::vector<std::string>& argv) {
  auto out = filesystem::RunProgram(argv);
  return out.ok() ? base::OkStatus() : out.status();
}

base::Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errno("open", path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Appends the entry for `rel`, then those below it. The root is "."; its children are named
// "docs", not "./docs", so that paths stay relative to `root`. After an error `out` may hold part
// of the tree.
base::Status Walk(const std::string& root, const std::string& rel,
                  const std::set<std::string>& skip,
                  std::vector<testing_backupservice::ManifestEntry>& out) {
  const std::string path = rel == "." ? root : root + "/" + rel;
  struct stat st {};
  // lstat describes a link itself. A link to a folder therefore fails the S_ISDIR test below and
  // is not followed, which rules out cycles, and a dangling link is no error.
  if (::lstat(path.c_str(), &st) != 0) return Errno("lstat", path);
  auto info =
      filesystem::NativeFilesystemMetadata::GetFileMetadata(st, path, filesystem::MetadataAll);
  if (!info.ok()) return info.status();
  testing_backupservice::ManifestEntry m;
  m.path = rel;
  switch (info->Type) {
    case filesystem::FileType::FILE_DIRECTORY:
      m.type = dt::DIRECTORY;
      break;
    case filesystem::FileType::FILE_SYMLINK:
      m.type = dt::SYMLINK;
      break;
    // Whatever is neither a folder nor a link counts as regular and has its content read below.
    default:
      m.type = dt::REGULAR;
  }
  m.size = info->Size;
  m.mode = info->Mode;
  // Attrs holds the owner in its upper 32 bits and the group in its lower: for 1234:5678 the shift
  // leaves 1234 and the cast on the next line keeps 5678.
  m.uid = static_cast<uint32_t>(info->Attrs >> 32);
  m.gid = static_cast<uint32_t>(info->Attrs);
  m.ctime = info->CreateTime;
  m.mtime = info->ModTime;
  m.atime = info->AccessTime;
  m.xattrs = info->XAttrs;
  m.acl = info->ACL;
  m.link = info->Link;
  if (m.type == dt::REGULAR) {
    auto data = ReadAll(path);
    if (!data.ok()) return data.status();
    m.md5 = testing_backupservice::Md5HexOf(*data);
  }
  out.push_back(std::move(m));
  if (!S_ISDIR(st.st_mode)) return base::OkStatus();
  // Names are collected before descending, so the folder is closed again and a deep tree does not
  // pile up open descriptors.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path, ec)) {
    names.push_back(e.path().filename().string());
  }
  if (ec) return base::Status::Error(fmt::format("list {}: {}", path, ec.message()));
  for (const std::string& name : names) {
    if (skip.contains(name)) continue;
    RETURN_IF_ERROR(Walk(root, rel == "." ? name : rel + "/" + name, skip, out));
  }
  return base::OkStatus();
}

}  // namespace

std::string MissingFacility(std::string_view fstype) {
  // The tool's name is derived from the type: "ext4" asks for mkfs.ext4.
  return snapshotdriver::MissingFacility({"losetup", "blkid", "mkfs." + std::string(fstype)});
}

base::Result<std::unique_ptr<TestVolume>> TestVolume::Create(const std::string& dir,
                                                             const std::string& fstype,
                                                             uint64_t sizeMiB) {
  std::error_code ec;
  fs::create_directories(dir + "/by-uuid", ec);
  fs::create_directories(dir + "/sys-block", ec);
  fs::create_directories(dir + "/mnt", ec);
  if (ec) return base::Status::Error(fmt::format("create {}: {}", dir, ec.message()));
  // The constructor is private, which rules out make_unique. An early return below destroys `v`
  // and with it the loop volume it already owns.
  std::unique_ptr<TestVolume> v(new TestVolume());
  ASSIGN_OR_RETURN(v->loop_, snapshotdriver::LoopVolume::Create(dir + "/image", dir + "/mnt",
                                                                fstype, sizeMiB, "noatime"));
  ASSIGN_OR_RETURN(std::string uuid, v->loop_->UUID());
  // Both lookup folders point into `dir` rather than at the host's own. sys-block stays empty, and
  // by-uuid gets the single link made below.
  v->host_.byUUID = dir + "/by-uuid";
  v->host_.sysBlock = dir + "/sys-block";
  const std::string link = v->host_.byUUID + "/" + uuid;
  if (::symlink(v->loop_->device().c_str(), link.c_str()) != 0) return Errno("symlink", link);
  return v;
}

std::string TestVolume::Path(std::string_view rel) const {
  return mountpoint() + "/" + std::string(rel);
}

std::string Bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // Xorshift would stay at 0 for ever if started there; the + 1 makes seed 0 start at 1, whose
  // first byte is 0x21. The same seed repeats the same bytes, and a shorter result is a prefix of
  // a longer one.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

base::Status WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return Errno("open", path);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a late write error shows in the stream's state before it is
  // tested.
  f.close();
  return f ? base::OkStatus() : Errno("write", path);
}

base::Status PatchFile(const std::string& path, uint64_t offset, std::string_view data) {
  // Neither created nor truncated: a missing file is an error, and bytes outside the patch stay as
  // they are.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
  // Saved because close may change errno.
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(data.size())) return base::ErrnoStatus("pwrite", path, err);
  return base::OkStatus();
}

// The order of steps matters: contents, links, attributes and ACLs, owners, modes, and times last.
// Needs root, for the foreign owners and the trusted attribute.
base::Status WriteSampleTree(const std::string& root) {
  auto p = [&](std::string_view rel) { return root + "/" + std::string(rel); };
  // Parents precede children, as mkdir makes one level. Existing folders are accepted, but
  // existing links fail further down, so a root can be filled only once.
  for (const char* d : {"docs", "docs/deep", "docs/deep/er", "empty dir", "shared", "private"}) {
    if (::mkdir(p(d).c_str(), 0755) != 0 && errno != EEXIST) return Errno("mkdir", p(d));
  }
  const std::vector<std::pair<std::string, std::string>> files = {
      {"docs/readme.txt", "hello, backup\n"},
      {"docs/empty", ""},
      {"docs/deep/er/leaf.bin", Bytes(70000, 1)},
      {"big.bin", Bytes(2621440 + 1234, 2)},
      {"name with blanks.txt", "blank"},
      {"ünïcødé-名前.txt", "unicode"},
      {"-dash", "dash"},
      {"private/secret", "0600"},
      {"private/nothing", "0000"},
      {"shared/acl.txt", "acl"},
  };
  for (const auto& [rel, data] : files) RETURN_IF_ERROR(WriteFile(p(rel), data));
  for (const auto& [target, rel] :
       std::vector<std::pair<std::string, std::string>>{{"docs/readme.txt", "link-to-file"},
                                                        {"docs/deep", "link-to-dir"},
                                                        {"nowhere/at/all", "dangling"}}) {
    if (::symlink(target.c_str(), p(rel).c_str()) != 0) return Errno("symlink", p(rel));
  }
  const std::string xv = "value\x01\x02";
  if (::setxattr(p("docs/readme.txt").c_str(), "user.note", xv.data(), xv.size(), 0) != 0) {
    return Errno("setxattr", p("docs/readme.txt"));
  }
  if (::setxattr(p("docs").c_str(), "user.folder", "f", 1, 0) != 0) {
    return Errno("setxattr", p("docs"));
  }
  // The trusted namespace is open only to privileged processes.
  if (::setxattr(p("big.bin").c_str(), "trusted.agent", "t", 1, 0) != 0) {
    return Errno("setxattr", p("big.bin"));
  }
  RETURN_IF_ERROR(Run({"setfacl", "-m", "u:1234:r--,g:4321:rw-", p("shared/acl.txt")}));
  // The default ACL is set after shared/acl.txt exists, so that file does not inherit it; files
  // created there later would.
  RETURN_IF_ERROR(Run({"setfacl", "-d", "-m", "u:1234:rwx", p("shared")}));
  // Owners are set before modes, because chown can clear the setuid and setgid bits of a file.
  if (::chown(p("docs/readme.txt").c_str(), 1234, 5678) != 0) return Errno("chown", p("docs"));
  if (::lchown(p("link-to-file").c_str(), 4321, 8765) != 0) return Errno("lchown", p("link"));
  const std::vector<std::pair<std::string, mode_t>> modes = {
      {"private", 0700}, {"private/secret", 0600}, {"private/nothing", 0},
      {"shared", 02775}, {"empty dir", 01777},     {"-dash", 04755},
  };
  // chmod sets the bits exactly, whereas the mode given to mkdir is reduced by the umask.
  for (const auto& [rel, mode] : modes) {
    if (::chmod(p(rel).c_str(), mode) != 0) return Errno("chmod", p(rel));
  }
  // Fixed times on the files (folders get theirs from the writes above).
  const timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
  // The first time is the access time, the second the modification time. Writing content would
  // move the latter, so this follows all writes.
  for (const auto& [rel, data] : files) {
    if (::utimensat(AT_FDCWD, p(rel).c_str(), times, 0) != 0) return Errno("utimensat", p(rel));
  }
  // Without the flag the times would go to docs/deep, the link's target.
  if (::utimensat(AT_FDCWD, p("link-to-dir").c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return Errno("utimensat", p("link-to-dir"));
  }
  return base::OkStatus();
}

void SortByPath(std::vector<testing_backupservice::ManifestEntry>& manifest) {
  // Paths compare bytewise, so the root need not come first: "-dash" sorts before ".".
  std::sort(manifest.begin(), manifest.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
}

base::Result<std::vector<testing_backupservice::ManifestEntry>> ManifestOf(
    const std::string& root, const std::set<std::string>& skip) {
  std::vector<testing_backupservice::ManifestEntry> out;
  RETURN_IF_ERROR(Walk(root, ".", skip, out));
  SortByPath(out);
  return out;
}

// Indexing both sides by path makes their order irrelevant; of duplicate paths the last one
// counts. The first pass reports missing and differing entries, the second those found only in
// `got`.
std::string ManifestDifference(const std::vector<testing_backupservice::ManifestEntry>& got,
                               const std::vector<testing_backupservice::ManifestEntry>& want,
                               const char* gotName) {
  std::map<std::string, const testing_backupservice::ManifestEntry*> have, wanted;
  for (const auto& e : got) have[e.path] = &e;
  for (const auto& e : want) wanted[e.path] = &e;
  std::ostringstream out;
  for (const auto& [path, w] : wanted) {
    auto it = have.find(path);
    if (it == have.end()) {
      out << "  " << path << ": missing from the " << gotName << "\n";
    } else if (!(*it->second == *w)) {
      out << "  " << path << ":\n    " << gotName << ": " << *it->second << "\n    source: " << *w
          << "\n";
    }
  }
  for (const auto& [path, h] : have) {
    if (wanted.count(path) == 0) out << "  " << path << ": in the " << gotName << " only\n";
  }
  return out.str();
}

void RoundAsRestored(std::vector<testing_backupservice::ManifestEntry>& manifest) {
  for (testing_backupservice::ManifestEntry& e : manifest) {
    e.ctime = 0;
    // Adding 999 before the division rounds up: a time ending in 987654321 ns becomes 987655000,
    // while an exact microsecond stays put.
    e.mtime = (e.mtime + 999) / 1000 * 1000;
    e.atime = (e.atime + 999) / 1000 * 1000;
  }
}

std::string IntegrityCheck(const std::string& path) {
  // The path stands in single quotes, so it must not contain one. Errors are merged into the
  // output, so the caller sees why a check failed.
  const std::string cmd = "sqlite3 -readonly '" + path + "' 'PRAGMA integrity_check' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // A failed run never yields a bare "ok". The number is the wait status from pclose, in which
  // exit code 1 appears as 256 on Linux.
  if (rc != 0) out += " (exit status " + std::to_string(rc) + ")";
  return out;
}

}  // namespace testing_volumes

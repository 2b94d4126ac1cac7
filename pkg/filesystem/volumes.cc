/*
 * Finds the volumes of the host that can be offered and gives each a stable identifier. GetVolumes
 * reads the mount table, drops unsupported types, derives an identifier for each mount, then
 * filters out duplicates, read-only and removable ones and adds the sizes. The identifier comes
 * from the by-UUID folder for most types, from the serial found there for vfat, and from the zfs
 * and btrfs command-line tools for those two. A bad line or volume is logged and skipped; only an
 * unreadable mount table fails the whole listing. Volume also converts to and from JSON.
 */
#include "pkg/filesystem/volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "pkg/base/io.h"
#include "pkg/sinkkit/gojson.h"
#include "pkg/sinkkit/log/log.h"

#include <nlohmann/json.hpp>

// The process's environment, passed on unchanged to the programs that RunProgram starts.
extern char** environ;

namespace filesystem {
namespace {

// The result is a view into the caller's text and must not outlive it. The casts matter because
// isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Undoes the mount table's escapes: a backslash and three octal digits stand for one byte.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash with fewer than three characters after it cannot be an escape and is copied as
    // it is.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      // The first digit stops at 3 because \377 is the largest value that fits in one byte.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        // For example, \040 gives 0 + (4 << 3) + 0 = 32, a space. The three digits are then
        // skipped, so a decoded backslash is not read again as the start of another escape.
        out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool IsSupported(std::string_view fstype) {
  return std::find(std::begin(supportedFilesystems), std::end(supportedFilesystems), fstype) !=
         std::end(supportedFilesystems);
}

// The path with every symbolic link resolved, or nothing when it cannot be resolved.
std::optional<std::string> EvalSymlinks(const std::string& path) {
  // realpath requires a buffer of at least PATH_MAX bytes when the caller supplies one. It fails
  // when a part of the path does not exist.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::ErrnoStatus("open", path, errno);
  std::stringstream ss;
  // Reads until the end instead of asking for the size, since files under /proc report a size of
  // 0.
  ss << in.rdbuf();
  // Only a real read error counts. An empty file merely sets the fail flag on the target stream,
  // and the result is an empty string.
  if (in.bad()) return base::ErrnoStatus("read", path, errno);
  return ss.str();
}

using UUIDMap = std::map<std::string, std::string>;  // resolved device path -> UUID entry name

base::Result<UUIDMap> buildUUIDMap(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return base::Wrap(base::ErrnoStatus("open", dir, errno), fmt::format("failed to read {}", dir),
                      ": ");
  }
  std::vector<std::string> names;
  while (const dirent* de = ::readdir(d)) {
    const std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // The directory's own order is unspecified. Sorting makes the outcome repeatable when two
  // entries lead to the same device: the later name in byte order wins.
  std::sort(names.begin(), names.end());
  UUIDMap map;
  for (const std::string& name : names) {
    auto resolved = EvalSymlinks(dir + "/" + name);
    // A dangling entry is dropped without failing the map.
    if (!resolved) continue;
    map[*resolved] = name;
  }
  return map;
}

std::optional<std::string> deviceUUID(const std::string& source, const UUIDMap* map) {
  // A null map means that the by-UUID folder could not be read; every lookup then finds nothing.
  if (map == nullptr) return std::nullopt;
  // The map's keys are resolved paths, so the source has to be resolved too: a mapper name and the
  // node it links to must meet. A source that cannot be resolved is looked up as written.
  const std::string dev = EvalSymlinks(source).value_or(source);
  auto it = map->find(dev);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

base::Result<std::string> resolveZfsVolumeGUID(const std::string& dataset) {
  // -H leaves out the header and "-o value" the other columns, so the output is the bare number.
  auto out = RunProgram({"zfs", "get", "-H", "-o", "value", "guid", dataset});
  if (!out.ok())
    return base::Wrap(out.status(), fmt::format("read ZFS guid for {}", dataset), ": ");
  const std::string_view v = Trim(*out);
  // zfs prints "-" for a property that has no value.
  if (v.empty() || v == "-") {
    return base::Status::Error(fmt::format("ZFS dataset {} has no guid", dataset));
  }
  return zfsGuidToVolumeUUID(v);
}

base::Result<std::string> resolveBtrfsSubvolumeUUID(const std::string& mountpoint) {
  auto out = RunProgram({"btrfs", "subvolume", "show", mountpoint});
  if (!out.ok()) {
    return base::Wrap(out.status(), fmt::format("read btrfs subvolume UUID for {}", mountpoint),
                      ": ");
  }
  auto uuid = parseBtrfsSubvolumeUUID(*out);
  if (!uuid.ok()) {
    return base::Wrap(uuid.status(), fmt::format("parse btrfs subvolume UUID for {}", mountpoint),
                      ": ");
  }
  return uuid;
}

// total and used are in bytes; block is the size of one block.
struct Stats {
  uint64_t total;
  uint64_t used;
  int32_t block;
};

base::Result<Stats> mountpointStats(const std::string& mountpoint) {
  struct statfs st;
  if (::statfs(mountpoint.c_str(), &st) != 0) return base::ErrnoStatus("statfs", mountpoint, errno);
  const auto frsize = static_cast<uint64_t>(st.f_frsize);
  // Free space is what ordinary users can get, so blocks reserved for root count as used. With
  // 1000 blocks of 4096 bytes, 100 free and 50 of them available, used is 950 * 4096 = 3891200.
  // The factor is 64 bits wide, so the products are not cut to 32 bits.
  return Stats{frsize * st.f_blocks, frsize * (st.f_blocks - st.f_bavail),
               static_cast<int32_t>(st.f_frsize)};
}

}  // namespace

// The number of optional fields before the "-" varies, so the type and source are located from
// that separator. In "25 1 8:1 / /data rw shared:1 - ext4 /dev/sda1 rw" it is field 7, which puts
// the type at 8 and the source at 9.
base::Result<mountInfoEntry> parseMountInfoLine(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j;
  }
  size_t sep = 0;
  while (sep < fields.size() && fields[sep] != "-") ++sep;
  // The fields up to index 5 and the two after the separator are read below without further
  // checks, so this test is what keeps the indexes in range.
  if (sep == fields.size() || sep < 6 || fields.size() - sep - 1 < 2) {
    return base::Status::Error("malformed mountinfo line");
  }
  mountInfoEntry e;
  e.MajMin = std::string(fields[2]);
  // Unescaping has to follow the split: a decoded space in a path would otherwise break it into
  // two fields.
  e.FSRoot = Unescape(fields[3]);
  e.Target = Unescape(fields[4]);
  e.Options = std::string(fields[5]);
  e.FSType = std::string(fields[sep + 1]);
  e.Source = Unescape(fields[sep + 2]);
  return e;
}

std::vector<mountInfoEntry> parseMountInfoData(std::string_view data) {
  std::vector<mountInfoEntry> out;
  size_t i = 0;
  // The condition includes the end so that a last line without a newline is handled; i then moves
  // past the end and the loop stops. A final newline just yields an empty line, which is skipped.
  while (i <= data.size()) {
    size_t j = data.find('\n', i);
    if (j == std::string_view::npos) j = data.size();
    const std::string_view line = Trim(data.substr(i, j - i));
    i = j + 1;
    if (line.empty()) continue;
    auto e = parseMountInfoLine(line);
    if (!e.ok()) {
      sinkkit::log::Warn("Skipping malformed mountinfo line", "line", line, "error", e.status());
      continue;
    }
    if (!IsSupported(e->FSType)) continue;
    out.push_back(std::move(*e));
  }
  return out;
}

base::Result<std::vector<mountInfoEntry>> listMounts(const HostPaths& host) {
  auto data = ReadWholeFile(host.mountinfo);
  if (!data.ok()) return base::Wrap(data.status(), "failed to read mountinfo", ": ");
  return parseMountInfoData(*data);
}

// Every key is written, even for an empty or zero value, under the names that FromJSON reads.
std::string Volume::ToJSON() const {
  sinkkit::gojson::Writer w;
  w.BeginObject();
  w.StringField("mountpoint", Mountpoint);
  w.StringField("filesystem", Filesystem);
  w.StringField("device", Device);
  w.StringField("guid", GUID);
  w.UintField("total", TotalSize);
  w.UintField("used", UsedSize);
  w.IntField("block", BlockSize);
  w.EndObject();
  return w.Take();
}

base::Result<Volume> Volume::FromJSON(std::string_view text) {
  // The last argument turns exceptions off: bad text gives a discarded value, tested next.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Status::FromKind(base::kInvalidArgument, "volume JSON is not an object");
  }
  Volume v;
  // A missing or null key leaves the field at its default, and unknown keys are ignored. A value
  // of the wrong type fails the whole parse, naming the key.
  const auto bad = [](const char* key) {
    return base::Status::FromKind(base::kInvalidArgument,
                                  fmt::format("volume JSON: invalid value of \"{}\"", key));
  };
  for (const auto& [key, field] :
       {std::pair<const char*, std::string*>{"mountpoint", &v.Mountpoint},
        {"filesystem", &v.Filesystem},
        {"device", &v.Device},
        {"guid", &v.GUID}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return bad(key);
    *field = it->get<std::string>();
  }
  for (const auto& [key, field] :
       {std::pair<const char*, uint64_t*>{"total", &v.TotalSize}, {"used", &v.UsedSize}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    // Rejects negative numbers and fractions, and also a whole number written as 5.0, which the
    // parser stores as floating point.
    if (!it->is_number_unsigned()) return bad(key);
    *field = it->get<uint64_t>();
  }
  if (auto it = j.find("block"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return bad("block");
    // Unsigned values are compared as unsigned: read as a signed number, 18446744073709551615
    // would become -1 and pass the range check.
    if (it->is_number_unsigned()
            ? it->get<uint64_t>() > INT32_MAX
            : (it->get<int64_t>() < INT32_MIN || it->get<int64_t>() > INT32_MAX)) {
      return bad("block");
    }
    v.BlockSize = static_cast<int32_t>(it->get<int64_t>());
  }
  return v;
}

namespace {

// The error of Go's strconv.ParseUint for `num`: the number parser's own text, which the
// identifier errors carry.
base::Status ParseUintError(std::string_view num, std::errc ec) {
  // Only an overflow has its own text; any other code is reported as invalid syntax.
  return base::Status::Error(
      fmt::format("strconv.ParseUint: parsing {}: {}", sinkkit::log::Quote(num),
                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
}

}  // namespace

// Puts the 32-bit serial in the last group: "1A2B-3C4D" becomes 1A2B3C4D and then
// 00000000-0000-0000-0000-00001a2b3c4d. Dashes are dropped wherever they stand, and exactly eight
// characters must remain. Upper-casing shows only in error texts, as the result is printed in
// lower case.
base::Result<std::string> vfatSerialToVolumeUUID(std::string_view serial) {
  std::string s;
  for (char c : Trim(serial)) {
    if (c != '-') s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (s.size() != 8) {
    return base::Status::Error(fmt::format("invalid vfat serial {}", sinkkit::log::Quote(serial)));
  }
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // from_chars stops at the first character it cannot use and still reports success, so "12G45678"
  // would pass as 0x12 without the test of the end position. That case has no error code and is
  // given "invalid argument".
  if (ec != std::errc() || p != s.data() + s.size()) {
    return base::Wrap(ParseUintError(s, ec == std::errc() ? std::errc::invalid_argument : ec),
                      fmt::format("parse vfat serial {}", sinkkit::log::Quote(serial)), ": ");
  }
  return fmt::format("00000000-0000-0000-0000-{:012x}", v);
}

base::Result<std::string> zfsGuidToVolumeUUID(std::string_view guid) {
  const std::string_view g = Trim(guid);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(g.data(), g.data() + g.size(), v, 10);
  if (ec != std::errc() || p != g.data() + g.size() || g.empty()) {
    return base::Wrap(ParseUintError(g, ec == std::errc() ? std::errc::invalid_argument : ec),
                      fmt::format("parse ZFS guid {}", sinkkit::log::Quote(g)), ": ");
  }
  // The top 16 bits fill the fourth group and the lower 48 the last, so no bit is lost. The guid
  // 281474976710657, which is 2^48 + 1, ends in -0001-000000000001.
  return fmt::format("00000000-0000-0000-{:04x}-{:012x}", v >> 48, v & 0xFFFFFFFFFFFFull);
}

base::Result<std::string> parseBtrfsSubvolumeUUID(std::string_view output) {
  if (Trim(output).empty()) return base::Status::Error("empty btrfs subvolume show output");
  size_t i = 0;
  while (i <= output.size()) {
    size_t j = output.find('\n', i);
    if (j == std::string_view::npos) j = output.size();
    const std::string_view line = Trim(output.substr(i, j - i));
    i = j + 1;
    if (line.starts_with("Parent UUID:") || line.starts_with("Received UUID:")) continue;
    // The label must start the trimmed line, so other labels that merely contain "UUID:" do not
    // match.
    if (!line.starts_with("UUID:")) continue;
    const std::string_view value = Trim(line.substr(5));
    // "-" stands for no value; the search goes on and ends in the error below if nothing else
    // matches.
    if (value.empty() || value == "-") continue;
    std::string lower(value);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }
  return base::Status::Error("no subvolume UUID in output");
}

bool isReadOnly(std::string_view options) {
  if (options.empty()) return false;
  // Only the first option counts: "ro,relatime" is read-only, while "rw,errors=remount-ro" is not.
  // Without a comma the whole text is compared.
  return options.substr(0, options.find(',')) == "ro";
}

bool isRemovable(std::string_view majMin, const HostPaths& host) {
  std::string d = host.sysBlock + "/" + std::string(majMin);
  struct stat st;
  // A partition has no "removable" file of its own; it belongs to the disk, whose directory is the
  // parent. The link must be resolved first: the parent of ".../8:1" as written is just the folder
  // of links, whereas the resolved ".../sda/sda1" leads to ".../sda".
  if (::stat((d + "/partition").c_str(), &st) == 0) {
    auto resolved = EvalSymlinks(d);
    if (!resolved) return false;
    const size_t slash = resolved->rfind('/');
    d = slash == std::string::npos || slash == 0 ? "/" : resolved->substr(0, slash);
  }
  auto content = ReadWholeFile(d + "/removable");
  // A missing or unreadable file counts as not removable, so such a volume stays in the list.
  return content.ok() && Trim(*content) == "1";
}

// argv must hold at least the program's name, which is looked up in PATH; no shell is involved, so
// arguments need no quoting. The call blocks until the program closes its output and exits.
// Standard output and error share one pipe, so warnings can appear in a successful result as well.
base::Result<std::string> RunProgram(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below do
  // not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoStatus("pipe", argv[0], errno);
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // With empty input, a program that asks a question sees end of file instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the spawn call. The const_cast only
  // satisfies the signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without this close the parent itself would keep the pipe open for writing, and the read loop
  // would never see the end.
  write_end.Reset();  // the child holds its own copy
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    return base::Status::Error(fmt::format("exec: \"{}\": {}: ", argv[0], base::ErrnoText(rc)));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    // The output is drained before the wait: a child that fills the pipe would block, and waiting
    // for it first would never end.
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  read_end.Reset();
  int status = 0;
  // A signal can interrupt the wait; repeating it collects the exit status and leaves no zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string trimmed(Trim(out));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return trimmed;
  const std::string failure = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                                : fmt::format("signal: {}", WTERMSIG(status));
  return base::Status::Error(fmt::format("{}: {}", failure, trimmed));
}

base::Result<std::vector<Volume>> GetVolumes(const HostPaths& host) {
  ASSIGN_OR_RETURN(std::vector<mountInfoEntry> mounts, listMounts(host));
  // Mounts of a whole file system come before those of a subfolder, such as bind mounts. They
  // share an identifier and the first accepted one wins, so the full mount is preferred. Within
  // both groups the table's order is kept.
  std::stable_partition(mounts.begin(), mounts.end(),
                        [](const mountInfoEntry& e) { return e.FSRoot == "/"; });

  std::optional<UUIDMap> map;
  if (auto m = buildUUIDMap(host.byUUID); m.ok()) {
    map = std::move(*m);
  } else {
    sinkkit::log::Warn("Failed to build UUID map, volumes without UUID will be excluded", "error",
                       m.status());
  }
  // Null when the folder could not be read. zfs and btrfs volumes can still be listed then, while
  // all others are excluded for want of an identifier.
  const UUIDMap* uuids = map ? &*map : nullptr;

  std::vector<Volume> volumes;
  std::set<std::string> accepted;
  for (const mountInfoEntry& e : mounts) {
    sinkkit::log::Info("Mount", "fstype", e.FSType, "majmin", e.MajMin, "fsroot", e.FSRoot,
                       "target", e.Target, "source", e.Source);
    std::string guid;
    if (e.FSType == "zfs") {
      auto g = resolveZfsVolumeGUID(e.Source);
      if (!g.ok()) {
        sinkkit::log::Warn("Volume has no ZFS guid, it will be excluded", "mountpoint", e.Target,
                           "source", e.Source, "error", g.status());
        continue;
      }
      guid = *g;
    } else if (e.FSType == "btrfs") {
      auto g = resolveBtrfsSubvolumeUUID(e.Target);
      if (!g.ok()) {
        sinkkit::log::Warn("Volume has no btrfs subvolume UUID, it will be excluded", "mountpoint",
                           e.Target, "source", e.Source, "error", g.status());
        continue;
      }
      guid = *g;
    } else if (e.FSType == "vfat") {
      // For vfat the entry's name is the short serial, not a full UUID, and is widened below.
      auto serial = deviceUUID(e.Source, uuids);
      if (!serial) {
        sinkkit::log::Warn("Volume has no vfat serial, it will be excluded", "mountpoint", e.Target,
                           "source", e.Source);
        continue;
      }
      auto g = vfatSerialToVolumeUUID(*serial);
      if (!g.ok()) {
        sinkkit::log::Warn("Volume has invalid vfat serial, it will be excluded", "mountpoint",
                           e.Target, "source", e.Source, "error", g.status());
        continue;
      }
      guid = *g;
    } else {
      auto g = deviceUUID(e.Source, uuids);
      if (!g) {
        sinkkit::log::Warn("Volume has no UUID, it will be excluded", "mountpoint", e.Target,
                           "source", e.Source, "fstype", e.FSType);
        continue;
      }
      guid = *g;
    }
    // Compared only with volumes already accepted, not with all those seen.
    if (accepted.contains(guid)) {
      sinkkit::log::Debug("Volume UUID is already discovered, it will be excluded", "uuid", guid,
                          "mountpoint", e.Target);
      continue;
    }
    if (isReadOnly(e.Options)) {
      sinkkit::log::Debug("Volume is read-only, it will be excluded", "mountpoint", e.Target,
                          "source", e.Source);
      continue;
    }
    if (isRemovable(e.MajMin, host)) {
      sinkkit::log::Debug("Volume is on a removable device, it will be excluded", "mountpoint",
                          e.Target, "source", e.Source);
      continue;
    }
    auto stats = mountpointStats(e.Target);
    if (!stats.ok()) {
      sinkkit::log::Warn("Failed to read volume stats, volume will be excluded", "mountpoint",
                         e.Target, "error", stats.status());
      continue;
    }
    // Recorded only after all checks have passed, so a read-only mount does not block a later
    // writable mount of the same volume.
    accepted.insert(guid);
    volumes.push_back(Volume{.Mountpoint = e.Target,
                             .Filesystem = e.FSType,
                             .Device = e.Source,
                             .GUID = guid,
                             .TotalSize = stats->total,
                             .UsedSize = stats->used,
                             .BlockSize = stats->block});
  }
  return volumes;
}

}  // namespace filesystem

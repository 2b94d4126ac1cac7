/*
 * Keeps the images of volume backups as rows in an SQLite catalogue, with their data in block
 * files named by content hash. A backup is added, its volumes are decided and then stamped, which
 * creates a working image; requests fill that image and finalising freezes it. Requests must
 * follow the stamp, since they look up the image row it creates. A request's block data reaches
 * its files through a small thread pool before a transaction records the references. Paths become
 * order keys whose byte order lets one range cover a whole subtree. Without keep_data only
 * backups, volumes, stamps and errors are recorded.
 */
#include "testing/backupservice/image_store.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/sinkkit/hash.h"

namespace testing_backupservice {
namespace {

namespace fs = std::filesystem;
using datatransport::File;
using sinkkit::Blob;

// Adjacent literals join into one string, so this list has a single element that creates all the
// tables. The UNIQUE pair in images allows one image per backup and volume, and final_seq stays
// NULL until Finalize sets it. The WITHOUT ROWID tables are stored in primary key order, so the
// rows of an image, and of a subtree within it, lie side by side.
const std::vector<std::string>& Migrations() {
  static const std::vector<std::string> m = {
      "CREATE TABLE backups (backup_uuid TEXT PRIMARY KEY, asset_uuid TEXT NOT NULL,"
      " key TEXT NOT NULL, start_ns INTEGER NOT NULL, finalized INTEGER NOT NULL DEFAULT 0,"
      " final_seq INTEGER);"
      "CREATE TABLE volumes (backup_uuid TEXT NOT NULL, guid TEXT NOT NULL,"
      " fstype TEXT NOT NULL, mountpoint TEXT NOT NULL, size INTEGER NOT NULL,"
      " type INTEGER NOT NULL, reset_pending INTEGER NOT NULL, pending_stamp TEXT,"
      " PRIMARY KEY (backup_uuid, guid));"
      // Unused: accepted stamps are read from the volumes of each asset's finalised backups.
      "CREATE TABLE stamps (guid TEXT PRIMARY KEY, stamp TEXT NOT NULL);"
      "CREATE TABLE errors (seq INTEGER PRIMARY KEY AUTOINCREMENT, backup_uuid TEXT NOT NULL,"
      " guid TEXT NOT NULL, text TEXT NOT NULL, warning INTEGER NOT NULL);"
      "CREATE TABLE images (image_id INTEGER PRIMARY KEY, backup_uuid TEXT NOT NULL,"
      " guid TEXT NOT NULL, final INTEGER NOT NULL DEFAULT 0, final_seq INTEGER,"
      " UNIQUE (backup_uuid, guid));"
      "CREATE TABLE entries (image_id INTEGER NOT NULL, okey BLOB NOT NULL, rpath TEXT NOT NULL,"
      " record BLOB NOT NULL, PRIMARY KEY (image_id, okey)) WITHOUT ROWID;"
      "CREATE TABLE blocks (image_id INTEGER NOT NULL, okey BLOB NOT NULL,"
      " offset INTEGER NOT NULL, length INTEGER NOT NULL, md5 BLOB NOT NULL, ref TEXT NOT NULL,"
      " PRIMARY KEY (image_id, okey, offset)) WITHOUT ROWID;",
  };
  return m;
}

base::Status Invalid(std::string message) {
  return base::Status::FromKind(base::kInvalidArgument, std::move(message));
}

// Gives two lower-case digits per byte. The loop variable must be unsigned: with a signed char, a
// byte such as 0xab would shift to a negative index into digits.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Gives the raw digest bytes, or an empty string when the algorithm is null or hashing fails. A
// real digest has at least one byte, so callers can take empty as failure, as WriteBlock does.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Stored numbers are signed 64-bit: unsigned values travel as their bit pattern.
int64_t AsStored(uint64_t v) { return static_cast<int64_t>(v); }

// The range of order keys below the entry whose key is `key`: [lo, hi).
std::pair<std::string, std::string> SubtreeRange(std::string_view key) {
  // Needs a key made by OrderKey, whose last byte is the \x02 terminator. Dropping it leaves the
  // prefix shared by the entry and everything below it.
  std::string prefix(key.substr(0, key.size() - 1));
  // For "a" the key is \x01 a \x02 and the range runs from \x01 a \x01 up to \x01 a \x02. "a/b",
  // with key \x01 a \x01 b \x02, falls inside. The upper bound equals the entry's own key, so the
  // entry itself is left out.
  return {prefix + '\x01', prefix + '\x02'};
}

// Removes what lies below an entry but not the entry, which DeleteEntry handles. Keys must be
// bound as Blob, because SQLite sorts any TEXT value before any BLOB and a text bound would not
// compare bytewise. Table names cannot be bound as parameters, so they are formatted in from a
// fixed list.
base::Status DeleteSubtree(sinkkit::SQLQueryExecuter& tx, int64_t image, const std::string& key) {
  auto [lo, hi] = SubtreeRange(key);
  for (const char* table : {"entries", "blocks"}) {
    RETURN_IF_ERROR(tx.Exec(fmt::format("DELETE FROM {} WHERE image_id = $1 AND okey >= $2 AND "
                                        "okey < $3",
                                        table),
                            {image, Blob(lo), Blob(hi)})
                        .status());
  }
  return base::OkStatus();
}

// Removes the entry and its block rows but nothing below it. The block files stay on disk, since
// rows of other images may refer to the same content.
base::Status DeleteEntry(sinkkit::SQLQueryExecuter& tx, int64_t image, const std::string& key) {
  for (const char* table : {"entries", "blocks"}) {
    RETURN_IF_ERROR(tx.Exec(fmt::format("DELETE FROM {} WHERE image_id = $1 AND okey = $2", table),
                            {image, Blob(key)})
                        .status());
  }
  return base::OkStatus();
}

// Copies rows only: both images then refer to the same block files through ref. The target must be
// empty, because a plain INSERT fails on the first key that is already there.
base::Status CopyImage(sinkkit::SQLQueryExecuter& tx, int64_t from, int64_t to) {
  RETURN_IF_ERROR(tx.Exec("INSERT INTO entries (image_id, okey, rpath, record) SELECT $1, okey, "
                          "rpath, record FROM entries WHERE image_id = $2",
                          {to, from})
                      .status());
  return tx
      .Exec(
          "INSERT INTO blocks (image_id, okey, offset, length, md5, ref) SELECT $1, okey, "
          "offset, length, md5, ref FROM blocks WHERE image_id = $2",
          {to, from})
      .status();
}

// The latest final image of a volume made by a backup of the same asset as `backup_uuid`, if
// any. Two assets may report the same volume: one never builds on the other's image.
base::Result<std::optional<int64_t>> LatestFinalImage(sinkkit::SQLQueryExecuter& q,
                                                      std::string_view backup_uuid,
                                                      std::string_view guid) {
  int64_t id = 0;
  // The order is that of finalising, not of start times. Working images have final = 0 and never
  // match, so a backup's own unfinished image cannot be picked.
  auto st = q.QueryRow(
                 "SELECT i.image_id FROM images i JOIN backups b ON b.backup_uuid = "
                 "i.backup_uuid WHERE i.guid = $2 AND i.final = 1 AND b.asset_uuid = (SELECT "
                 "asset_uuid FROM backups WHERE backup_uuid = $1) ORDER BY i.final_seq DESC "
                 "LIMIT 1",
                 {backup_uuid, guid})
                .Scan(&id);
  // No earlier image is an ordinary answer, as for the first backup of a volume, so it becomes an
  // empty optional rather than an error.
  if (base::Is(st, sinkkit::kErrNoRows)) return std::optional<int64_t>();
  RETURN_IF_ERROR(st);
  return std::optional<int64_t>(id);
}

// Reads the current row, whose columns must come in the order of kBackupColumns. The start is
// stored as nanoseconds since the epoch and is passed as the nanosecond part beside zero seconds.
base::Result<StoredBackup> ScanBackup(const sinkkit::Rows& rows) {
  StoredBackup b;
  int64_t start = 0;
  RETURN_IF_ERROR(rows.Scan(&b.backup_uuid, &b.asset_uuid, &b.key, &start, &b.finalized));
  b.start = base::Time::Unix(0, start);
  return b;
}

// ScanBackup reads these columns by position, so a change here needs the same change there.
constexpr char kBackupColumns[] = "backup_uuid, asset_uuid, key, start_ns, finalized";

}  // namespace

// Joins a folder and a name into the one spelling under which an entry is stored: "./a/" and "b"
// give "a/b", and "." with "." gives "." for the root. A path must have a single spelling, since
// OrderKey would otherwise give the same entry two keys. Anything that could climb out of the
// volume, or that has empty or dot components, is rejected.
base::Result<std::string> RelativeEntryPath(std::string_view dir, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "..") {
    return Invalid("invalid entry name \"" + std::string(name) + "\"");
  }
  std::string_view d = dir;
  // Just one leading "./" is dropped. What remains is still checked, so ".//a" becomes "/a" and is
  // refused as absolute.
  if (d.starts_with("./")) d.remove_prefix(2);
  if (d == ".") d = "";
  while (d.ends_with('/')) d.remove_suffix(1);
  // The name "." stands for the volume's root and is accepted only when the folder part is empty
  // after trimming.
  if (name == ".") {
    if (!d.empty()) return Invalid("invalid entry name \".\" in \"" + std::string(dir) + "\"");
    return std::string(".");
  }
  if (d.starts_with('/')) return Invalid("absolute entry path \"" + std::string(dir) + "\"");
  size_t start = 0;
  // Checks each component between slashes. "a//b" fails on the empty middle component and "a/../b"
  // on the dots; an empty folder skips the loop.
  while (start < d.size()) {
    size_t end = d.find('/', start);
    if (end == std::string_view::npos) end = d.size();
    std::string_view comp = d.substr(start, end - start);
    if (comp.empty() || comp == "." || comp == "..") {
      return Invalid("invalid entry path \"" + std::string(dir) + "\"");
    }
    start = end + 1;
  }
  return d.empty() ? std::string(name) : fmt::format("{}/{}", d, name);
}

// Encodes a path so that plain byte order walks the tree with the contents of a folder before the
// folder itself. Each component is written as \x01 and its escaped name, and \x02 ends the key:
// "a/b" gives \x01 a \x01 b \x02, which sorts before \x01 a \x02 for "a". The root is \x02 alone
// and sorts last. SubtreeRange depends on this layout, and stored rows hold these keys, so a
// change would stop old rows from being found.
std::string OrderKey(std::string_view relative_path) {
  std::string key;
  if (relative_path != "." && !relative_path.empty()) {
    size_t start = 0;
    // The last component ends at size(), which moves start to size() + 1 and stops the loop.
    while (start <= relative_path.size()) {
      size_t end = relative_path.find('/', start);
      if (end == std::string_view::npos) end = relative_path.size();
      key.push_back('\x01');
      for (unsigned char c : relative_path.substr(start, end - start)) {
        // Bytes 1 to 3 are escaped so that a name never holds a separator byte.
        if (c <= 3) key.push_back('\x03');
        key.push_back(static_cast<char>(c));
      }
      start = end + 1;
    }
  }
  // The terminator keeps siblings with a common prefix apart: "ab" has b where "a" has \x02, so it
  // sorts after "a" and outside its subtree range.
  key.push_back('\x02');
  return key;
}

// The stream goes back to decimal right after the mode, otherwise the owner and times that follow
// would print in octal. The ACL and attribute values are shown in hex because they may hold
// unprintable bytes.
std::ostream& operator<<(std::ostream& os, const ManifestEntry& e) {
  os << "{" << e.path << " type=" << e.type << " size=" << e.size << " md5=" << e.md5
     << (e.complete ? "" : " incomplete") << " mode=" << std::oct << e.mode << std::dec
     << " owner=" << e.uid << ":" << e.gid << " times=" << e.ctime << "/" << e.mtime << "/"
     << e.atime << " link=" << e.link << " acl=" << Hex(e.acl) << " xattrs={";
  for (const auto& [k, v] : e.xattrs) os << k << "=" << Hex(v) << ",";
  return os << "}}";
}

// Keeps the order of the given manifest. Attribute values, the ACL and the link target go out as
// hex because they may hold any bytes, and nlohmann's dump() throws by default on a string that is
// not valid UTF-8.
nlohmann::json ManifestToJson(const std::vector<ManifestEntry>& manifest) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : manifest) {
    nlohmann::json x = nlohmann::json::object();
    for (const auto& [k, v] : e.xattrs) x[k] = Hex(v);
    out.push_back({{"path", e.path},
                   {"type", datatransport::FileType_Name(e.type)},
                   {"size", e.size},
                   {"md5", e.md5},
                   {"complete", e.complete},
                   {"mode", e.mode},
                   {"uid", e.uid},
                   {"gid", e.gid},
                   {"ctime_ns", e.ctime},
                   {"mtime_ns", e.mtime},
                   {"atime_ns", e.atime},
                   {"xattrs", x},
                   {"acl", Hex(e.acl)},
                   {"link", Hex(e.link)}});
  }
  return out;
}

// Gives 32 hex digits, the form ExportManifest puts into md5, so the two can be compared directly.
// If hashing fails the result is empty.
std::string Md5HexOf(std::string_view data) { return Hex(Digest(sinkkit::Md5Algorithm(), data)); }

// The pool gets one thread fewer than kBlockWriters because the thread that calls Run works on the
// blocks too.
ImageStore::ImageStore(std::string dir, bool keep_data, std::unique_ptr<sinkkit::SQLDatabase> db)
    : dir_(std::move(dir)),
      keep_data_(keep_data),
      db_(std::move(db)),
      writers_(std::make_unique<BlockWriters>(kBlockWriters - 1)) {}

// A destructor cannot report a failed close, so the status is dropped on purpose. The pool's
// threads are joined afterwards, when writers_ is destroyed.
ImageStore::~ImageStore() {
  if (db_) db_->Close().IgnoreError();
}

// Can be called again on an existing directory: create_directories does not fail on folders that
// are already there. The data directory is made even without keep_data, since the catalogue lives
// in it.
base::Result<std::unique_ptr<ImageStore>> ImageStore::Open(const std::string& data_dir,
                                                           bool keep_data) {
  std::error_code ec;
  fs::create_directories(fs::path(data_dir) / "blocks", ec);
  if (ec) return base::Status::Error("failed to create " + data_dir + ": " + ec.message());
  // The block folders exist from the start, so storing a block never creates one.
  static const char* digits = "0123456789abcdef";
  for (int i = 0; keep_data && i < 256; ++i) {
    // Gives "00" to "ff"; i = 171 gives "ab". The digits must be lower case like those of Hex,
    // because WriteBlock picks the folder from the first two characters of the ref.
    const char name[3] = {digits[i >> 4], digits[i & 15], 0};
    fs::create_directories(fs::path(data_dir) / "blocks" / name, ec);
    if (ec) return base::Status::Error("failed to create " + data_dir + ": " + ec.message());
  }
  // A commit is safe from a crash of this process once SQLite wrote it to the log; the store is
  // not meant to outlive a crash of the machine, so commits do not wait for the disk.
  ASSIGN_OR_RETURN(auto db, sinkkit::CreateSQLiteDatabase(
                                (fs::path(data_dir) / "catalogue.sqlite").string(), Migrations(),
                                {[](sinkkit::DatabaseConfig& c) { c.Sync = "NORMAL"; }}));
  return std::unique_ptr<ImageStore>(new ImageStore(data_dir, keep_data, std::move(db)));
}

// An unknown backup gives an empty optional, not an error. The uuid is the primary key, so there
// is at most one row to read.
base::Result<std::optional<StoredBackup>> ImageStore::FindBackup(std::string_view backup_uuid) {
  ASSIGN_OR_RETURN(auto rows, db_->Query(fmt::format("SELECT {} FROM backups WHERE backup_uuid = "
                                                     "$1",
                                                     kBackupColumns),
                                         {backup_uuid}));
  std::optional<StoredBackup> found;
  if (rows.Next()) {
    ASSIGN_OR_RETURN(auto b, ScanBackup(rows));
    found = std::move(b);
  }
  RETURN_IF_ERROR(rows.Close());
  return found;
}

// Adding a uuid that already exists changes nothing: the first row stays with its key, start and
// finalised state, so a repeated call does no harm. A new row starts with finalized at its default
// of 0.
base::Status ImageStore::AddBackup(const StoredBackup& b) {
  return db_
      ->Exec(
          "INSERT OR IGNORE INTO backups (backup_uuid, asset_uuid, key, start_ns) VALUES ($1, "
          "$2, $3, $4)",
          {b.backup_uuid, b.asset_uuid, b.key, b.start.UnixNano()})
      .status();
}

// Gives the start of the asset's backup that was finalised last, leaving out `except`. Finalising
// order decides: if one backup started at 100 with final_seq 2 and another at 200 with final_seq
// 1, the answer is 100.
base::Result<std::optional<base::Time>> ImageStore::PreviousStart(std::string_view asset_uuid,
                                                                  std::string_view except) {
  int64_t start = 0;
  auto st = db_->QueryRow(
                   "SELECT start_ns FROM backups WHERE asset_uuid = $1 AND finalized = 1 "
                   "AND backup_uuid != $2 ORDER BY final_seq DESC LIMIT 1",
                   {asset_uuid, except})
                .Scan(&start);
  if (base::Is(st, sinkkit::kErrNoRows)) return std::optional<base::Time>();
  RETURN_IF_ERROR(st);
  return std::optional<base::Time>(base::Time::Unix(0, start));
}

// Looks first at the stamp of this backup's own volume, even while the backup is still open, so an
// interrupted backup goes on from its own progress. Otherwise the asset's latest finalised backup
// with a stamp for the volume decides.
base::Result<std::optional<std::string>> ImageStore::AcceptedStamp(std::string_view asset_uuid,
                                                                   std::string_view backup_uuid,
                                                                   std::string_view guid) {
  std::optional<std::string> stamp;
  auto st = db_->QueryRow("SELECT pending_stamp FROM volumes WHERE backup_uuid = $1 AND guid = $2",
                          {backup_uuid, guid})
                .Scan(&stamp);
  if (!st.ok() && !base::Is(st, sinkkit::kErrNoRows)) return st;
  // A missing volume row and a NULL stamp both leave the optional empty and fall through to the
  // earlier backups.
  if (stamp) return stamp;
  std::string accepted;
  // Finalised backups whose volume never got a stamp are skipped, not taken as the answer. The
  // filter on NULL also lets the result be read into a plain string.
  st = db_->QueryRow(
              "SELECT v.pending_stamp FROM volumes v JOIN backups b ON b.backup_uuid = "
              "v.backup_uuid WHERE b.asset_uuid = $1 AND b.finalized = 1 AND v.guid = $2 AND "
              "v.pending_stamp IS NOT NULL ORDER BY b.final_seq DESC LIMIT 1",
              {asset_uuid, guid})
           .Scan(&accepted);
  if (base::Is(st, sinkkit::kErrNoRows)) return std::optional<std::string>();
  RETURN_IF_ERROR(st);
  return std::optional<std::string>(accepted);
}

// May be called again for the same volume: the new decision overwrites the old one, but
// pending_stamp is not in the update list and so survives. A FULL decision sets reset_pending,
// which tells the next StampVolume to empty an image that already exists; a later decision of
// another type clears it again.
base::Status ImageStore::DecideVolume(std::string_view backup_uuid, const StoredVolume& v) {
  return db_
      ->Exec(
          "INSERT INTO volumes (backup_uuid, guid, fstype, mountpoint, size, type, "
          "reset_pending) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (backup_uuid, guid) "
          "DO UPDATE SET fstype = $3, mountpoint = $4, size = $5, type = $6, reset_pending = $7",
          {backup_uuid, v.guid, v.fstype, v.mountpoint, AsStored(v.size),
           static_cast<int64_t>(v.type), v.type == datatransport::FULL})
      .status();
}

// Ordered by mountpoint, then guid, so that repeated calls agree. The size comes back from its
// signed bit pattern with a cast, undoing AsStored.
base::Result<std::vector<StoredVolume>> ImageStore::Volumes(std::string_view backup_uuid) {
  ASSIGN_OR_RETURN(auto rows,
                   db_->Query("SELECT guid, fstype, mountpoint, size, type, pending_stamp FROM "
                              "volumes WHERE backup_uuid = $1 ORDER BY mountpoint, guid",
                              {backup_uuid}));
  std::vector<StoredVolume> out;
  while (rows.Next()) {
    StoredVolume v;
    int64_t size = 0, type = 0;
    RETURN_IF_ERROR(rows.Scan(&v.guid, &v.fstype, &v.mountpoint, &size, &type, &v.pending_stamp));
    v.size = static_cast<uint64_t>(size);
    v.type = static_cast<datatransport::BackupType>(type);
    out.push_back(std::move(v));
  }
  RETURN_IF_ERROR(rows.Close());
  return out;
}

// Reads all volumes of the backup and picks one. Moving out of the list is fine because the
// function returns at once.
base::Result<std::optional<StoredVolume>> ImageStore::FindVolume(std::string_view backup_uuid,
                                                                 std::string_view guid) {
  ASSIGN_OR_RETURN(auto all, Volumes(backup_uuid));
  for (auto& v : all) {
    if (v.guid == guid) return std::optional<StoredVolume>(std::move(v));
  }
  return std::optional<StoredVolume>();
}

// Records the stamp and makes sure there is a working image for ApplyRequest. After a FULL
// decision the first stamp creates an empty image and clears reset_pending, so a second stamp
// keeps what has arrived since. Another FULL decision sets the flag again, and the next stamp
// empties the image. A volume that was never decided has no row and gives the no-rows error.
base::Status ImageStore::StampVolume(std::string_view backup_uuid, std::string_view guid,
                                     std::string_view stamp) {
  return db_->WithTransaction([&](sinkkit::SQLQueryExecuter& tx) -> base::Status {
    int64_t type = 0;
    bool reset = false;
    // The flag must be read before the update below clears it, or `reset` would always be false.
    RETURN_IF_ERROR(tx.QueryRow("SELECT type, reset_pending FROM volumes WHERE backup_uuid = $1 "
                                "AND guid = $2",
                                {backup_uuid, guid})
                        .Scan(&type, &reset));
    RETURN_IF_ERROR(tx.Exec("UPDATE volumes SET pending_stamp = $3, reset_pending = 0 WHERE "
                            "backup_uuid = $1 AND guid = $2",
                            {backup_uuid, guid, stamp})
                        .status());
    if (!keep_data_) return base::OkStatus();
    int64_t image = 0;
    auto st = tx.QueryRow("SELECT image_id FROM images WHERE backup_uuid = $1 AND guid = $2",
                          {backup_uuid, guid})
                  .Scan(&image);
    if (base::Is(st, sinkkit::kErrNoRows)) {
      ASSIGN_OR_RETURN(auto previous, LatestFinalImage(tx, backup_uuid, guid));
      ASSIGN_OR_RETURN(auto made, tx.Exec("INSERT INTO images (backup_uuid, guid) VALUES ($1, $2)",
                                          {backup_uuid, guid}));
      // An incremental backup sends changes only, so its image starts as a copy of the last final
      // one. A full backup, or one without a predecessor, starts empty.
      if (type != datatransport::FULL && previous) {
        RETURN_IF_ERROR(CopyImage(tx, *previous, made.last_insert_id));
      }
      return base::OkStatus();
    }
    RETURN_IF_ERROR(st);
    // The image row and its id stay and only the contents go.
    if (reset) {
      RETURN_IF_ERROR(tx.Exec("DELETE FROM entries WHERE image_id = $1", {image}).status());
      RETURN_IF_ERROR(tx.Exec("DELETE FROM blocks WHERE image_id = $1", {image}).status());
    }
    return base::OkStatus();
  });
}

// Stores the data under its SHA-256 in hex and returns that name as the ref: one starting with
// "ab" becomes blocks/ab/ab.... The same data always maps to the same file, so equal blocks of
// different files, volumes or backups share one.
base::Result<std::string> ImageStore::WriteBlock(std::string_view data) {
  const std::string ref = Hex(Digest(EVP_sha256(), data));
  if (ref.empty()) return base::Status::Error("failed to hash a block");
  const std::string path = (fs::path(dir_) / "blocks" / ref.substr(0, 2) / ref).string();
  struct stat st;
  // A file under its final name was complete when renamed, so its existence is enough to skip the
  // write. Two threads may both miss it and write the same block; each has its own temporary file,
  // and the later rename puts identical content in place.
  if (::stat(path.c_str(), &st) == 0) return ref;
  // Written under a name of its own and renamed into place, so a block file is never seen
  // half-written, not even after this process died while writing it. Not synced: see Open.
  // No living writer shares the name; one left behind by a dead process is overwritten.
  const std::string tmp = fmt::format("{}.{}-{}.tmp", path, ::getpid(), tmp_seq_.fetch_add(1));
  base::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::ErrnoStatus("open", tmp, errno);
  base::Status written = base::WriteAll(fd.get(), data, tmp);
  // close() can report a write error that write() did not, so it is checked before the file gets
  // its final name.
  if (written.ok() && fd.Close() != 0) written = base::ErrnoStatus("close", tmp, errno);
  if (written.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    written = base::ErrnoStatus("rename", path, errno);
  }
  // Reached with the temporary name still present after a failed write, close or rename, so it is
  // removed here. If that fails too, the first error is still the one returned.
  if (!written.ok()) {
    (void)::unlink(tmp.c_str());
    return written;
  }
  return ref;
}

// Threads that hash and write the blocks of a request side by side. Each Run hands out the
// indices of one request's blocks; the caller works on them too.
class ImageStore::BlockWriters {
 public:
  explicit BlockWriters(size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this](std::stop_token stop) { Loop(stop); });
    }
  }
  ~BlockWriters() {
    {
      base::MutexLock lock(&mu_);
      stopping_ = true;
    }
    cv_.SignalAll();
    // The stop request made by jthread's destructor does not wake a thread waiting on cv_, so
    // stopping_ must be set and signalled before this join, or it would hang.
    threads_.clear();  // joins
  }

  // Runs work(i) for every i below n, on the caller and the pool's threads; returns when all
  // are done. One Run at a time.
  void Run(size_t n, const std::function<void(size_t)>& work) {
    // Held for the whole run, because the fields below describe a single run. A work item that
    // called Run from a pool thread would wait here for the very run that is waiting for it. Work
    // must not throw either: an exception leaving a pool thread ends the process.
    base::MutexLock run(&run_mu_);
    {
      base::MutexLock lock(&mu_);
      // Only the address is kept. This is sound because Run does not return before each index is
      // done, so the caller's function outlives its use.
      work_ = &work;
      count_ = n;
      next_ = 0;
      done_ = 0;
    }
    cv_.SignalAll();
    while (std::optional<size_t> i = Take()) {
      work(*i);
      Finish();
    }
    base::MutexLock lock(&mu_);
    // The caller may run out of indices while pool threads still work on theirs, so it waits for
    // the finished count, not for the handed-out one. With n = 0 both counts are 0 and it passes
    // at once.
    done_cv_.Wait([&]() ORVEL_REQUIRES(mu_) { return done_ == count_; });
    // Leaves no pointer to a function that may be gone once Run returns.
    work_ = nullptr;
  }

 private:
  // Hands out the next index under the lock, so no index goes to two threads. Empty means none is
  // left, though some may still be in progress.
  std::optional<size_t> Take() {
    base::MutexLock lock(&mu_);
    if (work_ == nullptr || next_ >= count_) return std::nullopt;
    return next_++;
  }
  // Called once for each index after its work is over. Only the last one wakes Run.
  void Finish() {
    base::MutexLock lock(&mu_);
    if (++done_ == count_) done_cv_.SignalAll();
  }
  // Body of a pool thread: wait, claim one index, work, report. The token is unused because
  // stopping_ ends the loop.
  void Loop(const std::stop_token&) {
    for (;;) {
      const std::function<void(size_t)>* work = nullptr;
      size_t i = 0;
      {
        base::MutexLock lock(&mu_);
        // The test and the claim of next_ happen under one hold of mu_, so an index seen as free
        // cannot be taken by another thread in between. The work itself runs after the lock is
        // released, otherwise the blocks would be processed one at a time.
        cv_.Wait([&]() ORVEL_REQUIRES(mu_) {
          return stopping_ || (work_ != nullptr && next_ < count_);
        });
        if (stopping_) return;
        work = work_;
        i = next_++;
      }
      (*work)(i);
      Finish();
    }
  }

  // Taken before mu_ and held across a whole Run, while mu_ is held just for short steps on the
  // counters.
  base::Mutex run_mu_;
  base::Mutex mu_;
  base::CondVar cv_{&mu_};
  base::CondVar done_cv_{&mu_};
  // Null between runs, which keeps the pool threads asleep.
  const std::function<void(size_t)>* work_ ORVEL_GUARDED_BY(mu_) = nullptr;
  size_t count_ ORVEL_GUARDED_BY(mu_) = 0;
  // The next index to hand out. It reaches count_ before done_ does, as indices are finished only
  // after they were claimed.
  size_t next_ ORVEL_GUARDED_BY(mu_) = 0;
  size_t done_ ORVEL_GUARDED_BY(mu_) = 0;
  bool stopping_ ORVEL_GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;
};

namespace {

// Runs fn(0..n-1) side by side on `pool` (one alone on the caller's thread) and gathers what each
// gave, in order; the first error in that order is the answer.
template <typename Pool>
base::Result<std::vector<std::string>> RunEach(
    Pool& pool, size_t n, const std::function<base::Result<std::string>(size_t)>& fn) {
  // One slot per index in both vectors. Each call writes its own slots only, so the threads need
  // no lock, and Run's wait under its mutex makes the results visible here.
  std::vector<std::string> out(n);
  std::vector<base::Status> errors(n);
  const std::function<void(size_t)> work = [&](size_t i) {
    auto got = fn(i);
    if (got.ok()) {
      out[i] = std::move(*got);
    } else {
      errors[i] = got.status();
    }
  };
  // A single item skips the pool, so it neither wakes threads nor waits for another request's run.
  // Zero items give an empty list.
  if (n == 1) {
    work(0);
  } else if (n > 1) {
    pool.Run(n, work);
  }
  // All items have run by now, even if an early one failed. The lowest failing index decides the
  // error, whichever thread finished first.
  for (auto& e : errors) RETURN_IF_ERROR(e);
  return out;
}

}  // namespace

// refs[i] belongs to the i-th data item of the request, with file items not counted; ApplyRequest
// relies on that order. The blocks are pointers into the request rather than copies, so it must
// stay unchanged until this returns.
base::Status ImageStore::WriteBlocks(const datatransport::SendFilesRequest& request,
                                     std::vector<std::string>& refs) {
  std::vector<const std::string*> blocks;
  for (const auto& item : request.content()) {
    if (item.has_data()) blocks.push_back(&item.data().data());
  }
  ASSIGN_OR_RETURN(
      refs, RunEach(*writers_, blocks.size(), [&](size_t i) { return WriteBlock(*blocks[i]); }));
  return base::OkStatus();
}

// Reads a block back and insists on the length its row records. For a length of 4096 the buffer
// holds 4097 bytes: reading 4096 is right, fewer means a short file and 4097 a longer one.
base::Result<std::string> ImageStore::ReadBlock(const StoredBlock& block) {
  const std::string path =
      (fs::path(dir_) / "blocks" / block.ref.substr(0, 2) / block.ref).string();
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return base::Status::Error("failed to open block " + path);
  // One byte more than expected, to tell a longer file from an exact one.
  std::string data(block.length + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    // A read cut short by a signal before it got any data is simply repeated. A partial read is no
    // error either: the loop goes on from `got`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoStatus("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != block.length) {
    return base::Status::Error("block " + path + " has the wrong length");
  }
  data.resize(got);
  return data;
}

// Results come in the order of `blocks`, and all of them are held in memory at once. One
// unreadable block fails the whole call. It shares the pool with WriteBlocks, so reads and writes
// of several blocks take turns.
base::Result<std::vector<std::string>> ImageStore::ReadBlocks(
    const std::vector<const StoredBlock*>& blocks) {
  return RunEach(*writers_, blocks.size(), [&](size_t i) { return ReadBlock(*blocks[i]); });
}

// Applies the items in order to the working image. The row changes share one transaction, so a
// request that fails midway leaves none of them. Its block files may remain without a reference,
// and WriteBlock finds them if the same data is sent again. Applying the same request twice gives
// the same rows, since inserts replace.
base::Status ImageStore::ApplyRequest(const datatransport::SendFilesRequest& request) {
  if (!keep_data_) return base::OkStatus();
  // Block data goes to its files first, so the transaction below only records references.
  std::vector<std::string> refs;
  RETURN_IF_ERROR(WriteBlocks(request, refs));
  return db_->WithTransaction([&](sinkkit::SQLQueryExecuter& tx) -> base::Status {
    int64_t image = 0;
    bool final = false;
    RETURN_IF_ERROR(tx.QueryRow("SELECT image_id, final FROM images WHERE backup_uuid = $1 AND "
                                "guid = $2",
                                {request.backup_uuid(), request.volume_uuid()})
                        .Scan(&image, &final));
    // A final image may be the base of later ones and is what readers see, so late requests are
    // refused.
    if (final) return base::Status::FromKind(kErrImageFinal);
    // Carries over from a file item to the data items after it, which have no path of their own.
    // The order of items in a request therefore matters.
    std::string key;
    size_t next_ref = 0;
    for (const auto& item : request.content()) {
      if (item.has_file()) {
        File file = item.file();
        file.set_syn(0);
        ASSIGN_OR_RETURN(auto rel, RelativeEntryPath(file.path(), file.name()));
        key = OrderKey(rel);
        // Deleting a folder takes its whole subtree along, so the sender need not list the
        // contents.
        if (file.isdeleted()) {
          RETURN_IF_ERROR(DeleteEntry(tx, image, key));
          RETURN_IF_ERROR(DeleteSubtree(tx, image, key));
          continue;
        }
        // A file or link cannot have entries below it, so whatever an earlier folder of that name
        // held is removed. For a folder the subtree must stay, as it may be sent again just
        // because its attributes changed.
        if (file.type() != datatransport::DIRECTORY) {
          RETURN_IF_ERROR(DeleteSubtree(tx, image, key));
        }
        std::string record;
        file.SerializeToString(&record);
        RETURN_IF_ERROR(tx.Exec("INSERT OR REPLACE INTO entries (image_id, okey, rpath, record) "
                                "VALUES ($1, $2, $3, $4)",
                                {image, Blob(key), rel, Blob(record)})
                            .status());
        // Drops the blocks that start at or past the new end of a file that shrank. With blocks at
        // 0, 4096 and 8192 and a new size of 8192, the last one goes; a size of 0 removes all
        // three. Blocks before the end stay, since a changed file may be sent with its changed
        // blocks only.
        if (file.type() == datatransport::REGULAR) {
          RETURN_IF_ERROR(tx.Exec("DELETE FROM blocks WHERE image_id = $1 AND okey = $2 AND "
                                  "offset >= $3",
                                  {image, Blob(key), AsStored(file.size())})
                              .status());
        } else {
          // Covers a path that used to be a regular file: its old blocks must not remain under the
          // key of a folder or link.
          RETURN_IF_ERROR(
              tx.Exec("DELETE FROM blocks WHERE image_id = $1 AND okey = $2", {image, Blob(key)})
                  .status());
        }
      } else if (item.has_data()) {
        const auto& block = item.data();
        // A block sent again for the same offset replaces the row there. Only the row changes; the
        // file of the old block stays.
        RETURN_IF_ERROR(
            tx.Exec("INSERT OR REPLACE INTO blocks (image_id, okey, offset, length, md5, ref) "
                    "VALUES ($1, $2, $3, $4, $5, $6)",
                    {image, Blob(key), AsStored(block.offset()),
                     static_cast<int64_t>(block.data().size()), Blob(""), refs[next_ref]})
                .status());
        // Moves only on data items, in step with the list WriteBlocks built from the same request.
        ++next_ref;
      }
    }
    return base::OkStatus();
  });
}

// Freezes the backup and its images in one transaction, so readers never see a final backup with
// images still open. An unknown backup gives the no-rows error.
base::Status ImageStore::Finalize(std::string_view backup_uuid) {
  return db_->WithTransaction([&](sinkkit::SQLQueryExecuter& tx) -> base::Status {
    bool finalized = false;
    RETURN_IF_ERROR(
        tx.QueryRow("SELECT finalized FROM backups WHERE backup_uuid = $1", {backup_uuid})
            .Scan(&finalized));
    // A repeated call changes nothing. In particular the backup keeps its sequence number, which
    // would otherwise move it ahead of later ones.
    if (finalized) return base::OkStatus();
    int64_t seq = 0;
    // One more than the highest number so far: 1 in an empty store, 4 after 3. Backups and their
    // images get the same number, and "latest" elsewhere means the highest.
    RETURN_IF_ERROR(tx.QueryRow("SELECT COALESCE(MAX(final_seq), 0) + 1 FROM backups").Scan(&seq));
    // Volumes of the backup that got no working image keep their previous image.
    if (keep_data_) {
      ASSIGN_OR_RETURN(auto rows, tx.Query("SELECT v.guid FROM volumes v WHERE v.backup_uuid = "
                                           "$1 AND NOT EXISTS (SELECT 1 FROM images i WHERE "
                                           "i.backup_uuid = v.backup_uuid AND i.guid = v.guid)",
                                           {backup_uuid}));
      // The guids are collected and the query closed before the loop inserts into images, the
      // table the query itself reads.
      std::vector<std::string> unchanged;
      while (rows.Next()) {
        std::string guid;
        RETURN_IF_ERROR(rows.Scan(&guid));
        unchanged.push_back(std::move(guid));
      }
      RETURN_IF_ERROR(rows.Close());
      for (const auto& guid : unchanged) {
        ASSIGN_OR_RETURN(auto previous, LatestFinalImage(tx, backup_uuid, guid));
        // A volume with no earlier final image gets none here either, so FinalImage will find
        // nothing for it.
        if (!previous) continue;
        ASSIGN_OR_RETURN(auto made, tx.Exec("INSERT INTO images (backup_uuid, guid) VALUES ($1, "
                                            "$2)",
                                            {backup_uuid, guid}));
        RETURN_IF_ERROR(CopyImage(tx, *previous, made.last_insert_id));
      }
    }
    // Must come after the copies above, so that the carried-over images become final as well.
    RETURN_IF_ERROR(tx.Exec("UPDATE images SET final = 1, final_seq = $2 WHERE backup_uuid = $1",
                            {backup_uuid, seq})
                        .status());
    return tx
        .Exec("UPDATE backups SET finalized = 1, final_seq = $2 WHERE backup_uuid = $1",
              {backup_uuid, seq})
        .status();
  });
}

// With `discard` the volume's earlier errors are replaced, otherwise the new ones are added after
// them. Both steps share a transaction, so a failure does not lose the old errors. Discarding with
// an empty list just clears them.
base::Status ImageStore::AddErrors(std::string_view backup_uuid, std::string_view guid,
                                   const std::vector<datatransport::Error>& errors, bool discard) {
  return db_->WithTransaction([&](sinkkit::SQLQueryExecuter& tx) -> base::Status {
    if (discard) {
      RETURN_IF_ERROR(
          tx.Exec("DELETE FROM errors WHERE backup_uuid = $1 AND guid = $2", {backup_uuid, guid})
              .status());
    }
    for (const auto& e : errors) {
      RETURN_IF_ERROR(tx.Exec("INSERT INTO errors (backup_uuid, guid, text, warning) VALUES ($1, "
                              "$2, $3, $4)",
                              {backup_uuid, guid, e.text(), e.warning()})
                          .status());
    }
    return base::OkStatus();
  });
}

// Ordered by seq, which grows with each insert, so errors come back in the order they were added.
base::Result<std::vector<datatransport::Error>> ImageStore::Errors(std::string_view backup_uuid,
                                                                   std::string_view guid) {
  ASSIGN_OR_RETURN(auto rows, db_->Query("SELECT text, warning FROM errors WHERE backup_uuid = $1 "
                                         "AND guid = $2 ORDER BY seq",
                                         {backup_uuid, guid}));
  std::vector<datatransport::Error> out;
  while (rows.Next()) {
    std::string text;
    bool warning = false;
    RETURN_IF_ERROR(rows.Scan(&text, &warning));
    auto& e = out.emplace_back();
    e.set_text(text);
    e.set_warning(warning);
  }
  RETURN_IF_ERROR(rows.Close());
  return out;
}

// Gives nothing until Finalize has run, because working images are filtered out. The mountpoint
// comes from the volumes row, and an image without such a row would be left out by the join.
base::Result<std::vector<StoredImage>> ImageStore::FinalImages(std::string_view backup_uuid) {
  ASSIGN_OR_RETURN(auto rows,
                   db_->Query("SELECT i.image_id, i.guid, v.mountpoint FROM images i JOIN volumes "
                              "v ON v.backup_uuid = i.backup_uuid AND v.guid = i.guid WHERE "
                              "i.backup_uuid = $1 AND i.final = 1 ORDER BY v.mountpoint, i.guid",
                              {backup_uuid}));
  std::vector<StoredImage> out;
  while (rows.Next()) {
    StoredImage img;
    img.backup_uuid = std::string(backup_uuid);
    RETURN_IF_ERROR(rows.Scan(&img.id, &img.guid, &img.mountpoint));
    out.push_back(std::move(img));
  }
  RETURN_IF_ERROR(rows.Close());
  return out;
}

// Empty when the volume has no image or the backup is not finalised yet; the caller cannot tell
// the two apart.
base::Result<std::optional<StoredImage>> ImageStore::FinalImage(std::string_view backup_uuid,
                                                                std::string_view guid) {
  ASSIGN_OR_RETURN(auto all, FinalImages(backup_uuid));
  for (auto& img : all) {
    if (img.guid == guid) return std::optional<StoredImage>(std::move(img));
  }
  return std::optional<StoredImage>();
}

// Both ends are inclusive, and a missing one becomes the smallest or largest 64-bit value, so the
// query needs no second form. Unlike PreviousStart, this orders by start time.
base::Result<std::vector<StoredBackup>> ImageStore::BackupsInRange(std::string_view asset_uuid,
                                                                   std::optional<base::Time> first,
                                                                   std::optional<base::Time> last) {
  ASSIGN_OR_RETURN(auto rows, db_->Query(fmt::format("SELECT {} FROM backups WHERE asset_uuid = "
                                                     "$1 AND finalized = 1 AND start_ns >= $2 AND "
                                                     "start_ns <= $3 ORDER BY start_ns",
                                                     kBackupColumns),
                                         {asset_uuid, first ? first->UnixNano() : INT64_MIN,
                                          last ? last->UnixNano() : INT64_MAX}));
  std::vector<StoredBackup> out;
  while (rows.Next()) {
    ASSIGN_OR_RETURN(auto b, ScanBackup(rows));
    out.push_back(std::move(b));
  }
  RETURN_IF_ERROR(rows.Close());
  return out;
}

// Returns one page in key order. Pass an empty `after` for the first page, since every real key
// sorts behind it, and then the key of the last entry received. Going on from a key instead of a
// row count keeps later pages as cheap as the first. An empty page means the end.
base::Result<std::vector<StoredEntry>> ImageStore::Entries(int64_t image_id, std::string_view after,
                                                           int limit) {
  ASSIGN_OR_RETURN(auto rows, db_->Query("SELECT okey, rpath, record FROM entries WHERE image_id "
                                         "= $1 AND okey > $2 ORDER BY okey LIMIT $3",
                                         {image_id, Blob(after), limit}));
  std::vector<StoredEntry> out;
  while (rows.Next()) {
    StoredEntry e;
    Blob key, record;
    RETURN_IF_ERROR(rows.Scan(&key, &e.relative_path, &record));
    e.key = std::move(key.bytes);
    if (!e.file.ParseFromString(record.bytes)) {
      return base::Status::Error("stored entry " + e.relative_path + " does not decode");
    }
    out.push_back(std::move(e));
  }
  RETURN_IF_ERROR(rows.Close());
  return out;
}

// Takes the key of a StoredEntry, not its path. The result is sorted by offset, which
// ExportManifest needs to find gaps in one pass; an empty file or a folder gives an empty list.
base::Result<std::vector<StoredBlock>> ImageStore::Blocks(int64_t image_id, std::string_view key) {
  ASSIGN_OR_RETURN(auto rows, db_->Query("SELECT offset, length, md5, ref FROM blocks WHERE "
                                         "image_id = $1 AND okey = $2 ORDER BY offset",
                                         {image_id, Blob(key)}));
  std::vector<StoredBlock> out;
  while (rows.Next()) {
    StoredBlock b;
    int64_t offset = 0, length = 0;
    Blob md5;
    RETURN_IF_ERROR(rows.Scan(&offset, &length, &md5, &b.ref));
    b.offset = static_cast<uint64_t>(offset);
    b.length = static_cast<uint64_t>(length);
    b.md5 = std::move(md5.bytes);
    out.push_back(std::move(b));
  }
  RETURN_IF_ERROR(rows.Close());
  return out;
}

// Describes each entry of a final image, reading back the stored data of regular files to hash it.
// Blocks are read one at a time, so memory use does not grow with file size, though the manifest
// itself is held whole.
base::Result<std::vector<ManifestEntry>> ImageStore::ExportManifest(std::string_view backup_uuid,
                                                                    std::string_view guid) {
  ASSIGN_OR_RETURN(auto image, FinalImage(backup_uuid, guid));
  if (!image) {
    return base::Status::FromKind(
        base::kNotFound, fmt::format("no final image of volume {} in backup {}", std::string(guid),
                                     std::string(backup_uuid)));
  }
  std::vector<ManifestEntry> out;
  std::string after;
  for (;;) {
    ASSIGN_OR_RETURN(auto page, Entries(image->id, after, 256));
    if (page.empty()) break;
    // With 600 entries the pages hold 256, 256 and 88, and a fourth, empty one ends the loop.
    after = page.back().key;
    for (const auto& e : page) {
      const File& f = e.file;
      ManifestEntry m;
      m.path = e.relative_path;
      m.type = f.type();
      m.size = f.size();
      m.mode = static_cast<uint32_t>(f.mode());
      // The owner is packed into one 64-bit number, user in the upper half and group in the lower:
      // 0x000003e800000064 gives uid 1000 and gid 100. The second cast keeps just the low 32 bits.
      m.uid = static_cast<uint32_t>(f.attributes() >> 32);
      m.gid = static_cast<uint32_t>(f.attributes());
      m.ctime = f.ctime();
      m.mtime = f.mtime();
      m.atime = f.atime();
      m.xattrs.insert(f.xattrs().begin(), f.xattrs().end());
      m.acl = f.acl();
      m.link = f.link();
      if (f.type() == datatransport::REGULAR) {
        ASSIGN_OR_RETURN(auto blocks, Blocks(image->id, e.key));
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, sinkkit::Md5Algorithm(), nullptr);
        uint64_t covered = 0;
        // Holds a read error until the digest context has been freed. Returning from inside the
        // loop would leak it.
        base::Status st;
        for (const auto& b : blocks) {
          // Hashes only the unbroken run of blocks from offset 0. With 4096-byte blocks at 0 and
          // 8192 in a file of 12288, the hash covers the first 4096 bytes and the entry is marked
          // incomplete.
          if (b.offset != covered) break;
          auto data = ReadBlock(b);
          if (!data.ok()) {
            st = data.status();
            break;
          }
          EVP_DigestUpdate(ctx, data->data(), data->size());
          covered += b.length;
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        EVP_MD_CTX_free(ctx);
        RETURN_IF_ERROR(st);
        m.md5 = Hex(std::string_view(reinterpret_cast<const char*>(md), len));
        // An empty file has no blocks, so 0 equals 0 and it counts as complete with the MD5 of no
        // data. Blocks that reach past the recorded size make it incomplete too.
        m.complete = covered == f.size();
      }
      out.push_back(std::move(m));
    }
  }
  // Entries arrive in key order, where "a/b" precedes "a". Sorting by path puts "a" first and
  // gives an order that does not depend on the key encoding.
  std::sort(out.begin(), out.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  return out;
}

}  // namespace testing_backupservice

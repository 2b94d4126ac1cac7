/*
 * Serves one download stream from an ImageStore. Run checks the client's selection against the
 * token's claims and the stored backup, walks the selected entries once for the totals and once
 * more to send them in batches. ServeBatch handles the exchange for one batch, SendBlocks reads
 * data replies ahead on other threads, and every reply leaves through Send, where the knobs can
 * stall or break the stream. Other knobs mix in made-up entries and malformed blocks. The client's
 * messages have a fixed order: the selection, a file request per batch unless it chose to skip
 * them, and a block request after each block reply.
 */
#include "testing/backupservice/download_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "pkg/datatransport/download.h"
#include "pkg/sinkkit/hash.h"
#include "pkg/sinkkit/log/log.h"

namespace testing_backupservice {
namespace {

namespace dt = datatransport;
namespace log = sinkkit::log;

// The most block data in one DataReply.
constexpr uint64_t kDataReplyCap = 2097152;
// The most hashes in one BlockReply (each answered by its own BlockRequest).
constexpr size_t kBlockReplyCap = 65536;

grpc::Status Refuse(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

// For failures of the store: these are logged and end the call as INTERNAL, while Refuse answers a
// client's bad request without logging.
grpc::Status Internal(const base::Status& s) {
  log::Warn("Test storage download failed", "error", s.message());
  return grpc::Status(grpc::StatusCode::INTERNAL, s.message());
}

// The last character is kept, so "/" and "//" both give "/", "/data//" gives "/data", and an empty
// path stays empty.
std::string TrimSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// True when `path` is `root` or lies below it.
bool AtOrBelow(const std::string& path, const std::string& root) {
  // The root needs its own case: the test below would look for a second slash right after it.
  if (root == "/") return path.starts_with('/');
  // The character after the root must be a slash, so "/data" covers "/data/a" but not "/database".
  return path == root ||
         (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// A client can leave a bound open in two ways: by omitting the field or by sending the zero time.
bool IsZeroOrAbsent(bool present, const google::protobuf::Timestamp& t) {
  const auto zero = dt::ZeroTime();
  return !present || (t.seconds() == zero.seconds() && t.nanos() == zero.nanos());
}

base::Time ToTime(const google::protobuf::Timestamp& t) {
  return base::Time::Unix(t.seconds(), t.nanos());
}

// One entry of a batch: a stored one, or one the hostile knobs made up.
struct BatchEntry {
  dt::File file;  // as sent: absolute folder in `path`
  std::string abs_path;
  // Together with `key` this finds the entry's blocks in the store; for an entry with made_up_data
  // neither is used.
  int64_t image = 0;
  std::string key;
  std::optional<std::string> made_up_data;
  uint64_t start = 0;  // data starts here (fast-forward)
};

// A stored block as served: `length` is less than the stored length when the data is cut short.
struct ServedBlock {
  StoredBlock stored;
  uint64_t length = 0;
};

// A block to serve and the batch entry it belongs to.
struct BlockOf {
  // Index into the batch, sent to the client as the block's syn.
  uint32_t file = 0;
  ServedBlock block;
};

// Compares position and served length, not content. That suffices for SendBlocks, where both sides
// were built from the same batch.
bool operator==(const BlockOf& a, const BlockOf& b) {
  return a.file == b.file && a.block.stored.offset == b.block.stored.offset &&
         a.block.length == b.block.length;
}

// Replies whose blocks are read on another task.
using PendingReply = std::future<base::Result<dt::DownloadFilesReply>>;
// How many replies are read ahead of the one being sent.
constexpr size_t kReadAhead = 2;

// A first data reply read while the file request is on its way.
struct EarlyReply {
  // The task behind `reply` points into this vector, so it must not change while the task runs. It
  // is declared first so that it is destroyed last: the destructor of a future from std::async
  // waits for its task.
  std::vector<BlockOf> blocks;
  PendingReply reply;
};

// Where each reply of `blocks` starts (a block that would take one past kDataReplyCap starts the
// next), then blocks.size().
std::vector<size_t> ReplyStarts(const std::vector<BlockOf>& blocks) {
  std::vector<size_t> starts;
  uint64_t bytes = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (starts.empty() || bytes + blocks[i].block.length > kDataReplyCap) {
      starts.push_back(i);
      bytes = 0;
    }
    bytes += blocks[i].block.length;
  }
  starts.push_back(blocks.size());
  return starts;
}

// Returns the 16 raw digest bytes, not hex text, or an empty string when the digest fails.
std::string RawMd5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, sinkkit::Md5Algorithm(), nullptr) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The selected entries of the served images, in order.
class Walker {
 public:
  // The store is borrowed and must outlive the walker. The include and exclude paths must already
  // have their trailing slashes trimmed, because AtOrBelow looks for the separator after them.
  Walker(ImageStore* store, std::vector<StoredImage> images, std::vector<std::string> includes,
         std::vector<std::string> excludes)
      : store_(store),
        images_(std::move(images)),
        includes_(std::move(includes)),
        excludes_(std::move(excludes)) {}

  // Reads the store in pages of up to 256 entries and goes on to the next image when a page comes
  // back empty, so an image with 300 entries takes three reads: 256, 44 and none. Once the images
  // run out it returns an empty optional, and does so again on later calls.
  base::Result<std::optional<BatchEntry>> Next() {
    for (;;) {
      if (pos_ < page_.size()) {
        StoredEntry& e = page_[pos_++];
        BatchEntry b = Absolute(images_[image_], std::move(e));
        if (Selected(b.abs_path)) return std::optional<BatchEntry>(std::move(b));
        continue;
      }
      if (image_ >= images_.size()) return std::optional<BatchEntry>();
      ASSIGN_OR_RETURN(page_, store_->Entries(images_[image_].id, after_, 256));
      pos_ = 0;
      if (page_.empty()) {
        ++image_;
        // The next image must be read from its first key, not from where the previous one ended.
        after_.clear();
      } else {
        // Saved while the page is intact, since its entries are moved from as they are handed out.
        after_ = page_.back().key;
      }
    }
  }

 private:
  // Turns an entry stored relative to its image into one with absolute paths; an empty mountpoint
  // counts as "/".
  static BatchEntry Absolute(const StoredImage& image, StoredEntry e) {
    BatchEntry b;
    const std::string mount = TrimSlashes(image.mountpoint.empty() ? "/" : image.mountpoint);
    b.image = image.id;
    b.key = std::move(e.key);
    b.file = std::move(e.file);
    // "." is the image's top folder and is sent under the mountpoint's own name: "/mnt/data"
    // becomes folder "/mnt" with name "data", and "/data" becomes folder "/" with name "data". The
    // root has no name to take, so it keeps ".".
    if (e.relative_path == ".") {
      b.abs_path = mount;
      const auto slash = mount.rfind('/');
      if (mount == "/") {
        b.file.set_path("/");
        b.file.set_name(".");
      } else {
        b.file.set_path(slash == 0 ? "/" : mount.substr(0, slash));
        b.file.set_name(mount.substr(slash + 1));
      }
    } else {
      // Only the folder is rewritten, the stored name stays: "sub/f" in an image mounted at
      // "/data" gets the folder "/data/sub".
      b.abs_path = Join(mount, e.relative_path);
      const auto slash = b.abs_path.rfind('/');
      b.file.set_path(slash == 0 ? "/" : b.abs_path.substr(0, slash));
    }
    return b;
  }

  // No includes means everything is included, and an exclude wins over an include: with "/a"
  // included and "/a/b" excluded, "/a/c" is selected and "/a/b/c" is not.
  bool Selected(const std::string& path) const {
    bool in = includes_.empty();
    for (const auto& i : includes_) in = in || AtOrBelow(path, i);
    if (!in) return false;
    for (const auto& x : excludes_) {
      if (AtOrBelow(path, x)) return false;
    }
    return true;
  }

  ImageStore* const store_;
  const std::vector<StoredImage> images_;
  const std::vector<std::string> includes_;
  const std::vector<std::string> excludes_;
  size_t image_ = 0;
  std::string after_;
  std::vector<StoredEntry> page_;
  size_t pos_ = 0;
};

class Download {
 public:
  // The knobs are copied, but `env` is kept by reference and must live as long as this object.
  Download(grpc::ServerContext* context,
           grpc::ServerReaderWriter<dt::DownloadFilesReply, dt::DownloadFilesRequest>* stream,
           const DownloadEnv& env)
      : context_(context), stream_(stream), env_(env), knobs_(env.knobs) {}

  grpc::Status Run();

 private:
  // Sends one reply, or ends the stream as the knobs say (the status is then returned).
  std::optional<grpc::Status> Send(const dt::DownloadFilesReply& reply);
  // Sends the data of `blocks` in order, in replies of at most kDataReplyCap bytes; the blocks of
  // the next kReadAhead replies are read while one is sent. `early` (may be null) is a first
  // reply read before: used when it holds the same blocks as the first reply.
  std::optional<grpc::Status> SendBlocks(const std::vector<BatchEntry>& batch,
                                         const std::vector<BlockOf>& blocks, EarlyReply* early);
  base::Result<dt::DownloadFilesReply> DataReply(const std::vector<BatchEntry>& batch,
                                                 const BlockOf* first, const BlockOf* last);
  std::optional<grpc::Status> ServeBatch(std::vector<BatchEntry>& batch);
  void AddHostileEntries(std::vector<BatchEntry>& batch, const std::string& base);
  std::optional<grpc::Status> SendHostileBlock(const std::vector<BatchEntry>& batch,
                                               uint32_t target);
  base::Result<std::vector<ServedBlock>> BlocksOf(const BatchEntry& e);
  base::Result<std::string> DataOf(const BatchEntry& e, const ServedBlock& b);

  grpc::ServerContext* const context_;
  grpc::ServerReaderWriter<dt::DownloadFilesReply, dt::DownloadFilesRequest>* const stream_;
  const DownloadEnv& env_;
  const DownloadKnobs knobs_;
  bool skip_requesting_ = false;
  // Counts written replies of every kind, including statistics, listings and hashes;
  // stall_after_replies is measured against it.
  int replies_ = 0;
  // Counts data replies only, for break_after_data_replies.
  int data_replies_ = 0;
  bool hostile_block_sent_ = false;
};

std::optional<grpc::Status> Download::Send(const dt::DownloadFilesReply& reply) {
  // Keeps the stream open without sending until the call is cancelled or its deadline passes. A
  // negative value turns this off; zero already holds back the first reply.
  if (knobs_.stall_after_replies >= 0 && replies_ >= knobs_.stall_after_replies) {
    while (!context_->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
  }
  if (reply.has_data_reply()) {
    // Tested before counting: with a value of 2, two data replies go out and the third is replaced
    // by break_status. Listings and hashes still pass.
    if (knobs_.break_after_data_replies >= 0 && data_replies_ >= knobs_.break_after_data_replies) {
      return knobs_.break_status;
    }
    ++data_replies_;
    uint64_t bytes = 0;
    for (const auto& b : reply.data_reply().data()) bytes += b.data().size();
    // Recorded before the write, so whatever the client has received is already in the record; a
    // reply whose write fails is counted as well.
    env_.record([&](DownloadRecord& r) {
      ++r.data_replies;
      r.data_bytes += bytes;
    });
  } else if (reply.has_file_reply()) {
    env_.record([&](DownloadRecord& r) { r.file_replies.push_back(reply.file_reply()); });
  }
  if (!stream_->Write(reply)) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
  ++replies_;
  return std::nullopt;
}

// Lists the blocks to serve for one entry, cut at both ends: blocks before the fast-forward start
// are dropped, and partial_data can end the data early. A made-up entry counts as a single block.
base::Result<std::vector<ServedBlock>> Download::BlocksOf(const BatchEntry& e) {
  std::vector<StoredBlock> blocks;
  if (e.made_up_data) {
    blocks.push_back({.offset = 0, .length = e.made_up_data->size()});
  } else {
    ASSIGN_OR_RETURN(blocks, env_.store->Blocks(e.image, e.key));
  }
  uint64_t limit = UINT64_MAX;
  if (auto it = knobs_.partial_data.find(e.abs_path); it != knobs_.partial_data.end()) {
    limit = it->second;
  }
  std::vector<ServedBlock> out;
  for (auto& b : blocks) {
    // Dropping blocks at or past the limit also keeps the subtraction below from wrapping around.
    if (b.offset < e.start || b.offset >= limit) continue;
    // With a limit of 100000, a block of 65536 bytes at offset 65536 is served with 34464 bytes.
    const uint64_t length = std::min(b.length, limit - b.offset);
    out.push_back({std::move(b), length});
  }
  return out;
}

base::Result<std::string> Download::DataOf(const BatchEntry& e, const ServedBlock& b) {
  if (e.made_up_data) return e.made_up_data->substr(b.stored.offset, b.length);
  ASSIGN_OR_RETURN(auto data, env_.store->ReadBlock(b.stored));
  data.resize(b.length);
  return data;
}

// Gathers the stored blocks of the range first, so that the store gets them in one read, then
// builds the reply in the range's order. SendBlocks and ServeBatch run this on other threads, so
// it must stay clear of the stream and of the counters that Send changes.
base::Result<dt::DownloadFilesReply> Download::DataReply(const std::vector<BatchEntry>& batch,
                                                         const BlockOf* first,
                                                         const BlockOf* last) {
  std::vector<const StoredBlock*> stored;
  for (const BlockOf* b = first; b != last; ++b) {
    if (!batch[b->file].made_up_data) stored.push_back(&b->block.stored);
  }
  ASSIGN_OR_RETURN(std::vector<std::string> read, env_.store->ReadBlocks(stored));
  dt::DownloadFilesReply reply;
  size_t next = 0;
  for (const BlockOf* b = first; b != last; ++b) {
    const BatchEntry& e = batch[b->file];
    dt::Block* block = reply.mutable_data_reply()->add_data();
    block->set_syn(b->file);
    block->set_offset(b->block.stored.offset);
    if (e.made_up_data) {
      block->set_data(e.made_up_data->substr(b->block.stored.offset, b->block.length));
    } else {
      // `read` holds stored blocks only, so `next` advances here and not for made-up entries;
      // otherwise data would go to the wrong block.
      std::string& data = read[next++];
      // The store returns the block as stored; this cuts it to the length being served.
      data.resize(b->block.length);
      block->set_data(std::move(data));
    }
  }
  return reply;
}

std::optional<grpc::Status> Download::SendBlocks(const std::vector<BatchEntry>& batch,
                                                 const std::vector<BlockOf>& blocks,
                                                 EarlyReply* early) {
  const std::vector<size_t> starts = ReplyStarts(blocks);
  const size_t replies = starts.size() - 1;
  auto load = [&](size_t k) {
    return DataReply(batch, blocks.data() + starts[k], blocks.data() + starts[k + 1]);
  };
  // Declared after `starts` and `load`: when this function returns early, the futures wait for
  // their tasks while the data those tasks refer to still exists.
  std::deque<PendingReply> ahead;
  size_t started = 0;
  // The early reply is used only if the client wants exactly the blocks it holds. `replies > 0`
  // must be tested before starts[1] is read, as that value does not exist without a reply.
  if (early != nullptr && early->reply.valid() && replies > 0 &&
      std::equal(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(starts[1]),
                 early->blocks.begin(), early->blocks.end())) {
    ahead.push_back(std::move(early->reply));
    started = 1;
  }
  auto start_next = [&] {
    // At most three replies (kReadAhead + 1) wait in the queue, which bounds the memory held for a
    // large batch.
    while (started < replies && ahead.size() < kReadAhead + 1) {
      ahead.push_back(std::async(std::launch::async, load, started++));
    }
  };
  start_next();
  for (size_t k = 0; k < replies; ++k) {
    base::Result<dt::DownloadFilesReply> reply = ahead.front().get();
    ahead.pop_front();
    // Started before the send, so that reading goes on while the write may block. Taking futures
    // from the front keeps the replies in block order, whichever read finishes first.
    start_next();
    if (!reply.ok()) return Internal(reply.status());
    if (auto end = Send(*reply)) return end;
  }
  return std::nullopt;
}

// Appends to the end of the batch, so the real entries keep their positions; ServeBatch numbers
// the new ones along with them.
void Download::AddHostileEntries(std::vector<BatchEntry>& batch, const std::string& base) {
  auto regular = [](std::string folder, std::string name) {
    BatchEntry e;
    e.file.set_path(folder);
    e.file.set_name(name);
    e.file.set_type(dt::REGULAR);
    // The terminating zero counted by sizeof is not part of the file's data.
    e.file.set_size(sizeof(kHostileData) - 1);
    e.file.set_mode(0644);
    e.file.set_mtime(1700000000000000000);
    e.file.set_atime(1700000000000000000);
    e.abs_path = folder + "/" + name;
    e.made_up_data = kHostileData;
    return e;
  };
  switch (knobs_.hostile) {
    case HostileEntry::kDotDotPath:
      batch.push_back(regular("../../etc", "dotdot-file"));
      break;
    case HostileEntry::kSlashInName:
      batch.push_back(regular(base, "evil/name"));
      break;
    case HostileEntry::kOutsideSelection:
      batch.push_back(regular("/outside-selection", "outside-file"));
      break;
    // The link is listed before the file below it, so a client that creates entries in order and
    // follows links would write through the link.
    case HostileEntry::kFileBelowSymlink: {
      BatchEntry link;
      link.file.set_path(base);
      link.file.set_name("hostile-link");
      link.file.set_type(dt::SYMLINK);
      link.file.set_isremote(true);
      link.file.set_link(knobs_.hostile_link_target);
      link.file.set_size(knobs_.hostile_link_target.size());
      link.file.set_mode(0777 | (1u << 27));
      link.abs_path = Join(base, "hostile-link");
      batch.push_back(std::move(link));
      batch.push_back(regular(Join(base, "hostile-link"), "below-link"));
      break;
    }
    // The remaining values concern blocks and are handled by SendHostileBlock.
    default:
      break;
  }
}

std::optional<grpc::Status> Download::SendHostileBlock(const std::vector<BatchEntry>& batch,
                                                       uint32_t target) {
  // Sent once per call, however many batches follow.
  if (hostile_block_sent_) return std::nullopt;
  dt::Block b;
  switch (knobs_.hostile) {
    case HostileEntry::kBlockIndexOutsideBatch:
      // Valid indexes end at batch.size() - 1, so this is the first one outside.
      b.set_syn(batch.size());
      b.set_data("x");
      break;
    case HostileEntry::kBlockOffsetPastSize:
      b.set_syn(target);
      // Lands on a block boundary beyond the end of the file: a size of two and a half blocks
      // gives the offset of three blocks.
      b.set_offset((batch[target].file.size() / kImageBlockSize + 1) * kImageBlockSize);
      b.set_data("x");
      break;
    case HostileEntry::kDataTooLong:
      b.set_syn(target);
      b.set_data(std::string(kImageBlockSize + 1, 'x'));
      break;
    case HostileEntry::kBlockOffsetOffGrid:
      b.set_syn(target);
      b.set_offset(4096);
      b.set_data("x");
      break;
    default:
      return std::nullopt;
  }
  hostile_block_sent_ = true;
  dt::DownloadFilesReply reply;
  for (int i = 0; i < knobs_.hostile_blocks; ++i) *reply.mutable_data_reply()->add_data() = b;
  return Send(reply);
}

// Sends the listing, learns which files the client wants, sends those wanted whole, and then runs
// the hash exchange for those wanted by block. The batch must not change after the listing,
// because indexes and background reads refer to it.
std::optional<grpc::Status> Download::ServeBatch(std::vector<BatchEntry>& batch) {
  dt::DownloadFilesReply listing;
  for (size_t i = 0; i < batch.size(); ++i) {
    // The position in the batch is the number by which the client's file request and the blocks
    // sent later refer to this entry.
    batch[i].file.set_syn(i);
    *listing.mutable_file_reply()->add_files() = batch[i].file;
  }
  if (auto end = Send(listing)) return end;

  // While the file request is on its way: the blocks of every entry with data, and the first
  // data reply as if each of them were asked for whole (as a restore into an empty folder asks).
  std::vector<std::vector<ServedBlock>> blocks_of(batch.size());
  EarlyReply early;
  for (uint32_t i = 0; i < batch.size(); ++i) {
    if (!dt::IsRequested(batch[i].file)) continue;
    auto blocks = BlocksOf(batch[i]);
    if (!blocks.ok()) return Internal(blocks.status());
    blocks_of[i] = std::move(*blocks);
    for (const auto& b : blocks_of[i]) early.blocks.push_back({i, b});
  }
  if (!early.blocks.empty()) {
    // Keeps only what fits the first reply. A non-empty list always has a second start value, so
    // the index is valid. From here on the vector must stay as it is, since the task below reads
    // it.
    early.blocks.resize(ReplyStarts(early.blocks)[1]);
    early.reply = std::async(std::launch::async, [&] {
      return DataReply(batch, early.blocks.data(), early.blocks.data() + early.blocks.size());
    });
  }

  std::vector<uint32_t> data_files, block_files;
  // Without a file request every entry with data is sent whole, which is just what the early reply
  // assumed.
  if (skip_requesting_) {
    for (uint32_t i = 0; i < batch.size(); ++i) {
      if (dt::IsRequested(batch[i].file)) data_files.push_back(i);
    }
  } else {
    dt::DownloadFilesRequest req;
    if (!stream_->Read(&req)) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
    env_.record([&](DownloadRecord& r) { r.requests.push_back(req); });
    if (!req.has_file_request()) {
      return Refuse(grpc::StatusCode::INVALID_ARGUMENT, "expected a file request");
    }
    for (const auto& f : req.file_request().files()) {
      // The index is checked before it is used to look up the entry. Naming a file twice is not
      // refused; its blocks are then sent twice.
      if (f.file() >= batch.size() || !dt::IsRequested(batch[f.file()].file)) {
        return Refuse(grpc::StatusCode::INVALID_ARGUMENT, "file request names entry " +
                                                              std::to_string(f.file()) +
                                                              ", which has no data in this batch");
      }
      (f.block() ? block_files : data_files).push_back(f.file());
    }
  }
  std::vector<BlockOf> data;
  // Data follows the order of the request, not of the listing, so a request in another order can
  // leave the early reply unused.
  for (uint32_t i : data_files) {
    for (const auto& b : blocks_of[i]) data.push_back({i, b});
  }
  if (auto end = SendBlocks(batch, data, &early)) return end;

  // Block mode: hashes first, then the blocks asked for.
  std::vector<BlockOf> hashed;
  for (uint32_t i : block_files) {
    for (const auto& b : blocks_of[i]) hashed.push_back({i, b});
  }
  // Each block reply must be answered before the next is sent: 70000 blocks make one reply of
  // 65536 hashes and, after its block request and data, one of 4464.
  for (size_t first = 0; first < hashed.size(); first += kBlockReplyCap) {
    const size_t end_at = std::min(hashed.size(), first + kBlockReplyCap);
    dt::DownloadFilesReply hashes;
    for (size_t k = first; k < end_at; ++k) {
      auto* b = hashes.mutable_block_reply()->add_blocks();
      b->set_syn(hashed[k].file);
      b->set_offset(hashed[k].block.stored.offset);
      std::string md5 = hashed[k].block.stored.md5;
      // The stored hash covers the whole stored block, so a block that is cut short needs a hash
      // of the bytes actually served, as does one stored without a hash.
      if (md5.empty() || hashed[k].block.length != hashed[k].block.stored.length) {
        auto data = DataOf(batch[hashed[k].file], hashed[k].block);
        if (!data.ok()) return Internal(data.status());
        md5 = RawMd5(*data);
      }
      b->set_data(md5);
    }
    if (auto end = Send(hashes)) return end;
    dt::DownloadFilesRequest req;
    if (!stream_->Read(&req)) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
    env_.record([&](DownloadRecord& r) { r.requests.push_back(req); });
    if (!req.has_block_request()) {
      return Refuse(grpc::StatusCode::INVALID_ARGUMENT, "expected a block request");
    }
    std::vector<BlockOf> wanted;
    for (uint32_t pos : req.block_request().blocks()) {
      // Positions count from the start of the latest block reply: position 0 of the second reply
      // is hashed[65536].
      if (pos >= end_at - first) {
        return Refuse(grpc::StatusCode::INVALID_ARGUMENT,
                      "block request names block " + std::to_string(pos) +
                          ", which the block reply does not hold");
      }
      wanted.push_back(hashed[first + pos]);
    }
    if (auto end = SendBlocks(batch, wanted, nullptr)) return end;
  }

  // Picks the entry a malformed block is attached to: the first non-empty file sent whole, else
  // the first one in block mode. Without either, only the index outside the batch can be sent, as
  // it needs no entry.
  std::optional<uint32_t> target;
  for (uint32_t i : data_files) {
    if (batch[i].file.size() > 0) {
      target = i;
      break;
    }
  }
  if (!target && !block_files.empty()) target = block_files.front();
  if (target || knobs_.hostile == HostileEntry::kBlockIndexOutsideBatch) {
    if (auto end = SendHostileBlock(batch, target.value_or(0))) return end;
  }
  return std::nullopt;
}

// Checks the selection, sends the totals and then the batches. Each refusal comes before the first
// reply, so a refused client receives a status and no data.
grpc::Status Download::Run() {
  dt::DownloadFilesRequest first;
  if (!stream_->Read(&first)) {
    return Refuse(grpc::StatusCode::INVALID_ARGUMENT, "no file selection");
  }
  // Recorded before the checks, so a refused selection can be seen as well.
  env_.record([&](DownloadRecord& r) { r.selection = first; });
  if (!first.has_file_selections()) {
    return Refuse(grpc::StatusCode::INVALID_ARGUMENT,
                  "the first message must carry the file selection");
  }
  const auto& sel = first.file_selections();
  skip_requesting_ = sel.skip_requesting();
  // Comes before the store lookup, so a token for another backup gets the same answer whether or
  // not that backup exists.
  if (sel.asset_id() != env_.claims.asset_id || sel.backup_uuid() != env_.claims.backup_id) {
    return Refuse(grpc::StatusCode::PERMISSION_DENIED,
                  "storage token is for another asset or backup");
  }
  auto backup = env_.store->FindBackup(sel.backup_uuid());
  if (!backup.ok()) return Internal(backup.status());
  // A backup that belongs to another asset is reported as unknown.
  if (!backup->has_value() || (*backup)->asset_uuid != sel.asset_id()) {
    return Refuse(grpc::StatusCode::NOT_FOUND, "unknown backup \"" + sel.backup_uuid() + "\"");
  }
  if (sel.key() != (*backup)->key) {
    return Refuse(grpc::StatusCode::PERMISSION_DENIED, "key differs from the backup's key");
  }
  if (!(*backup)->finalized) {
    return Refuse(grpc::StatusCode::FAILED_PRECONDITION, "backup is not finalised");
  }

  std::vector<StoredImage> images;
  const bool no_first = IsZeroOrAbsent(first.has_first_backup_time(), first.first_backup_time());
  const bool no_last = IsZeroOrAbsent(first.has_last_backup_time(), first.last_backup_time());
  // Without time bounds only the selected backup's images are served. With at least one bound, the
  // images of all the backups found in the range are served one after another, and a path held by
  // several of them is listed several times.
  if (no_first && no_last) {
    auto got = env_.store->FinalImages(sel.backup_uuid());
    if (!got.ok()) return Internal(got.status());
    images = std::move(*got);
  } else {
    auto backups = env_.store->BackupsInRange(
        sel.asset_id(),
        no_first ? std::nullopt : std::optional<base::Time>(ToTime(first.first_backup_time())),
        no_last ? std::nullopt : std::optional<base::Time>(ToTime(first.last_backup_time())));
    if (!backups.ok()) return Internal(backups.status());
    for (const auto& b : *backups) {
      auto got = env_.store->FinalImages(b.backup_uuid);
      if (!got.ok()) return Internal(got.status());
      images.insert(images.end(), got->begin(), got->end());
    }
  }
  std::vector<std::string> includes, excludes;
  for (const auto& i : sel.includes()) includes.push_back(TrimSlashes(i));
  for (const auto& x : sel.excludes()) excludes.push_back(TrimSlashes(x));
  // The folder in which hostile entries are placed; the real entries do not depend on it.
  const std::string base = !includes.empty() ? includes.front()
                           : !images.empty() ? TrimSlashes(images.front().mountpoint)
                                             : std::string("/");

  // First pass: the totals, and where a fast-forward starts.
  uint64_t files = 0, size = 0, index = 0;
  std::optional<uint64_t> ff_index;
  {
    Walker walk(env_.store, images, includes, excludes);
    for (;;) {
      auto next = walk.Next();
      if (!next.ok()) return Internal(next.status());
      if (!next->has_value()) break;
      const BatchEntry& e = **next;
      // Directories are left out of the file count, but whatever size they carry is added.
      if (e.file.type() != dt::DIRECTORY) ++files;
      size += e.file.size();
      // Only the first match counts. The index runs over selected entries, as the walker has
      // already dropped the others.
      if (!ff_index && sel.has_last_file() && e.abs_path == sel.last_file().path()) {
        ff_index = index;
      }
      ++index;
    }
  }
  // An unknown fast-forward path is not an error: ff_index stays empty and everything is sent.
  if (sel.has_last_file() && !ff_index) {
    log::Warn("Fast-forward path not found, starting from the beginning", "path",
              sel.last_file().path());
  }
  dt::DownloadFilesReply stats;
  // The totals cover the whole selection, including entries that a fast-forward then skips.
  stats.mutable_stats_reply()->set_total_files(files);
  stats.mutable_stats_reply()->set_total_size(size);
  if (auto end = Send(stats)) return *end;

  // Built from the same images and filters as the first walk, so that ff_index names the same
  // entry here.
  Walker walk(env_.store, images, includes, excludes);
  index = 0;
  bool first_batch = true;
  // A batch size of zero would collect nothing, and the empty batch would end the download at
  // once.
  const size_t batch_size = static_cast<size_t>(std::max(1, knobs_.batch_size));
  for (bool done = false; !done;) {
    std::vector<BatchEntry> batch;
    while (batch.size() < batch_size) {
      auto next = walk.Next();
      if (!next.ok()) return Internal(next.status());
      if (!next->has_value()) {
        done = true;
        break;
      }
      const uint64_t at = index++;
      if (ff_index && at < *ff_index) continue;
      BatchEntry e = std::move(**next);
      if (ff_index && at == *ff_index) {
        // Rounded down to the start of a block, because BlocksOf drops blocks that begin before
        // `start`. An offset two and a half blocks in resumes at block two, which is sent again in
        // full.
        e.start = sel.last_file().offset() / kImageBlockSize * kImageBlockSize;
      }
      batch.push_back(std::move(e));
    }
    // Done before the test for an empty batch, so hostile entries are sent even when nothing was
    // selected. They may take the batch past batch_size.
    if (first_batch) AddHostileEntries(batch, base);
    // Also reached when the entries fill the batches exactly: four entries in batches of two need
    // a third round to find the end.
    if (batch.empty()) break;
    if (auto end = ServeBatch(batch)) return *end;
    first_batch = false;
  }
  return grpc::Status::OK;
}

}  // namespace

// Each call gets its own Download, so counters and flags start afresh with every stream.
grpc::Status ServeDownload(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<dt::DownloadFilesReply, dt::DownloadFilesRequest>* stream,
    const DownloadEnv& env) {
  Download download(context, stream, env);
  return download.Run();
}

}  // namespace testing_backupservice

#include "pkg/tree/build.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/base/task_group.h"
#include "pkg/filesystem/path.h"
#include "pkg/sinkkit/log/log.h"

namespace tree {
namespace {

using filesystem::FileType;

constexpr size_t kFoldersReadAheadPerThread = 4;

base::Status Warning(std::string text) {
  return base::Status::FromKind(kBuildTreeWarning, std::move(text));
}

// One wanted entry of a listing, made ready for the tree: its path, its metadata cleaned and its
// hashes, all a function of what was read.
struct ReadyEntry {
  filesystem::ListedEntry listed;
  std::string path;
  SanitizeResult clean;  // when listed.err is OK
  NodeHash attr_hash{};  // when clean.error is OK
  NodeHash data_hash{};  // of a file; a folder's follows from its children
};

// Makes the wanted entries of a listing ready, in listing order.
void Prepare(const std::string& dir, std::vector<filesystem::ListedEntry>& listed,
             std::vector<ReadyEntry>& ready, NodeHashFunc& hasher) {
  ready.clear();
  for (filesystem::ListedEntry& l : listed) {
    if (!l.wanted) continue;
    ReadyEntry& e = ready.emplace_back();
    e.path = dir + "/" + l.info.Name;
    e.listed = std::move(l);
    if (!e.listed.err.ok()) continue;
    filesystem::FileInfo& info = e.listed.info;
    e.clean = SanitizeMetadata(e.path, info);
    if (!e.clean.error.ok()) continue;
    Node hashed;
    hashed.buildAttrHash(info, hasher);
    if (info.Type != FileType::FILE_DIRECTORY) hashed.buildFileHash(info, hasher);
    e.attr_hash = hashed.AttrHash;
    e.data_hash = hashed.DataHash;
  }
}

// One folder's listing, read by the walk itself or ahead of it by a reader thread.
struct FolderRead {
  enum class State { kQueued, kRunning, kDone };
  std::string path;
  uint64_t dev = 0;
  State state = State::kQueued;
  base::Status status;
  std::vector<ReadyEntry> entries;
  std::exception_ptr thrown;  // what the read threw, thrown again in the walk
};

// Lists folders and reads their entries ahead of the walk on a few threads. The walk takes each
// folder's result in its own order, so the tree, the hashes and the order of the reports are those
// of a walk that reads every folder itself. At most `ahead` folders are queued, being read or read
// and not yet taken, which bounds the memory held by results.
class FolderReader {
 public:
  FolderReader(filesystem::Filesystem& fs, const PathFilter* filter, size_t threads, size_t ahead)
      : fs_(fs), filter_(filter), ahead_(threads == 0 ? 0 : ahead) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
  ~FolderReader() {
    {
      base::MutexLock lock(&mu_);
      stop_ = true;
      queue_.clear();
      work_.SignalAll();
    }
    for (std::thread& t : threads_) t.join();
  }

  // Room for more folders to be read ahead.
  size_t Room() {
    base::MutexLock lock(&mu_);
    return ahead_ > outstanding_ ? ahead_ - outstanding_ : 0;
  }

  // Queues a read; the one queued last is read first (the walk takes the folder it pushed last).
  std::shared_ptr<FolderRead> Queue(std::string path, uint64_t dev) {
    auto read = std::make_shared<FolderRead>();
    read->path = std::move(path);
    read->dev = dev;
    base::MutexLock lock(&mu_);
    ++outstanding_;
    queue_.push_back(read);
    work_.Signal();
    return read;
  }

  // The folder's listing: read here when `read` is null or no thread has started it yet,
  // otherwise waited for.
  base::Status Take(const std::string& path, uint64_t dev, const std::shared_ptr<FolderRead>& read,
                    std::vector<ReadyEntry>& entries) {
    if (read == nullptr) return Read(path, dev, entries, hasher_);
    base::MutexLock lock(&mu_);
    --outstanding_;
    if (read->state == FolderRead::State::kQueued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), read));
      lock.Unlock();
      return Read(path, dev, entries, hasher_);
    }
    done_.Wait([&]() ORVEL_REQUIRES(mu_) { return read->state == FolderRead::State::kDone; });
    if (read->thrown) std::rethrow_exception(read->thrown);
    entries = std::move(read->entries);
    return read->status;
  }

 private:
  base::Status Read(const std::string& path, uint64_t dev, std::vector<ReadyEntry>& ready,
                    NodeHashFunc& hasher) {
    std::vector<filesystem::ListedEntry> entries;
    // File systems mounted below the volume are not entered; the filter decides the rest.
    const auto want = [&](const filesystem::FileInfo& entry) {
      if (entry.Dev != dev) return false;
      if (filter_ == nullptr) return true;
      return filter_->IsPathIncluded(path + "/" + entry.Name,
                                     entry.Type == FileType::FILE_DIRECTORY);
    };
    RETURN_IF_ERROR(fs_.ReadDirectoryWith(path, filesystem::MetadataAll, want, entries));
    Prepare(path, entries, ready, hasher);
    return base::OkStatus();
  }

  void Work() {
    NodeHashFunc hasher;
    base::MutexLock lock(&mu_);
    for (;;) {
      work_.Wait([&]() ORVEL_REQUIRES(mu_) { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::shared_ptr<FolderRead> read = std::move(queue_.back());
      queue_.pop_back();
      read->state = FolderRead::State::kRunning;
      lock.Unlock();
      std::vector<ReadyEntry> entries;
      base::Status status;
      std::exception_ptr thrown;
      try {
        status = Read(read->path, read->dev, entries, hasher);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.Lock();
      read->entries = std::move(entries);
      read->status = std::move(status);
      read->thrown = std::move(thrown);
      read->state = FolderRead::State::kDone;
      done_.Signal();  // only the walk waits for a read
    }
  }

  filesystem::Filesystem& fs_;
  const PathFilter* const filter_;
  const size_t ahead_;
  NodeHashFunc hasher_;  // the walk's own reads
  base::Mutex mu_;
  base::CondVar work_{&mu_};  // a read was queued, or the readers must stop
  base::CondVar done_{&mu_};  // a read is done
  std::deque<std::shared_ptr<FolderRead>> queue_ ORVEL_GUARDED_BY(mu_);
  size_t outstanding_ ORVEL_GUARDED_BY(mu_) = 0;  // queued, being read, or read and not taken
  bool stop_ ORVEL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace

SanitizeResult SanitizeMetadata(std::string_view path, filesystem::FileInfo& info) {
  SanitizeResult res;
  if (base::Status s = filesystem::VerifyPathLength(path); !s.ok()) {
    res.error = base::Status::FromKind(
        filesystem::ErrPathTooLong,
        fmt::format("file path exceeds length limits - {} - path {}", s.message(), path));
    return res;
  }
  const bool symlink = info.Type == FileType::FILE_SYMLINK;
  if (symlink) {
    if (info.Link.empty()) {
      res.error =
          base::Status::Error(fmt::format("symlink with empty target skipped - path {}", path));
      return res;
    }
    if (!info.ACL.empty()) {
      res.warnings.push_back(Warning(fmt::format("symlink ACL cleared - path {}", path)));
      info.ACL.clear();
    }
  }
  size_t total = 0;
  for (auto it = info.XAttrs.begin(); it != info.XAttrs.end();) {
    const std::string& key = it->first;
    const size_t size = it->second.size();
    std::string warning;
    if (symlink) {
      warning = fmt::format("unsupported symlink xattr removed - key {} - path {}", key, path);
    } else if (size > kMaxXAttrValueBytes) {
      warning = fmt::format("file xattr value exceeds 64KB - key {} - path {}", key, path);
    } else if (total + size > kMaxXAttrTotalBytes) {
      warning = fmt::format("file xattrs total size exceeds 1MB - key {} - path {}", key, path);
    } else {
      total += size;
      ++it;
      continue;
    }
    res.warnings.push_back(Warning(std::move(warning)));
    it = info.XAttrs.erase(it);
  }
  return res;
}

size_t DefaultFolderReaders() {
  const size_t cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min<size_t>(8, cores);
}

std::unique_ptr<TreeBuild> BuildTree(const base::Context& ctx,
                                     std::shared_ptr<filesystem::Filesystem> fs,
                                     std::shared_ptr<const PathFilter> filter) {
  return BuildTree(ctx, std::move(fs), std::move(filter), DefaultFolderReaders());
}

std::unique_ptr<TreeBuild> BuildTree(const base::Context& ctx,
                                     std::shared_ptr<filesystem::Filesystem> fs,
                                     std::shared_ptr<const PathFilter> filter, size_t readers) {
  std::unique_ptr<TreeBuild> b(new TreeBuild());
  b->readers_ = readers;
  b->arena_ = NodeArena::Create();
  Node* root = b->arena_->Add(Node{.Name = ".", .Type = FileType::FILE_DIRECTORY});
  b->root_ = b->arena_->Ref(root);
  b->errors_ = std::make_unique<base::Chan<base::Status>>(0);
  TreeBuild* self = b.get();
  // A new task: it cannot be running already.
  (void)b->task_.Start(
      ctx, [self, fs = std::move(fs), filter = std::move(filter)](const base::Context& walk_ctx) {
        base::Status s = base::RunGuarded([&] {
          self->Run(walk_ctx, *fs, filter.get());
          return base::OkStatus();
        });
        if (!s.ok()) {
          // The walk broke off somewhere: the tree says nothing reliable about the volume. Like
          // an unlistable folder, the root then keeps what the index records below it, and the
          // consumer learns why.
          Node* root = self->root_.get();
          root->Children.clear();
          root->ListFailed = true;
          root->DataHash = InvalidNodeHash;
          (void)self->errors_->Send(base::Context::Background(),
                                    base::Wrap(s, "tree building stopped"));
        }
        self->errors_->Close();
        return base::OkStatus();
      });
  return b;
}

TreeBuild::~TreeBuild() {
  errors_->Close();    // a report still waiting for a consumer fails, and the walk stops
  (void)task_.Stop();  // cancels the walk and joins it; its result is always OK
}

bool TreeBuild::Report(const base::Context& ctx, base::Status s) {
  base::Status sent = errors_->Send(ctx, std::move(s));
  if (sent.ok()) return true;
  if (!base::Is(sent, base::kChanClosed)) DeliverContextError(ctx);
  return false;
}

void TreeBuild::DeliverContextError(const base::Context& ctx) {
  // Waits as long as it takes: the consumer must learn why the tree is incomplete. Only the
  // build's own destruction (which closes the queue) ends the wait.
  (void)errors_->Send(base::Context::Background(), ctx.Err());  // closed: nobody is listening
}

void TreeBuild::Run(const base::Context& ctx, filesystem::Filesystem& fs,
                    const PathFilter* filter) {
  Node* root = root_.get();
  NodeHashFunc hasher;

  // Until the root is accepted nothing is known below it: a bare root must not look like an
  // empty volume, or the comparison would count everything recorded as removed.
  root->ListFailed = true;
  base::Result<filesystem::FileInfo> root_info = fs.GetFileMetadata(".", filesystem::MetadataAll);
  if (!root_info.ok()) {
    (void)Report(ctx, base::Wrap(root_info.status(), "cannot get info of the root node"));
    return;
  }
  SanitizeResult root_clean = SanitizeMetadata(".", *root_info);
  for (base::Status& w : root_clean.warnings) {
    if (!Report(ctx, std::move(w))) return;
  }
  if (!root_clean.error.ok()) {
    (void)Report(ctx, root_clean.error);
    return;
  }
  root->ListFailed = false;
  // Entries on other devices are left out, so every folder of the tree is on the root's.
  const uint64_t dev = root_info->Dev;
  root->buildAttrHash(*root_info, hasher);

  struct Dir {
    Node* node;
    std::string path;
    std::shared_ptr<FolderRead> read;  // set once queued for reading ahead
  };
  std::vector<Dir> stack{{root, ".", nullptr}};
  FolderReader reader(fs, filter, readers_, kFoldersReadAheadPerThread * readers_);
  std::vector<Node*> visited;
  std::vector<ReadyEntry> entries;
  const bool trace = sinkkit::log::GetLogger()->Enabled(sinkkit::log::LevelTrace);

  while (!stack.empty()) {
    if (ctx.Done()) {
      DeliverContextError(ctx);
      return;
    }
    Dir dir = std::move(stack.back());
    stack.pop_back();
    visited.push_back(dir.node);

    if (base::Status s = reader.Take(dir.path, dev, dir.read, entries); !s.ok()) {
      dir.node->ListFailed = true;
      if (!Report(ctx, base::Wrap(s, fmt::format("cannot traverse directory - {}", dir.path)))) {
        return;
      }
      continue;
    }
    for (ReadyEntry& ready : entries) {
      std::string& path = ready.path;
      if (trace) sinkkit::log::Trace("Walking filesystem node", "path", path);
      if (!ready.listed.err.ok()) {
        if (!Report(ctx,
                    base::Wrap(ready.listed.err, fmt::format("cannot stat file - {}", path)))) {
          return;
        }
        continue;
      }
      const filesystem::FileInfo& info = ready.listed.info;
      for (base::Status& w : ready.clean.warnings) {
        if (!Report(ctx, std::move(w))) return;
      }
      if (!ready.clean.error.ok()) {
        if (!Report(ctx, ready.clean.error)) return;
        continue;
      }
      Node* node =
          arena_->AddChild(dir.node, Node{.Name = info.Name,
                                          .Type = info.Type,
                                          .Size = info.Size,
                                          .ChangeTime = std::max(info.ModTime, info.CreateTime)});
      node->AttrHash = ready.attr_hash;
      if (info.Type != FileType::FILE_DIRECTORY) {
        node->DataHash = ready.data_hash;
      } else {
        stack.push_back(Dir{node, std::move(path), nullptr});
      }
    }
    std::sort(dir.node->Children.begin(), dir.node->Children.end(),
              [](const Node* a, const Node* b) { return a->Name < b->Name; });
    // The list no longer grows: give back what its doubling left over (the tree holds one per
    // folder for the whole backup).
    dir.node->Children.shrink_to_fit();
    // Folders the walk takes soon (the top of the stack) are read ahead, the next one first.
    const size_t room = reader.Room();
    const size_t window = std::min(stack.size(), kFoldersReadAheadPerThread * readers_);
    size_t first = stack.size();
    for (size_t queued = 0; first > stack.size() - window && queued < room; --first) {
      if (stack[first - 1].read == nullptr) ++queued;
    }
    for (size_t i = first; i < stack.size(); ++i) {
      if (stack[i].read == nullptr) stack[i].read = reader.Queue(stack[i].path, dev);
    }
  }

  for (auto it = visited.rbegin(); it != visited.rend(); ++it) {
    Node* n = *it;
    if (n->ListFailed) {
      // Its content is unknown: never let it look like an empty folder.
      n->DataHash = InvalidNodeHash;
    } else {
      n->buildFolderHash(hasher);
    }
  }
}

}  // namespace tree

#include "pkg/tree/build.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pkg/base/task_group.h"
#include "pkg/filesystem/path.h"
#include "pkg/sinkkit/log/log.h"

namespace tree {
namespace {

using filesystem::FileType;

base::Status Warning(std::string text) {
  return base::Status::FromKind(kBuildTreeWarning, std::move(text));
}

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

std::unique_ptr<TreeBuild> BuildTree(const base::Context& ctx,
                                     std::shared_ptr<filesystem::Filesystem> fs,
                                     std::shared_ptr<const PathFilter> filter) {
  std::unique_ptr<TreeBuild> b(new TreeBuild());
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
  root->Dev = root_info->Dev;
  root->buildAttrHash(*root_info, hasher);

  struct Dir {
    Node* node;
    std::string path;
  };
  std::vector<Dir> stack{{root, "."}};
  std::vector<Node*> visited;
  std::vector<filesystem::ListedEntry> entries;
  const bool trace = sinkkit::log::GetLogger()->Enabled(sinkkit::log::LevelTrace);

  while (!stack.empty()) {
    if (ctx.Done()) {
      DeliverContextError(ctx);
      return;
    }
    Dir dir = std::move(stack.back());
    stack.pop_back();
    visited.push_back(dir.node);

    // File systems mounted below the volume are not entered; the filter decides the rest.
    const auto want = [&](const filesystem::FileInfo& entry) {
      if (entry.Dev != dir.node->Dev) return false;
      if (filter == nullptr) return true;
      return filter->IsPathIncluded(dir.path + "/" + entry.Name,
                                    entry.Type == FileType::FILE_DIRECTORY);
    };
    if (base::Status s = fs.ReadDirectoryWith(dir.path, filesystem::MetadataAll, want, entries);
        !s.ok()) {
      dir.node->ListFailed = true;
      if (!Report(ctx, base::Wrap(s, fmt::format("cannot traverse directory - {}", dir.path)))) {
        return;
      }
      continue;
    }
    for (filesystem::ListedEntry& listed : entries) {
      if (!listed.wanted) continue;
      std::string path = dir.path + "/" + listed.info.Name;
      if (trace) sinkkit::log::Trace("Walking filesystem node", "path", path);
      if (!listed.err.ok()) {
        if (!Report(ctx, base::Wrap(listed.err, fmt::format("cannot stat file - {}", path)))) {
          return;
        }
        continue;
      }
      filesystem::FileInfo* info = &listed.info;
      SanitizeResult clean = SanitizeMetadata(path, *info);
      for (base::Status& w : clean.warnings) {
        if (!Report(ctx, std::move(w))) return;
      }
      if (!clean.error.ok()) {
        if (!Report(ctx, clean.error)) return;
        continue;
      }
      Node* node =
          arena_->AddChild(dir.node, Node{.Name = info->Name,
                                          .Type = info->Type,
                                          .Size = info->Size,
                                          .Dev = info->Dev,
                                          .ChangeTime = std::max(info->ModTime, info->CreateTime)});
      node->buildAttrHash(*info, hasher);
      if (info->Type != FileType::FILE_DIRECTORY) {
        node->buildFileHash(*info, hasher);
      } else {
        stack.push_back(Dir{node, std::move(path)});
      }
    }
    std::sort(dir.node->Children.begin(), dir.node->Children.end(),
              [](const Node* a, const Node* b) { return a->Name < b->Name; });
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

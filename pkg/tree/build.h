// Building the current file tree of a volume from a file-system view.
#ifndef ORVEL_PKG_TREE_BUILD_H_
#define ORVEL_PKG_TREE_BUILD_H_

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/base/task_group.h"
#include "pkg/filesystem/filesystem.h"
#include "pkg/tree/filter.h"
#include "pkg/tree/node.h"

namespace tree {

// Marks a report after which the entry stays in the tree with part of its metadata removed. Its
// text is the problem's own text. Test with IsBuildTreeWarning.
inline constexpr base::Kind kBuildTreeWarning{"build tree warning"};
inline bool IsBuildTreeWarning(const base::Status& s) { return base::Is(s, kBuildTreeWarning); }

// Limits on the extended attributes kept for one entry.
inline constexpr size_t kMaxXAttrValueBytes = 65536;
inline constexpr size_t kMaxXAttrTotalBytes = 1048576;

struct SanitizeResult {
  std::vector<base::Status> warnings;  // each IsBuildTreeWarning
  base::Status error;                  // set: the entry must be left out
};

// Cleans an entry's metadata in place before it is hashed or sent: a path over the storable
// length, or a symbolic link with an empty target, is an error; a symbolic link loses its ACL and
// its extended attributes; a value over 64 KiB, or one that takes the entry's total past 1 MiB,
// is removed. Each removal is a warning. Thread-safe.
SanitizeResult SanitizeMetadata(std::string_view path, filesystem::FileInfo& info);

// One running build. The walk runs on a thread of its own and reports each problem on Errors(),
// a queue without buffer: each report waits until the consumer takes it, so the walk proceeds only
// as fast as the reports are read. The queue is closed when the build ends, on every way out.
//
// Read Errors() until it is closed before using Root(): until then the walk is still writing the
// tree. After a cancellation the last report is the context's error, and the tree must not be
// used (folder hashes are missing).
//
// Reports: warnings (IsBuildTreeWarning: the entry stays, trimmed) and errors ("cannot get info of
// the root node - ...", which ends the build with a bare root marked ListFailed, as is a root that
// the sanitiser rejects; "cannot traverse directory - <path>
// - ...", after which the directory stays in the tree without children, marked ListFailed;
// "cannot stat file - <path> - ..." and the sanitiser's errors, which leave the entry out; "tree
// building stopped - ..." when the walk broke off unexpectedly, after which the root is bare and
// marked ListFailed).
//
// Destroying the build cancels a walk that is still running and waits for its thread.
class TreeBuild {
 public:
  TreeBuild(const TreeBuild&) = delete;
  TreeBuild& operator=(const TreeBuild&) = delete;
  ~TreeBuild();

  base::Chan<base::Status>& Errors() { return *errors_; }
  // The root (ID -1, name ".", a directory without parent). Keeps the whole tree alive.
  const std::shared_ptr<Node>& Root() const { return root_; }

 private:
  friend std::unique_ptr<TreeBuild> BuildTree(const base::Context& ctx,
                                              std::shared_ptr<filesystem::Filesystem> fs,
                                              std::shared_ptr<const PathFilter> filter,
                                              size_t readers);
  TreeBuild() = default;
  void Run(const base::Context& ctx, filesystem::Filesystem& fs, const PathFilter* filter);
  // Hands one report to the consumer; false when the walk must stop.
  bool Report(const base::Context& ctx, base::Status s);
  void DeliverContextError(const base::Context& ctx);

  std::shared_ptr<NodeArena> arena_;
  std::shared_ptr<Node> root_;
  std::unique_ptr<base::Chan<base::Status>> errors_;
  size_t readers_ = 0;
  base::BackgroundTask task_;  // the walk; declared last, so it ends before the rest goes
};

// Starts building the tree of `fs` (whose "." is the volume's root), keeping what `filter` admits
// (all when null), staying on the root's device, sanitising each entry's metadata and computing
// every node's hashes. Returns at once.
//
// Folders are listed and their entries read ahead of the walk by `readers` threads (none: the walk
// reads each folder itself), a few folders per thread at most; the tree, its hashes and the
// reports and their order are the same whatever the count. The view is then used from several
// threads at once. The first form takes DefaultFolderReaders().
std::unique_ptr<TreeBuild> BuildTree(const base::Context& ctx,
                                     std::shared_ptr<filesystem::Filesystem> fs,
                                     std::shared_ptr<const PathFilter> filter);
std::unique_ptr<TreeBuild> BuildTree(const base::Context& ctx,
                                     std::shared_ptr<filesystem::Filesystem> fs,
                                     std::shared_ptr<const PathFilter> filter, size_t readers);

// min(8, the machine's cores); none on a single core.
size_t DefaultFolderReaders();

}  // namespace tree

#endif  // ORVEL_PKG_TREE_BUILD_H_

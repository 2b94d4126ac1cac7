/*
 * Walks a tree depth first, handing each entry to the skip hook and then to the callback. WalkDir
 * reads the root and starts Visit, which lists a directory and passes the entries to Children,
 * which sorts them and calls Visit on each. Signals travel back as non-OK statuses: Children
 * absorbs SkipFile, the enclosing Visit absorbs SkipDirectory, and StopWalk unwinds to WalkDir.
 */
#include "pkg/filesystem/walk.h"

#include <algorithm>
#include <vector>

#include "pkg/filesystem/path.h"

namespace filesystem {
namespace {

bool IsSignal(const base::Status& s, const base::Kind& kind) {
  return !s.ok() && base::Is(s, kind);
}

struct Walker {
  Filesystem& fsys;
  WhichMetadata which;
  int order;
  const WalkSortOrder& sort;
  const WalkSkipFunc& skipFn;
  const WalkDirFunc& fn;

  base::Status Children(const std::string& path, std::vector<FileInfo>& entries) {
    // Stable, so entries that compare equal keep the order of the listing.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const FileInfo& a, const FileInfo& b) { return sort(a, b) < 0; });
    for (const FileInfo& entry : entries) {
      base::Status s = Visit(JoinPath(path, entry.Name), entry);
      if (s.ok() || IsSignal(s, SkipFile)) continue;
      if (IsSignal(s, SkipDirectory)) return base::Status::FromKind(SkipDirectory);
      return s;
    }
    return base::Status();
  }

  base::Status Visit(const std::string& path, const FileInfo& info) {
    if (skipFn) RETURN_IF_ERROR(skipFn(path, info, base::Status()));
    if (info.Type != FileType::FILE_DIRECTORY || info.IsRemote) {
      return fn(path, info, base::Status());
    }
    if (order == WalkPreOrder) RETURN_IF_ERROR(fn(path, info, base::Status()));
    std::vector<FileInfo> entries;
    base::Status err = fsys.ReadDirectory(path, which, entries);
    // The callback's result decides: OK lets the walk go on past an unreadable directory.
    if (!err.ok()) return fn(path, info, err);
    base::Status s = Children(path, entries);
    // Returns ahead of the post-order call, so a directory cut short by a child gets no callback
    // of its own in that order.
    if (IsSignal(s, SkipDirectory)) return base::Status();
    RETURN_IF_ERROR(s);
    if (order == WalkPostOrder) return fn(path, info, base::Status());
    return base::Status();
  }
};

}  // namespace

int WalkSortByName(const FileInfo& a, const FileInfo& b) {
  const int c = std::string_view(a.Name).compare(b.Name);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

base::Status WalkDir(Filesystem& fsys, std::string_view root_view, WhichMetadata which, int order,
                     const WalkSortOrder& sort, const WalkSkipFunc& skipFn, const WalkDirFunc& fn) {
  const std::string root(root_view);
  auto info = fsys.GetFileMetadata(root, which);
  if (!info.ok()) return fn(root, FileInfo{}, info.status());
  // Checked after the root is read, so an unreadable root is reported even for an unknown order.
  if (order != WalkPreOrder && order != WalkPostOrder) return base::Status();
  Walker w{fsys, which, order, sort, skipFn, fn};
  base::Status s = w.Visit(root, *info);
  if (IsSignal(s, SkipFile) || IsSignal(s, SkipDirectory) || IsSignal(s, StopWalk)) {
    return base::Status();
  }
  return s;
}

}  // namespace filesystem

// The sorted directory walker.
#ifndef ORVEL_PKG_FILESYSTEM_WALK_H_
#define ORVEL_PKG_FILESYSTEM_WALK_H_

#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/status.h"
#include "pkg/filesystem/filesystem.h"
#include "pkg/filesystem/metadata.h"

namespace filesystem {

enum WalkOrder : int {
  WalkPreOrder = 0,   // an entry's callback before its children
  WalkPostOrder = 1,  // after its children
};

// Signals a hook or callback may return (recognised also when wrapped, with base::Is):
// leave out this entry (for a directory: everything beneath it) and go on with its next sibling.
inline constexpr base::Kind SkipFile{"skip this file"};
// Leave out the rest of the directory that holds this entry.
inline constexpr base::Kind SkipDirectory{"skip this directory"};
// End the whole walk without error.
inline constexpr base::Kind StopWalk{"skip everything and stop the walk"};

// Callback: (path, info, err). `err` is OK, or the failure to read the root's metadata, or the
// failure to list a directory. Returns OK, a signal or an error.
using WalkDirFunc = std::function<base::Status(const std::string& path, const FileInfo& info,
                                               const base::Status& err)>;
// Hook asked before each entry (the root included); `err` is always OK.
using WalkSkipFunc = WalkDirFunc;
// Negative when a sorts first, 0 when equal, positive when b sorts first.
using WalkSortOrder = std::function<int(const FileInfo& a, const FileInfo& b)>;

// Names in unsigned byte order, a prefix first.
int WalkSortByName(const FileInfo& a, const FileInfo& b);

// Visits the tree of `fsys` below `root` in `order` (any other value visits nothing), children
// sorted with `sort` (required). `skipFn` may be empty; `fn` is required. Every entry's FileInfo
// is read with `which`. Paths handed out are `root` itself and, beneath it, the parent's path
// joined with the entry name and cleaned. Symbolic links are visited as leaves, never followed.
//
// A root whose metadata cannot be read gets one callback with an empty FileInfo and the error,
// and its result is returned unchanged. A directory that cannot be listed gets a callback with the
// failure (in pre-order after its normal one). SkipFile, SkipDirectory and StopWalk reaching the
// top end the walk with OK; any other error is returned. Blocks on the file system; runs the
// callbacks in the calling thread.
base::Status WalkDir(Filesystem& fsys, std::string_view root, WhichMetadata which, int order,
                     const WalkSortOrder& sort, const WalkSkipFunc& skipFn, const WalkDirFunc& fn);

}  // namespace filesystem

#endif  // ORVEL_PKG_FILESYSTEM_WALK_H_

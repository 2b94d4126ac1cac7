// Which entries of a volume take part in a backup: the policy's inclusions and exclusions and the
// default exclusions, all made relative to the volume (filesystem::GetRelativePaths) and loaded
// into path tries. A filter is built once and then only read; IsPathIncluded is thread-safe.
#ifndef ORVEL_PKG_TREE_FILTER_H_
#define ORVEL_PKG_TREE_FILTER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tree/matcher/matcher.h"

namespace tree {

struct PathFilter {
  // Absent: everything is included.
  std::shared_ptr<const matcher::PathMatcher> Include;
  // Absent: nothing is excluded.
  std::shared_ptr<const matcher::PathMatcher> Exclude;

  // `relative_path` is a node path ("." for the volume root, else "./" and the names joined with
  // "/"); `folder` tells whether the entry is a directory. The root is always included; an
  // exclusion wins over an inclusion and is never partial; a directory on the way to an inclusion
  // is included so that the walk can reach what lies below it, while a file must lie at or below
  // an inclusion.
  bool IsPathIncluded(std::string_view relative_path, bool folder) const;
};

// The default exclusions (system and volatile folders, trash, thumbnails, indexers, browser
// caches, the agent's own files, development caches), written from the file-system root like the
// policy's patterns.
const std::vector<std::string>& DefaultExclusions();

// The policy's inclusions made relative to the volume mounted at `mountpoint`, as
// filesystem::GetRelativePaths does, except that an inclusion naming the mount point itself
// ("/data" for the volume at /data) includes the whole volume instead of being dropped.
std::vector<std::string> GetRelativeInclusions(std::string_view mountpoint,
                                               const std::vector<std::string>& inclusions);

}  // namespace tree

#endif  // ORVEL_PKG_TREE_FILTER_H_

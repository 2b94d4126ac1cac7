#include "pkg/tree/filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/filesystem/path.h"

namespace tree {
namespace {

// The filter a backup builds for one volume: inclusions on one side, exclusions followed by the
// defaults on the other, all relative to the mount point.
PathFilter VolumeFilter(const std::string& mount, const std::vector<std::string>& inclusions,
                        const std::vector<std::string>& exclusions) {
  PathFilter f;
  if (!inclusions.empty()) {
    f.Include = std::make_shared<matcher::PathTrie>(
        matcher::NewPathTrie(GetRelativeInclusions(mount, inclusions)));
  }
  auto ex = std::make_shared<matcher::PathTrie>(
      matcher::NewPathTrie(filesystem::GetRelativePaths(mount, exclusions)));
  ex->Insert(filesystem::GetRelativePaths(mount, DefaultExclusions()));
  f.Exclude = ex;
  return f;
}

TEST(PathFilterTest, DefaultsAreTheDocumentedList) {
  const auto& d = DefaultExclusions();
  ASSERT_EQ(d.size(), 61u);
  EXPECT_EQ(d.front(), "/swapfile");
  EXPECT_EQ(d[31], "/home/*/.config/google-chrome/Default/Cache/");
  EXPECT_EQ(d[52], "/home/*/.config/chromium/Default/Shared Proto Resources/");
  EXPECT_EQ(d.back(), "*/node_modules/");
}

TEST(PathFilterTest, Table) {
  struct Case {
    const char* mount;
    std::vector<std::string> inclusions;
    std::vector<std::string> exclusions;
    const char* path;
    bool folder;
    bool want;
  };
  const Case cases[] = {
      // The volume root is always in.
      {"/", {"/nothing/here"}, {"/"}, ".", true, true},
      // No inclusions: everything not excluded; the defaults apply relative to the volume.
      {"/", {}, {}, "./etc/passwd", false, true},
      {"/", {}, {}, "./var/log", true, false},
      {"/", {}, {}, "./var/log/syslog", false, false},
      {"/", {}, {}, "./var/logs", true, true},
      {"/", {}, {}, "./home/u/.cache/x", false, false},
      {"/", {}, {}, "./home/u/.mozilla/firefox/ab.default/cache2/e", false, false},
      {"/", {}, {}, "./home/u/.config/google-chrome/Default/Code Cache/js", false, false},
      {"/", {}, {}, "./home/u/.config/google-chrome/Default/Preferences", false, true},
      {"/", {}, {}, "./node_modules", true, false},
      {"/", {}, {}, "./src/node_modules", true, true},  // only at the volume root
      {"/", {}, {}, "./a/b/.orvel", true, false},
      {"/", {}, {}, "./srv/config.sqlite-wal", false, false},
      {"/", {}, {}, "./srv/config.sqlite", false, true},
      {"/", {}, {}, "./data/lost+found", true, false},
      {"/", {}, {}, "./swapfile", false, false},
      {"/home", {}, {}, "./u/.cache", true, false},
      {"/home", {}, {}, "./var/log", true, true},  // "/var/log/" is not on this volume
      {"/home", {}, {}, "./.orvel", true, false},
      // Inclusions: partial for folders on the way, never for files.
      {"/", {"/home/bob/docs"}, {}, "./home", true, true},
      {"/", {"/home/bob/docs"}, {}, "./home/alice", true, false},
      {"/", {"/home/bob/docs"}, {}, "./home/readme", false, false},
      {"/", {"/home/bob/docs"}, {}, "./home/bob/docs/a/b.txt", false, true},
      // An exclusion wins over an inclusion.
      {"/", {"/home/bob/docs"}, {"/home/bob/docs/tmp/"}, "./home/bob/docs/tmp/x", false, false},
      {"/", {"/home/bob/docs"}, {}, "./home/bob/docs/.orvel", true, false},
      // Case does not matter; wildcards and special characters.
      {"/", {"/Home/Bob"}, {}, "./home/BOB/x", false, true},
      {"/", {}, {"*/*.log"}, "./app.LOG", false, false},
      {"/", {}, {"*/file?.log"}, "./file10.log", false, true},
      {"/", {"/srv/my data (1)/"}, {}, "./srv/my data (1)/f", false, true},
      {"/", {"/srv/caf\xc3\xa9"}, {}, "./srv/CAF\xc3\x89/f", false, true},
      // An inclusion naming the mount point itself takes in the whole volume.
      {"/data", {"/data"}, {}, "./projects/x", false, true},
      {"/data", {"/DATA"}, {}, "./projects/x", false, true},
      {"/data", {"/data/"}, {}, "./projects/x", false, true},
      {"/data/", {"/data"}, {}, "./projects/x", false, true},
      // An inclusion on another volume leaves nothing here but the root.
      {"/data", {"/other"}, {}, "./projects/x", false, false},
      {"/data", {"/database"}, {}, "./projects", true, false},
  };
  for (const Case& c : cases) {
    const PathFilter f = VolumeFilter(c.mount, c.inclusions, c.exclusions);
    EXPECT_EQ(f.IsPathIncluded(c.path, c.folder), c.want)
        << c.mount << " " << c.path << " folder=" << c.folder;
  }
}

TEST(PathFilterTest, NoMatchersKeepEverything) {
  const PathFilter f;
  EXPECT_TRUE(f.IsPathIncluded("./var/log", true));
}

}  // namespace
}  // namespace tree

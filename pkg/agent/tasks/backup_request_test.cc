/*
 * Exercises the backup request without running a backup: which mount points its policy admits,
 * which paths pass the filter made from that policy, and how the request reads as JSON and back.
 * The policy tests are tables, and each row gets a request of its own from WithPolicy, so rows
 * share no state and can be reordered. Volume checks take absolute mount points, while filter
 * checks take paths relative to the volume, such as "./a". The last test covers the mark that
 * tells a backup warning from an ordinary error.
 */
#include "pkg/agent/tasks/backup_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::tasks {
namespace {

BackupRequest WithPolicy(std::vector<std::string> inclusions, std::vector<std::string> exclusions) {
  BackupRequest r;
  for (auto& p : inclusions) r.Policy.add_inclusions(p);
  for (auto& p : exclusions) r.Policy.add_exclusions(p);
  return r;
}

TEST(BackupRequest, IsVolumeIncluded) {
  struct Case {
    std::vector<std::string> inclusions, exclusions;
    const char* mountpoint;
    bool want;
  };
  // Inclusions and exclusions are matched in opposite directions. An inclusion below the mount
  // point admits the volume, as "/data/x" does for "/data", because part of it is wanted; an
  // exclusion below it, "/home/user" for "/home", must not drop the rest. The "/DATA/É" row shows
  // that a non-ASCII letter does not upset the case-insensitive match.
  const std::vector<Case> cases = {
      {{}, {}, "/home", true},
      {{}, {"/HOME"}, "/home", false},         // compared lower-cased
      {{}, {"/home/user"}, "/home", true},     // a folder inside does not exclude the volume
      {{"*"}, {}, "/data", true},              // "*" admits every volume...
      {{"*"}, {"/data"}, "/data", false},      // ...that is not excluded
      {{"/Data"}, {}, "/data", true},          // equal
      {{"/data/x"}, {}, "/data", true},        // below
      {{"/homework/a"}, {}, "/home", true},    // a plain text prefix, no separator check
      {{"/srv/a"}, {}, "/", true},             // every absolute inclusion admits the root
      {{"/srv/a"}, {}, "/data", false},        // nothing matches
      {{"/data"}, {"/data"}, "/data", false},  // an exclusion wins
      {{"/DATA/É"}, {}, "/data", true},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the trace prints their inputs to identify a failing one.
    SCOPED_TRACE(::testing::Message()
                 << c.mountpoint << " incl=" << ::testing::PrintToString(c.inclusions)
                 << " excl=" << ::testing::PrintToString(c.exclusions));
    EXPECT_EQ(WithPolicy(c.inclusions, c.exclusions).IsVolumeIncluded(c.mountpoint), c.want);
  }
}

TEST(BackupRequest, CreatePathFilter) {
  struct Probe {
    const char* path;
    // Tells the filter whether the probed path is a folder; the strings alone do not show it.
    bool folder;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<std::string> inclusions, exclusions;
    const char* mountpoint;
    bool has_include;
    std::vector<Probe> probes;
  };
  // Policy paths are absolute and probes are relative: with mount point "/data", the inclusion
  // "/data/keep" admits "./keep/f", and the exclusion "/data/keep/tmp" then takes "./keep/tmp/f"
  // out again.
  const std::vector<Case> cases = {
      {"no inclusions: everything but the exclusions and the defaults",
       {},
       {"/data/skip"},
       "/data",
       false,
       {{"./a", false, true},
        {"./skip", true, false},
        {"./skip/x", false, false},
        {"./lost+found", true, false}}},
      {"an inclusion naming the mount point includes the whole volume",
       {"/data"},
       {},
       "/data",
       true,
       {{"./a", false, true}, {"./b/c", false, true}}},
      {"inclusions below the mount point narrow it; exclusions still win",
       {"/data/keep"},
       {"/data/keep/tmp"},
       "/data",
       true,
       {{"./keep", true, true},
        {"./keep/f", false, true},
        {"./keep/tmp/f", false, false},
        {"./other", false, false}}},
      {"an inclusion on another volume leaves this one with nothing but its root",
       {"/srv/a"},
       {},
       "/data",
       true,
       {{".", true, true}, {"./a", false, false}, {"./srv", true, false}}},
      {"default exclusions are made relative to the volume",
       {},
       {},
       "/",
       false,
       {{"./proc/1", false, false}, {"./etc/hosts", false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BackupRequest r = WithPolicy(c.inclusions, c.exclusions);
    const tree::PathFilter f = r.CreatePathFilter(c.mountpoint);
    // A null Include means no restriction. An inclusion that lies on another volume must therefore
    // still give a non-null one, or "/srv/a" would let in the whole of "/data".
    EXPECT_EQ(f.Include != nullptr, c.has_include);
    // Present even when the policy excludes nothing, since the default exclusions, such as
    // "./proc/1" on the root volume, go through it.
    EXPECT_NE(f.Exclude, nullptr);
    for (const Probe& p : c.probes) {
      EXPECT_EQ(f.IsPathIncluded(p.path, p.folder), p.want) << p.path;
    }
    // The policy itself is left as it was.
    EXPECT_EQ(r.Policy.inclusions_size(), static_cast<int>(c.inclusions.size()));
  }
}

TEST(BackupRequest, JSONKeysInOrderAndBack) {
  BackupRequest r = WithPolicy({"/a"}, {});
  r.CommanderHost = "c:1";
  r.StorageHost = "s:2";
  r.AccessToken = "tok";
  r.AgentID = "asset-1";
  r.BackupID = "b-1";
  r.EncryptionKey = "k";
  auto text = r.ToJSON();
  ASSERT_TRUE(text.ok()) << text.status().message();
  // The exact text pins key names and order; an empty exclusion list is left out of "policy".
  EXPECT_EQ(*text, R"({"commander":"c:1","storage":"s:2","token":"tok","agentID":"asset-1",)"
                   R"("backupID":"b-1","key":"k","policy":{"inclusions":["/a"]}})");
  auto back = BackupRequest::FromJSON(*text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  // Serialising again compares the fields without needing an equality operator on the request.
  EXPECT_EQ(back->ToJSON().value(), *text);
  // A number where a string belongs and an array at the top level are both refused.
  EXPECT_FALSE(BackupRequest::FromJSON(R"({"token":1})").ok());
  EXPECT_FALSE(BackupRequest::FromJSON("[]").ok());
}

// A deep "policy" is refused before anything recurses over it, not by running out of stack.
TEST(BackupRequest, DeepPolicyIsRefusedWithAClearError) {
  // Far beyond the limit of 512, with the brackets balanced so that depth is the one thing wrong
  // with the text.
  const int depth = 100000;
  auto r = BackupRequest::FromJSON(R"({"token":"t","policy":)" + std::string(depth, '[') +
                                   std::string(depth, ']') + "}");
  EXPECT_EQ(r.status().message(),
            "failed to parse backup request: JSON nested deeper than 512 levels");
  EXPECT_TRUE(base::Is(r.status(), base::kInvalidArgument));
}

TEST(BackupErrors, WarningKeepsTheTextAndIsRecognised) {
  const base::Status err = base::Status::Error("failed to traverse volume v - denied");
  const base::Status w = backupWarning(err);
  EXPECT_EQ(w.message(), err.message());
  EXPECT_TRUE(IsBackupWarning(w));
  // The mark survives wrapping, so callers may add context to a warning without turning it into an
  // error.
  EXPECT_TRUE(IsBackupWarning(base::Wrap(w, "outer")));
  // Both statuses carry the same text, so recognition cannot rest on the message.
  EXPECT_FALSE(IsBackupWarning(err));
}

}  // namespace
}  // namespace agent::tasks

// The schema of the tracking index, built up by ordered scripts. Each script runs exactly once per
// file; never change one that has shipped, add a new one instead.
#include <string>
#include <vector>

#include "pkg/tree/index.h"

namespace tree {
namespace {

// Indexes written before the stamp existed get one computed from their content; the condition
// (some row in tree or blocks) is checked after aggregating, since an aggregate over no rows still
// gives a row.
constexpr char kLegacyStampSecondForm[] = R"sql(
INSERT INTO config(key, value)
SELECT 'tree_stamp', hex(md5_agg(h ORDER BY t)) FROM (
  SELECT 1 AS t, (SELECT md5_agg(attr_hash, data_hash) FROM tree) AS h
  UNION ALL
  SELECT 2, (SELECT md5_agg(hash) FROM blocks))
WHERE true
HAVING (SELECT count(*) FROM tree) + (SELECT count(*) FROM blocks) > 0
ON CONFLICT DO NOTHING;
)sql";

// Clears the data hash of every row in `bad` and of all their ancestors.
std::string InvalidateUpwards(const std::string& bad_rows) {
  return R"sql(
WITH RECURSIVE bad(id) AS (
  )sql" + bad_rows +
         R"sql(
  UNION
  SELECT t.parent_id FROM tree t JOIN bad b ON t.id = b.id WHERE t.parent_id IS NOT NULL)
UPDATE tree SET data_hash = NULL WHERE id IN (SELECT id FROM bad);
)sql";
}

std::vector<std::string> Build() {
  std::vector<std::string> m;
  // 1
  m.push_back(R"sql(
CREATE TABLE tree (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  attr_hash BLOB,
  data_hash BLOB);
CREATE UNIQUE INDEX tree_path_index ON tree(path);
CREATE INDEX tree_parent_index ON tree(parent_id);
)sql");
  // 2
  m.push_back(R"sql(
CREATE TABLE config (key TEXT NOT NULL UNIQUE, value TEXT NOT NULL);
)sql");
  // 3
  m.push_back(R"sql(
CREATE TABLE blocks (
  node_id INTEGER NOT NULL,
  offset INTEGER NOT NULL,
  hash BLOB NOT NULL,
  FOREIGN KEY (node_id) REFERENCES tree(id) ON DELETE CASCADE);
CREATE UNIQUE INDEX blocks_node_id_offset_index ON blocks(node_id, offset);
)sql");
  // 4: keep only the last component of each path (after its last backslash). The split is done on
  // bytes so that names that are not valid UTF-8 keep their bytes.
  m.push_back(R"sql(
DROP INDEX tree_path_index;
UPDATE tree
   SET path = CAST(substr(CAST(path AS BLOB),
                          length(CAST(rtrim(path, replace(path, '\', '')) AS BLOB)) + 1) AS TEXT)
 WHERE path <> '\';
ALTER TABLE tree RENAME COLUMN path TO name;
CREATE UNIQUE INDEX tree_parent_name_index ON tree(parent_id, name);
)sql");
  // 5: legacy stamp, first form.
  m.push_back(R"sql(
INSERT INTO config(key, value)
SELECT 'tree_stamp', hex(md5_agg(attr_hash, data_hash ORDER BY type_order, first_key, second_key))
  FROM (SELECT 1 AS type_order, id AS first_key, 0 AS second_key, attr_hash, data_hash FROM tree
        UNION ALL
        SELECT 2, node_id, offset, NULL, hash FROM blocks)
 WHERE true
HAVING count(*) > 0
ON CONFLICT DO NOTHING;
)sql");
  // 6: legacy stamp, second form; the parent becomes a nullable foreign key, and rows whose parent
  // is gone (other than the old root) are deleted with their subtrees.
  m.push_back(std::string(kLegacyStampSecondForm) + R"sql(
ALTER TABLE tree RENAME COLUMN parent_id TO old_parent_id;
ALTER TABLE tree ADD COLUMN parent_id INTEGER REFERENCES tree(id) ON DELETE CASCADE;
UPDATE tree SET parent_id = old_parent_id WHERE old_parent_id IN (SELECT id FROM tree);
DELETE FROM tree WHERE parent_id IS NULL AND name <> '\';
DROP INDEX tree_parent_index;
CREATE INDEX tree_parent_index ON tree(parent_id);
DROP INDEX tree_parent_name_index;
CREATE UNIQUE INDEX tree_parent_name_index ON tree(parent_id, name);
CREATE UNIQUE INDEX tree_root_name_index ON tree(name) WHERE parent_id IS NULL;
ALTER TABLE tree DROP COLUMN old_parent_id;
)sql");
  // 7: legacy stamp, second form again; rows whose name is not valid UTF-8 are dropped and their
  // ancestors made to compare as changed.
  m.push_back(std::string(kLegacyStampSecondForm) +
              InvalidateUpwards("SELECT id FROM tree WHERE NOT valid_utf8(name)") + R"sql(
DELETE FROM tree WHERE NOT valid_utf8(name);
)sql");
  // 8
  m.push_back(R"sql(
ALTER TABLE tree ADD COLUMN type INTEGER NOT NULL DEFAULT 0;
UPDATE tree
   SET type = CASE WHEN EXISTS (SELECT 1 FROM tree c WHERE c.parent_id = tree.id) THEN 2 ELSE 1 END;
)sql");
  // 9: legacy stamp, third form.
  m.push_back(R"sql(
INSERT INTO config(key, value)
SELECT 'tree_stamp', hex(md5_agg(h ORDER BY t)) FROM (
  SELECT 1 AS t, (SELECT md5_agg(attr_hash, data_hash ORDER BY id) FROM tree) AS h
  UNION ALL
  SELECT 2, (SELECT md5_agg(hash ORDER BY node_id, offset) FROM blocks))
WHERE true
HAVING (SELECT count(*) FROM tree) + (SELECT count(*) FROM blocks) > 0
ON CONFLICT DO NOTHING;
)sql");
  // 10
  m.push_back(R"sql(
UPDATE tree SET name = '/' WHERE name = '\';
)sql");
  // 11: folder hashes that do not follow the layout of the tree (each child's name, data hash and
  // attribute hash, in name order) are cleared, with those of their ancestors.
  m.push_back(InvalidateUpwards(R"sql(SELECT p.id FROM tree p
   WHERE p.type = 2 AND p.data_hash IS NOT NULL
     AND p.data_hash IS NOT (SELECT md5_agg(CAST(c.name AS BLOB), c.data_hash, c.attr_hash
                                            ORDER BY c.name)
                               FROM tree c WHERE c.parent_id = p.id))sql"));
  // 12
  m.push_back(R"sql(
UPDATE tree SET name = '.' WHERE name = '/';
)sql");
  return m;
}

}  // namespace

const std::vector<std::string>& TrackingIndexMigrations() {
  static const std::vector<std::string>* const migrations = new std::vector<std::string>(Build());
  return *migrations;
}

}  // namespace tree

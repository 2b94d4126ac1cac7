// The INI reader of the seed file: a flat list of section/key/value entries in file order.
#ifndef ORVEL_PKG_SINKKIT_INI_H_
#define ORVEL_PKG_SINKKIT_INI_H_

#include <string>
#include <vector>

#include "pkg/base/status.h"

namespace sinkkit {

// One setting. Group is the section name, empty before the first section line.
struct GroupKeyValue {
  std::string Group;
  std::string Key;
  std::string Value;

  friend bool operator==(const GroupKeyValue&, const GroupKeyValue&) = default;
};

// Reads the file line by line (LF or CRLF line ends; a line including its end must fit in 65536
// bytes). A line "[name]" (name of ASCII letters, digits and "_", blanks around allowed) sets the
// current section; a line "key = value" (key of the same characters, blanks around the key and
// "=" dropped, trailing blanks of the value dropped) adds an entry; every other line is ignored.
// Names and values are taken as written: no case change, no merging, no unquoting.
//
// Fails with "failed to open file - <cause>" or, on a read error or an over-long line, with
// "error reading file - <cause>"; no entries are returned then.
base::Result<std::vector<GroupKeyValue>> ParseInitializationFile(const std::string& path);

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_INI_H_

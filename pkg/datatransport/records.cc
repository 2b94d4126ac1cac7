/*
 * Turns a map entry into a backup type through a list of accepted values, so a newly declared type
 * reads as IGNORE until listed.
 */
#include "pkg/datatransport/records.h"

#include <string>

namespace datatransport {

BackupType BackupTypeOf(const VolumeBackupTypeMap& types, std::string_view guid) {
  const auto it = types.map().find(std::string(guid));
  if (it == types.map().end()) return IGNORE;
  switch (it->second) {
    case FULL:
    case INCREMENTAL:
    case TIME_INCREMENTAL:
      return static_cast<BackupType>(it->second);
    default:
      return IGNORE;
  }
}

}  // namespace datatransport

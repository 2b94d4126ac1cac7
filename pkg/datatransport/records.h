// Reading the storage's per-volume decision of a backup.
#ifndef ORVEL_PKG_DATATRANSPORT_RECORDS_H_
#define ORVEL_PKG_DATATRANSPORT_RECORDS_H_

#include <string_view>

#include "pkg/datatransport/datatransport.pb.h"

namespace datatransport {

// The kind of backup the storage wants for the volume `guid`: FULL, INCREMENTAL or
// TIME_INCREMENTAL as the map says, and IGNORE for a volume missing from the map and for any
// number outside 1 to 3 (the map keeps undeclared numbers as they came).
BackupType BackupTypeOf(const VolumeBackupTypeMap& types, std::string_view guid);

}  // namespace datatransport

#endif  // ORVEL_PKG_DATATRANSPORT_RECORDS_H_

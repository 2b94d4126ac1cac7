// Constants of the backup layout that the tracking index and the storage transfer share: the
// fixed grid of data blocks and the stamp of a tree that has none. Defined once here; the
// packages keep their own names for them.
#ifndef ORVEL_PKG_SINKKIT_LAYOUT_H_
#define ORVEL_PKG_SINKKIT_LAYOUT_H_

#include <cstdint>
#include <string_view>

namespace sinkkit {

// File content is hashed, compared and sent in blocks of this many bytes at multiples of it; the
// last block of a file holds the rest.
inline constexpr int64_t kDataBlockSize = 262144;  // 256 KiB

// The tree stamp of a volume whose tracking index records none.
inline constexpr std::string_view kEmptyTreeStamp = "00000000-0000-0000-0000-ffffffffffff";

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_LAYOUT_H_

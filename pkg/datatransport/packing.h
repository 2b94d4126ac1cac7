// Packing the items of one volume attempt into SendFilesRequest bundles.
//
// Items (a `file` header or a `data` block) enter the open bundle in the order given, each counted
// with the encoded size of its own File or Block message. When an item would take the count over
// the cap, the open bundle goes out first and the item opens the next one; an item larger than
// the cap alone forms a bundle by itself. A bundle whose first item is a block gets, in front, a
// copy of the last header of the earlier bundles (not counted), so no request ever holds a block
// without its file's header before it.
#ifndef ORVEL_PKG_DATATRANSPORT_PACKING_H_
#define ORVEL_PKG_DATATRANSPORT_PACKING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/datatransport/datatransport.pb.h"
#include "pkg/sinkkit/bundler.h"
#include "pkg/sinkkit/layout.h"

namespace datatransport {

// The cap on the counted content of one SendFilesRequest.
inline constexpr uint64_t kSendBundleSize = 2097152;
// A data block: the last block of a file is shorter.
inline constexpr uint64_t kBlockSize = sinkkit::kDataBlockSize;
// The most Error records in one SendBackupErrorsRequest.
inline constexpr size_t kMaxErrorsPerRequest = 512;
// Every telemetry piece but the last has exactly this many bytes.
inline constexpr uint64_t kTelemetryPieceSize = 1048576;
// The tree stamp sent for a volume whose tracking index records none.
inline constexpr std::string_view kNoTreeStamp = sinkkit::kEmptyTreeStamp;

// The fields every SendFilesRequest of one volume attempt carries.
struct SendFilesHeader {
  std::string backup_uuid;
  std::string volume_uuid;
  std::string key;
  std::string asset_uuid;
  uint64_t backup_size_max = 0;
};

// The counted size of an item: the encoded size of its File or Block alone (0 for an empty one).
uint64_t CountedSize(const SendFilesRequest::Content& item);

// Builds the request for one batch. When the batch opens with a block, a copy of `*last_header`
// goes in front. On success `*last_header` becomes the batch's last header.
// Errors (nothing changed): kInvalidArgument for an empty batch, or for a batch that opens with a
// block while there is no earlier header.
base::Result<SendFilesRequest> BuildSendFilesRequest(
    const SendFilesHeader& header, const std::vector<SendFilesRequest::Content>& batch,
    std::optional<File>* last_header);

// Packs the items of one volume attempt and hands each finished request to a sink.
//
// The sink runs inside AddFile/AddBlock/Flush, in the packer's thread. When it fails, the call
// returns its error and nothing changes: the open bundle keeps its items, the item that would
// have opened the next one is not added, and a later call hands over the same bundle again.
// Not thread-safe: one packer belongs to one task.
class SendFilesPacker {
 public:
  using Sink = std::function<base::Status(SendFilesRequest request)>;

  SendFilesPacker(SendFilesHeader header, Sink sink, uint64_t cap = kSendBundleSize);
  SendFilesPacker(const SendFilesPacker&) = delete;
  SendFilesPacker& operator=(const SendFilesPacker&) = delete;

  base::Status AddFile(File file);
  // Error kInvalidArgument "block without file header" (nothing added) when no header came first.
  base::Status AddBlock(Block block);
  // Hands over the open bundle, if it holds anything.
  base::Status Flush();

  // The counted size of the open bundle.
  uint64_t size() const { return bundler_.Size(); }

 private:
  base::Status Add(SendFilesRequest::Content item);
  base::Status HandOver(std::vector<SendFilesRequest::Content>& batch);

  const SendFilesHeader header_;
  const Sink sink_;
  sinkkit::Bundler<SendFilesRequest::Content> bundler_;
  bool open_has_header_ = false;  // the open bundle holds a header of its own
  std::optional<File> last_header_;
};

}  // namespace datatransport

#endif  // ORVEL_PKG_DATATRANSPORT_PACKING_H_

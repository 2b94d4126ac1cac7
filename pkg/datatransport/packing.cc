/*
 * Groups file headers and data blocks into requests of limited size and hands them to a sink.
 * AddFile and AddBlock wrap their argument as a content item for Add, which passes it to the
 * bundler with its size; the bundler calls back HandOver, which builds and sends the request.
 * last_header_ links one bundle to the next and moves on only after the sink has accepted a
 * request.
 */
#include "pkg/datatransport/packing.h"

#include <utility>

namespace datatransport {

uint64_t CountedSize(const SendFilesRequest::Content& item) {
  switch (item.content_type_case()) {
    case SendFilesRequest::Content::kFile:
      return item.file().ByteSizeLong();
    case SendFilesRequest::Content::kData:
      return item.data().ByteSizeLong();
    case SendFilesRequest::Content::CONTENT_TYPE_NOT_SET:
      break;
  }
  return 0;
}

base::Result<SendFilesRequest> BuildSendFilesRequest(
    const SendFilesHeader& header, const std::vector<SendFilesRequest::Content>& batch,
    std::optional<File>* last_header) {
  if (batch.empty()) {
    return base::Status::FromKind(base::kInvalidArgument, "empty bundle");
  }
  SendFilesRequest req;
  req.set_backup_uuid(header.backup_uuid);
  req.set_volume_uuid(header.volume_uuid);
  req.set_key(header.key);
  req.set_asset_uuid(header.asset_uuid);
  req.set_backup_size_max(header.backup_size_max);
  if (batch.front().has_data()) {
    if (!last_header->has_value()) {
      return base::Status::FromKind(base::kInvalidArgument, "block without file header");
    }
    *req.add_content()->mutable_file() = **last_header;
  }
  const File* last = nullptr;
  for (const SendFilesRequest::Content& item : batch) {
    *req.add_content() = item;
    if (item.has_file()) last = &item.file();
  }
  // A batch of blocks alone leaves the earlier header in place for the next bundle.
  if (last != nullptr) *last_header = *last;
  return req;
}

SendFilesPacker::SendFilesPacker(SendFilesHeader header, Sink sink, uint64_t cap)
    : header_(std::move(header)),
      sink_(std::move(sink)),
      bundler_([this](std::vector<SendFilesRequest::Content>& batch) { return HandOver(batch); },
               cap) {}

base::Status SendFilesPacker::AddFile(File file) {
  SendFilesRequest::Content item;
  *item.mutable_file() = std::move(file);
  return Add(std::move(item));
}

base::Status SendFilesPacker::AddBlock(Block block) {
  SendFilesRequest::Content item;
  *item.mutable_data() = std::move(block);
  return Add(std::move(item));
}

base::Status SendFilesPacker::Add(SendFilesRequest::Content item) {
  if (item.has_data() && !last_header_.has_value() && !open_has_header_) {
    return base::Status::FromKind(base::kInvalidArgument, "block without file header");
  }
  const bool is_header = item.has_file();
  // Measured before the move below empties the item.
  const uint64_t item_size = CountedSize(item);
  RETURN_IF_ERROR(bundler_.Add(std::move(item), item_size));
  // Set only after the bundler's Add, which may first hand over the previous bundle; HandOver then
  // clears the flag, and a value set earlier would be lost for the header that opens the new
  // bundle.
  if (is_header) open_has_header_ = true;
  return base::OkStatus();
}

base::Status SendFilesPacker::Flush() { return bundler_.Flush(); }

base::Status SendFilesPacker::HandOver(std::vector<SendFilesRequest::Content>& batch) {
  // Works on a copy, so a failed build or sink leaves the member as it was for the retry.
  std::optional<File> last_header = last_header_;
  ASSIGN_OR_RETURN(SendFilesRequest req, BuildSendFilesRequest(header_, batch, &last_header));
  RETURN_IF_ERROR(sink_(std::move(req)));
  last_header_ = std::move(last_header);
  open_has_header_ = false;
  return base::OkStatus();
}

}  // namespace datatransport

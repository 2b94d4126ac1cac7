#include "pkg/agent/tasks/helpers/indexed_handle.h"

#include <utility>

namespace agent::tasks::helpers {

base::Status IndexedHandle::OpenHandle(int64_t syn, const OpenFunc& open) {
  if (syn == syn_) return base::OkStatus();
  (void)Close();  // the previous entry is done with; its close error no longer matters
  syn_ = syn;
  base::Result<std::unique_ptr<filesystem::FileReadWriter>> opened = open();
  if (!opened.ok()) return opened.status();
  handle_ = std::move(*opened);
  return base::OkStatus();
}

base::Status IndexedHandle::Close() {
  if (handle_ == nullptr) return base::OkStatus();
  base::Status s = handle_->Close();
  handle_.reset();
  return s;
}

}  // namespace agent::tasks::helpers

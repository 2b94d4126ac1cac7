// IndexedHandle: at most one open file, tagged with the number of the restore entry it belongs
// to, so that consecutive blocks of one entry reuse the open file and a block of another entry
// closes it and opens the next.
#ifndef ORVEL_PKG_AGENT_TASKS_HELPERS_INDEXED_HANDLE_H_
#define ORVEL_PKG_AGENT_TASKS_HELPERS_INDEXED_HANDLE_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/base/status.h"
#include "pkg/filesystem/filesystem.h"

namespace agent::tasks::helpers {

// Not thread-safe: one task uses it.
class IndexedHandle {
 public:
  using OpenFunc = std::function<base::Result<std::unique_ptr<filesystem::FileReadWriter>>()>;

  IndexedHandle() = default;
  ~IndexedHandle() { (void)Close(); }  // best effort
  IndexedHandle(const IndexedHandle&) = delete;
  IndexedHandle& operator=(const IndexedHandle&) = delete;

  // When `syn` differs from the recorded one: closes the held file (its error is dropped),
  // records `syn` and calls `open`; its failure is returned and no file is held. When `syn` is
  // the recorded one nothing happens and the result is OK, whether a file is held or not: an
  // entry whose open failed once is not opened again.
  base::Status OpenHandle(int64_t syn, const OpenFunc& open);
  // The held file, or nullptr.
  filesystem::FileReadWriter* GetHandle() const { return handle_.get(); }
  // Closes the held file, if any, and returns its close error. The recorded syn stays.
  base::Status Close();

  int64_t syn() const { return syn_; }

 private:
  std::unique_ptr<filesystem::FileReadWriter> handle_;
  int64_t syn_ = -1;
};

}  // namespace agent::tasks::helpers

#endif  // ORVEL_PKG_AGENT_TASKS_HELPERS_INDEXED_HANDLE_H_

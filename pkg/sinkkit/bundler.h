// A size-capped batcher: collects items until the next one would push the batch over the cap,
// then hands the batch to a callback and starts a new one.
#ifndef ORVEL_PKG_SINKKIT_BUNDLER_H_
#define ORVEL_PKG_SINKKIT_BUNDLER_H_

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "pkg/base/status.h"

namespace sinkkit {

// A record the caller fills with OnBundle and MaxSize (or builds with both). A batch never sums to
// more than MaxSize, except a batch of one item that alone exceeds it. An empty batch is never
// handed over.
//
// Belongs to one task (no lock); OnBundle runs in that task, inside Add or Flush. On an OnBundle
// failure the batch is kept as it was, so a later Flush hands over the same items again.
template <typename T>
struct Bundler {
  // Receives the items of one batch in the order added. The vector is only valid during the call;
  // the callback may move items out of it only when it then succeeds.
  using OnBundleFunc = std::function<base::Status(std::vector<T>& items)>;

  Bundler() = default;
  Bundler(OnBundleFunc on_bundle, uint64_t max_size)
      : OnBundle(std::move(on_bundle)), MaxSize(max_size) {}

  OnBundleFunc OnBundle;
  uint64_t MaxSize = 0;

  // When the batch is not empty and the item would take it over MaxSize, first hands the batch to
  // OnBundle; a failure is returned and neither the batch nor the item is changed or added. Then
  // appends the item.
  base::Status Add(T item, uint64_t item_size) {
    if (!bundle_.empty() && MaxSize < size_ + item_size) RETURN_IF_ERROR(Flush());
    bundle_.push_back(std::move(item));
    size_ += item_size;
    return base::OkStatus();
  }

  // Hands a non-empty batch to OnBundle and empties it on success; keeps it on failure.
  base::Status Flush() {
    if (bundle_.empty()) return base::OkStatus();
    RETURN_IF_ERROR(OnBundle(bundle_));
    bundle_.clear();
    size_ = 0;
    return base::OkStatus();
  }

  // The summed size of the items held.
  uint64_t Size() const { return size_; }

 private:
  std::vector<T> bundle_;
  uint64_t size_ = 0;
};

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_BUNDLER_H_

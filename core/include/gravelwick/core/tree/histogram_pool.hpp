#pragma once
// Reusable flat histogram buffers.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace gravelwick_core::tree {

// A pool of equally sized flat buffers, handed out by index and reused, so a
// growth allocates a handful of buffers (about one per tree level) instead of
// one per node.
template <typename T>
class HistogramPool {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  explicit HistogramPool(std::size_t buffer_size = 0) : size_(buffer_size) {}

  std::size_t buffer_size() const { return size_; }

  // A buffer of `buffer_size()` entries with unspecified contents.
  std::size_t acquire() {
    if (!free_.empty()) {
      const std::size_t id = free_.back();
      free_.pop_back();
      return id;
    }
    buffers_.emplace_back(size_);
    return buffers_.size() - 1;
  }
  // A buffer of `buffer_size()` zeros.
  std::size_t acquire_zeroed() {
    const std::size_t id = acquire();
    std::fill(buffers_[id].begin(), buffers_[id].end(), T{});
    return id;
  }
  // A buffer holding a copy of `other`'s buffer `id` (of the same size).
  std::size_t acquire_copy(const HistogramPool& other, std::size_t id) {
    const std::size_t own = acquire();
    std::copy_n(other.data(id), size_, data(own));
    return own;
  }
  void release(std::size_t id) {
    if (id != kNone) free_.push_back(id);
  }
  T* data(std::size_t id) { return buffers_[id].data(); }
  const T* data(std::size_t id) const { return buffers_[id].data(); }
  std::span<T> span(std::size_t id) { return buffers_[id]; }

 private:
  std::size_t size_;
  std::vector<std::vector<T>> buffers_;
  std::vector<std::size_t> free_;
};

}  // namespace gravelwick_core::tree

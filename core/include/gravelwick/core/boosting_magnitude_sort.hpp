#pragma once
// The order a boosting round ranks its candidate rows in: gradient magnitude
// descending in the IEEE total order, equal magnitudes in candidate order.
//
// The (key, position) entries are made in blocks, which also take the bits
// every key shares, and then sorted by the project's stable radix sort, which
// skips those bits. On a pool both steps use every worker; a stable sort has
// one result, so the order is the same whatever the worker count.
//
// Buffers are kept between calls: sorting as many candidates again allocates
// no entry buffer.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gravelwick_data {
class Pool;
}  // namespace gravelwick_data

namespace gravelwick_core::boosting {

class MagnitudeSort {
 public:
  // Sorts the candidate positions 0 .. m-1, where position i stands for
  // gradients[rows[i]] (gradients[i] when `rows` is empty, m then being the
  // gradient count); on `pool` when one is given.
  void sort(std::span<const double> gradients, std::span<const std::size_t> rows, gravelwick_data::Pool* pool);

  // Candidate position at sorted rank k.
  std::size_t position(std::size_t k) const {
    return static_cast<std::size_t>(entries_[k].position & ~kSignBit);
  }
  // Its gradient, bit for bit: the magnitude from the key, the sign kept
  // with the position (so that a caller need not read the gradient again).
  double gradient(std::size_t k) const {
    const Entry& entry = entries_[k];
    return std::bit_cast<double>((~entry.key & ~kSignBit) | (entry.position & kSignBit));
  }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
  struct Entry {
    std::uint64_t key;       // ascending key = descending magnitude
    std::uint64_t position;  // and the gradient's sign in the top bit
  };
  std::vector<Entry> entries_;
  std::vector<Entry> scratch_;
  std::size_t size_ = 0;
};

}  // namespace gravelwick_core::boosting

#pragma once
// The order a boosting round ranks its candidate rows in: gradient magnitude
// descending in the IEEE total order, equal magnitudes in candidate order.
//
// Each candidate becomes one 8-byte item: the high bits hold the top varying
// bits of its key (the magnitude's bits complemented, so that ascending keys
// are descending magnitudes), the low bits its position. The project's stable
// radix sort orders the items by those high bits, which keeps equal prefixes
// in position order; runs of equal prefixes are then ordered by their whole
// keys. Items of half the size and a key of at most 32 varying bits move far
// less memory than sorting the whole keys with their positions.
//
// On a pool every step uses its workers; a stable sort has one result, so the
// order is the same whatever the worker count.
//
// Buffers are kept between calls: sorting as many candidates again allocates
// nothing.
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
  // gradient count); on `pool` when one is given. Both spans are read again by
  // `gradient` and must outlive the sorted order.
  void sort(std::span<const double> gradients, std::span<const std::size_t> rows, gravelwick_data::Pool* pool);

  // Candidate position at sorted rank k.
  std::size_t position(std::size_t k) const { return static_cast<std::size_t>(items_[k] & position_mask_); }
  // Starts fetching rank k's entry.
  void prefetch(std::size_t k) const { __builtin_prefetch(items_.data() + k); }
  // Its gradient, bit for bit.
  double gradient(std::size_t k) const { return gradients_[row(position(k))]; }
  std::size_t size() const { return size_; }

 private:
  std::size_t row(std::size_t position) const { return rows_.empty() ? position : rows_[position]; }
  std::uint64_t key(std::size_t position) const;
  struct Keyed {
    std::uint64_t key;
    std::uint64_t item;
  };
  // Orders items_[begin, end) (one run of equal prefixes, in position order)
  // by whole keys, stably; a long run is sorted in `run` with `spare`.
  void order_run(std::size_t begin, std::size_t end, std::vector<Keyed>& run, std::vector<Keyed>& spare);
  std::span<const double> gradients_;
  std::span<const std::size_t> rows_;
  std::vector<std::uint64_t> items_;  // prefix << position_bits | position
  std::vector<std::uint64_t> scratch_;
  std::vector<Keyed> run_;  // a long run's items with their keys
  std::vector<Keyed> run_scratch_;
  std::uint64_t position_mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace gravelwick_core::boosting

#pragma once
// The order a boosting round ranks its candidate rows in: gradient magnitude
// descending in the IEEE total order, equal magnitudes in candidate order.
//
// A stable LSD radix sort. Only the key bits that differ between candidates
// are sorted on (a key's constant high and low bits are dropped), in as few
// passes of at most 11 bits as cover them. The first passes move (key,
// position) pairs; as soon as the key bits still to sort and the position fit
// in 64 bits, the pairs are packed into single words, which halves the bytes
// every later pass moves. On the current oneTBB arena the counting and the
// scattering of every pass run over blocks of candidates whose counts are
// combined by exact prefix sums, so the order is the one stable order whatever
// the worker count and the scheduling.
//
// Buffers are kept between calls: sorting as many candidates again allocates
// nothing.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gravelwick_core::boosting {

class MagnitudeSort {
 public:
  // Sorts the candidate positions 0 .. m-1, where position i stands for
  // gradients[rows[i]] (gradients[i] when `rows` is empty, m then being the
  // gradient count). With `parallel` it runs on the current oneTBB arena.
  void sort(std::span<const double> gradients, std::span<const std::size_t> rows, bool parallel);

  // Candidate position at sorted rank k.
  std::size_t position(std::size_t k) const { return static_cast<std::size_t>(order_[k] & position_mask_); }
  std::size_t size() const { return size_; }

 private:
  std::uint64_t key_of(std::size_t i) const;
  void radix_sort(std::size_t m, bool parallel);

  std::span<const double> gradients_;
  std::span<const std::size_t> rows_;
  // Two buffers of 2m words the passes move the entries between: a pair
  // takes two consecutive words, a packed entry one.
  std::vector<std::uint64_t> buffers_[2];
  const std::uint64_t* order_ = nullptr;  // sorted positions, in a buffer
  std::uint64_t position_mask_ = 0;  // the position bits of an order_ word
  std::size_t size_ = 0;
  std::vector<std::uint64_t> block_masks_;
  std::vector<std::size_t> counts_;        // per block, per bucket
  std::vector<std::size_t> digit_counts_;  // per pass, per bucket (one block)
};

}  // namespace gravelwick_core::boosting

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
// Runs are ordered by the keys' bits below the prefix. In early rounds most
// rows tie exactly (few distinct predictions), and reading each tied row's
// gradient to find that out costs a scattered read of a 16-byte record a
// row: when the last sort found many positions in runs, the making of the
// items also keeps each position's low key bits in an array of 4 bytes a
// position, which the runs then read instead.
//
// On a pool every step uses its workers; a stable sort has one result, so the
// order is the same whatever the worker count.
//
// Buffers are kept between calls: sorting as many candidates again allocates
// nothing. They are one block of storage, which a caller can lend out while
// it no longer reads the order (see release_storage).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "gravelwick/core/tree/columns.hpp"
#include "gravelwick/data/radix_sort.hpp"

namespace gravelwick_data {
class Pool;
}  // namespace gravelwick_data

namespace gravelwick_core::boosting {

class MagnitudeSort {
 public:
  MagnitudeSort() = default;
  // The items point into the sort's own storage, which a copy would share.
  MagnitudeSort(const MagnitudeSort&) = delete;
  MagnitudeSort& operator=(const MagnitudeSort&) = delete;

  // The gradients a sort reads: gradient r is the double at `stride` bytes
  // times r from `data` (rows of a wider record, such as a gradient with its
  // hessian, or a plain array).
  struct Gradients {
    const std::byte* data = nullptr;
    std::size_t stride = sizeof(double);
    std::size_t count = 0;

    Gradients() = default;
    Gradients(std::span<const double> values)  // NOLINT: a plain array is the usual source
        : data(reinterpret_cast<const std::byte*>(values.data())), count(values.size()) {}
    Gradients(const std::vector<double>& values)  // NOLINT
        : Gradients(std::span<const double>(values)) {}
    // The gradient field `first` of `count` records of `stride` bytes.
    Gradients(const double* first, std::size_t count_, std::size_t stride_)
        : data(reinterpret_cast<const std::byte*>(first)), stride(stride_), count(count_) {}

    std::size_t size() const { return count; }
    double operator[](std::size_t r) const {
      double g;
      std::memcpy(&g, data + r * stride, sizeof g);
      return g;
    }
    const void* address(std::size_t r) const { return data + r * stride; }
  };

  // Sorts the candidate positions 0 .. m-1, where position i stands for
  // gradients[rows[i]] (gradients[i] when `rows` is empty, m then being the
  // gradient count); on `pool` when one is given. Both are read again by
  // `gradient` and must outlive the sorted order.
  void sort(Gradients gradients, std::span<const std::size_t> rows, gravelwick_data::Pool* pool);

  // The same sort for every row as a candidate, its first passes taken by a
  // caller that computes the gradients: it gets `begin_pass(m)`, hands each
  // row's gradient to a PassBits of its own (any split of the rows, any
  // order), merges them, and calls `sort_after_pass`. The pass writes the
  // items with the previous sort's layout; when this sort's keys need
  // another, they are made again, so the order is always the same.
  struct PassLayout {
    std::uint64_t* items = nullptr;  // null: the pass only takes key bits
    unsigned position_bits = 0;
    unsigned key_shift = 0;
    std::uint64_t prefix_mask = 0;
    std::uint32_t* lows = nullptr;  // with items: each key's bits below the prefix
    std::uint64_t low_mask = 0;
  };
  struct PassBits {
    gravelwick_data::KeyBits keys;
    gravelwick_data::KeyBits prefixes;

    void add(const PassLayout& layout, std::size_t position, double gradient) {
      const std::uint64_t key = key_of_gradient(gradient);
      add_block(layout, position, 1, [key](std::size_t) { return key; }, *this);
    }
    void add(const PassBits& other) {
      keys.add(other.keys);
      prefixes.add(other.prefixes);
    }
  };
  // PassBits::add for positions first .. first+n-1, the key of position
  // first + k being key_of(k), in loops the compiler can vectorize: the
  // keys' bits, and with items, each position's item (and low bits).
  template <typename KeyOf>
  __attribute__((always_inline)) static inline void add_block(const PassLayout& layout, std::size_t first,
                                                              std::size_t n, KeyOf&& key_of, PassBits& bits) {
    std::uint64_t keys_all = bits.keys.all, keys_any = bits.keys.any;
    if (layout.items == nullptr) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t key = key_of(k);
        keys_all &= key;
        keys_any |= key;
      }
    } else {
      std::uint64_t prefixes_all = bits.prefixes.all, prefixes_any = bits.prefixes.any;
      const unsigned shift = layout.key_shift;
      const unsigned position_bits = layout.position_bits;
      const std::uint64_t mask = layout.prefix_mask;
      std::uint64_t* items = layout.items + first;
      auto make_items = [&](auto&& keep_low) __attribute__((always_inline)) {
        for (std::size_t k = 0; k < n; ++k) {
          const std::uint64_t key = key_of(k);
          keys_all &= key;
          keys_any |= key;
          const std::uint64_t prefix = (key >> shift) & mask;
          items[k] = (prefix << position_bits) | (first + k);
          keep_low(k, key);
          prefixes_all &= prefix;
          prefixes_any |= prefix;
        }
      };
      if (layout.lows == nullptr) {
        make_items([](std::size_t, std::uint64_t) {});
      } else {
        std::uint32_t* lows = layout.lows + first;
        const std::uint64_t low_mask = layout.low_mask;
        make_items([&](std::size_t k, std::uint64_t key) { lows[k] = static_cast<std::uint32_t>(key & low_mask); });
      }
      bits.prefixes.all = prefixes_all;
      bits.prefixes.any = prefixes_any;
    }
    bits.keys.all = keys_all;
    bits.keys.any = keys_any;
  }
  PassLayout begin_pass(std::size_t m);
  void sort_after_pass(Gradients gradients, const PassLayout& layout, const PassBits& bits,
                       gravelwick_data::Pool* pool);

  // Ascending keys are descending magnitudes: a magnitude's bits (the sign
  // dropped) order like the IEEE total order of magnitudes, and
  // complementing them reverses it.
  static std::uint64_t key_of_gradient(double gradient) {
    return ~std::bit_cast<std::uint64_t>(gradient) & 0x7FFFFFFFFFFFFFFFull;
  }

  // The sort's working storage (items, their scratch, low key bits), for a
  // caller that has a use for it while it no longer reads the order:
  // `release_storage` hands it over, and `adopt_storage` takes storage
  // (kept when it is larger than what the sort holds, returned otherwise).
  // Either leaves no sorted order; the next sort reuses whatever storage the
  // sort holds when it is large enough.
  tree::RowMajorBins::Storage release_storage();
  tree::RowMajorBins::Storage adopt_storage(tree::RowMajorBins::Storage storage);

  // Candidate position at sorted rank k.
  std::size_t position(std::size_t k) const { return static_cast<std::size_t>(items_[k] & position_mask_); }
  // Starts fetching rank k's entry.
  void prefetch(std::size_t k) const { __builtin_prefetch(items_ + k); }
  // Its gradient, bit for bit.
  double gradient(std::size_t k) const { return gradients_[row(position(k))]; }
  std::size_t size() const { return size_; }

 private:
  std::size_t row(std::size_t position) const { return rows_.empty() ? position : rows_[position]; }
  std::uint64_t key(std::size_t position) const { return key_of_gradient(gradients_[row(position)]); }
  // What orders position's key within its run (the run shares the prefix).
  std::uint64_t run_key(std::size_t position) const { return lows_made_ ? lows_[position] : key(position); }
  void prefetch_key(std::size_t position) const {
    if (lows_made_) {
      __builtin_prefetch(lows_ + position);
    } else {
      __builtin_prefetch(gradients_.address(row(position)));
    }
  }
  struct Keyed {
    std::uint64_t key;
    std::uint64_t item;
  };
  // Orders the n items from `items` (one run of equal prefixes, in position
  // order) by whole keys, stably; a long run is sorted in `run` with `spare`.
  void order_run(std::uint64_t* items, std::size_t n, std::vector<Keyed>& run, std::vector<Keyed>& spare) const;
  // Sizes the buffers for m candidates.
  void reserve(std::size_t m);
  // The layout of m >= 2 candidates whose keys vary in `varying` (not 0).
  PassLayout layout_of(std::size_t m, std::uint64_t varying) const;
  // Sorts the m >= 2 candidates given their key bits; the items are made
  // unless `made` holds their layout and the bits of their prefixes.
  void sort_items(std::size_t m, const gravelwick_data::KeyBits& key_bits, const PassLayout* made,
                  const gravelwick_data::KeyBits& made_prefixes, gravelwick_data::Pool* pool);
  // Makes the m candidates' items in `layout` (with their low key bits
  // whenever they fit); returns the bits of their prefixes.
  gravelwick_data::KeyBits make_items(std::size_t m, const PassLayout& layout, gravelwick_data::Pool* pool);
  // Orders every run of equal prefixes among the `count` sorted items from
  // `first`; returns how many items are in runs.
  std::size_t order_runs_of_range(std::uint64_t* first, std::size_t count, unsigned position_bits) const;
  Gradients gradients_;
  std::span<const std::size_t> rows_;
  // Room for `capacity_` items, as much scratch and low key bits, in
  // `storage_` one after the other, left uninitialised: a sort writes its
  // items before anything reads them, on the workers that make them (so
  // their pages are first touched there).
  tree::RowMajorBins::Storage storage_;
  std::uint64_t* items_ = nullptr;  // prefix << position_bits | position
  std::uint64_t* scratch_ = nullptr;
  // Each position's key bits below the prefix, when lows_made_.
  std::uint32_t* lows_ = nullptr;
  bool lows_made_ = false;
  // Whether the next sort's items keep the low bits (the last sort had many
  // positions in runs).
  bool want_lows_ = false;
  std::size_t capacity_ = 0;
  std::uint64_t position_mask_ = 0;
  std::size_t size_ = 0;
  // The last sort's item layout (key_shift_known_ false when it had none).
  bool key_shift_known_ = false;
  std::size_t last_size_ = 0;
  unsigned last_key_shift_ = 0;
};

}  // namespace gravelwick_core::boosting

#include "gravelwick/core/ensemble/boosting_magnitude_sort.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>

#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/radix_sort.hpp"

namespace gravelwick_core::boosting {

namespace {

// Entries a block of the making step covers.
constexpr std::size_t kBlock = std::size_t{1} << 16;
// At most this many top varying key bits go into an item.
constexpr unsigned kPrefixBits = 32;
// Runs of equal prefixes up to this long are ordered by insertion.
constexpr std::size_t kInsertionRun = 32;
// The next sort keeps the low key bits when more than 1/this of the
// positions were in runs.
constexpr std::size_t kLowsFromRunShare = 32;
// A run's keys are fetched when the run is found, and the run is ordered
// this many runs later; the fetch covers a run's first kRunFetch keys (a
// longer run fetches the rest itself as it reads them).
constexpr std::size_t kRunsAhead = 16;
constexpr std::size_t kRunFetch = 16;

template <typename Body>
void for_blocks(gravelwick_data::Pool* pool, std::size_t m, Body&& body) {
  const std::size_t blocks = (m + kBlock - 1) / kBlock;
  gravelwick_data::parallel_for(blocks > 1 ? pool : nullptr, blocks, [&](std::size_t b) {
    body(b * kBlock, std::min(m, (b + 1) * kBlock));
  });
}

}  // namespace

void MagnitudeSort::reserve(std::size_t m) {
  const std::size_t capacity = std::max<std::size_t>(m, 1);
  if (capacity_ >= capacity) return;
  constexpr std::size_t kEntryBytes = 2 * sizeof(std::uint64_t) + sizeof(std::uint32_t);
  GW_CHECK(capacity <= storage_.max_size() / kEntryBytes, "a sort's storage size fits in memory");
  const std::size_t bytes = capacity * kEntryBytes;
  // Storage too small is dropped rather than grown (growing would first
  // copy its stale bytes); resizing within it writes nothing.
  if (storage_.capacity() < bytes) tree::RowMajorBins::Storage().swap(storage_);
  storage_.resize(bytes);
  // The storage starts on a cache line, and each part on an 8-byte boundary.
  items_ = reinterpret_cast<std::uint64_t*>(storage_.data());
  scratch_ = items_ + capacity;
  lows_ = reinterpret_cast<std::uint32_t*>(scratch_ + capacity);
  capacity_ = capacity;
}

tree::RowMajorBins::Storage MagnitudeSort::release_storage() {
  tree::RowMajorBins::Storage storage;
  storage.swap(storage_);
  items_ = nullptr;
  scratch_ = nullptr;
  lows_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  lows_made_ = false;
  return storage;
}

tree::RowMajorBins::Storage MagnitudeSort::adopt_storage(tree::RowMajorBins::Storage storage) {
  size_ = 0;
  lows_made_ = false;
  if (storage.capacity() > storage_.capacity()) {
    storage.swap(storage_);
    items_ = nullptr;
    scratch_ = nullptr;
    lows_ = nullptr;
    capacity_ = 0;
  }
  return storage;
}

MagnitudeSort::PassLayout MagnitudeSort::layout_of(std::size_t m, std::uint64_t varying) const {
  PassLayout layout;
  layout.position_bits = std::max(1u, static_cast<unsigned>(std::bit_width(m)));
  GW_CHECK(layout.position_bits < 64, "candidate positions leave room for a key");
  const unsigned prefix_bits = std::min(kPrefixBits, 64u - layout.position_bits);
  // The prefix holds the top varying bits; when every varying bit fits, it
  // is the whole key as far as the order goes.
  const unsigned top = 63u - static_cast<unsigned>(std::countl_zero(varying));
  const unsigned lowest = static_cast<unsigned>(std::countr_zero(varying));
  const bool whole = top + 1 - lowest <= prefix_bits;
  layout.key_shift = whole ? lowest : top + 1 - prefix_bits;
  layout.prefix_mask = (std::uint64_t{1} << prefix_bits) - 1;
  return layout;
}

MagnitudeSort::PassLayout MagnitudeSort::begin_pass(std::size_t m) {
  PassLayout layout;
  if (m < 2 || !key_shift_known_ || last_size_ != m) return layout;
  reserve(m);
  layout.position_bits = std::max(1u, static_cast<unsigned>(std::bit_width(m)));
  layout.key_shift = last_key_shift_;
  layout.prefix_mask = (std::uint64_t{1} << std::min(kPrefixBits, 64u - layout.position_bits)) - 1;
  layout.items = items_;
  if (want_lows_ && layout.key_shift <= 32) {
    layout.lows = lows_;
    layout.low_mask = (std::uint64_t{1} << layout.key_shift) - 1;
  }
  return layout;
}

void MagnitudeSort::sort_after_pass(Gradients gradients, const PassLayout& layout, const PassBits& bits,
                                    gravelwick_data::Pool* pool) {
  const std::size_t m = gradients.size();
  if (m < 2) {
    sort(gradients, {}, pool);
    return;
  }
  gradients_ = gradients;
  rows_ = {};
  size_ = m;
  reserve(m);
  GW_CHECK(layout.items == nullptr || layout.items == items_, "a pass writes this sorter's items");
  sort_items(m, bits.keys, layout.items != nullptr ? &layout : nullptr, bits.prefixes, pool);
}

void MagnitudeSort::sort(Gradients gradients, std::span<const std::size_t> rows,
                         gravelwick_data::Pool* pool) {
  const std::size_t m = rows.empty() ? gradients.size() : rows.size();
  gradients_ = gradients;
  rows_ = rows;
  size_ = m;
  reserve(m);
  if (m < 2) {
    if (m == 1) {
      GW_CHECK(row(0) < gradients.size(), "gradient row in bounds");
      items_[0] = 0;
    }
    position_mask_ = 1;
    key_shift_known_ = false;
    return;
  }
  // The bits every key shares are skipped: the prefix starts at the top
  // varying bit. The AND and OR of keys are exact in any grouping.
  const std::size_t blocks = (m + kBlock - 1) / kBlock;
  auto bits_of_block = [&](std::size_t b) {
    gravelwick_data::KeyBits bits;
    const std::size_t end = std::min(m, (b + 1) * kBlock);
    for (std::size_t i = b * kBlock; i < end; ++i) {
      const std::size_t r = row(i);
      GW_CHECK(r < gradients.size(), "gradient row in bounds");
      bits.add(key_of_gradient(gradients[r]));
    }
    return bits;
  };
  gravelwick_data::KeyBits key_bits;
  for (const auto& block : gravelwick_data::parallel_map(blocks > 1 ? pool : nullptr, blocks, bits_of_block)) {
    key_bits.add(block);
  }
  sort_items(m, key_bits, nullptr, {}, pool);
}

void MagnitudeSort::sort_items(std::size_t m, const gravelwick_data::KeyBits& key_bits, const PassLayout* made,
                               const gravelwick_data::KeyBits& made_prefixes, gravelwick_data::Pool* pool) {
  const unsigned position_bits = std::max(1u, static_cast<unsigned>(std::bit_width(m)));
  position_mask_ = (std::uint64_t{1} << position_bits) - 1;
  const std::uint64_t varying = key_bits.varying();
  key_shift_known_ = false;
  lows_made_ = false;
  want_lows_ = false;
  if (varying == 0) {  // one key: candidate order
    for_blocks(pool, m, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) items_[i] = i;
    });
    return;
  }
  const PassLayout layout = layout_of(m, varying);
  const unsigned key_shift = layout.key_shift;
  const std::uint64_t prefix_mask = layout.prefix_mask;
  // Every varying bit is in the prefix: no run needs ordering afterwards.
  const bool whole = (varying >> key_shift) <= prefix_mask && (varying & ((std::uint64_t{1} << key_shift) - 1)) == 0;
  key_shift_known_ = true;
  last_size_ = m;
  last_key_shift_ = key_shift;
  gravelwick_data::KeyBits prefixes;
  if (made != nullptr && made->position_bits == position_bits && made->key_shift == key_shift &&
      made->prefix_mask == prefix_mask) {
    prefixes = made_prefixes;
    lows_made_ = made->lows != nullptr;
  } else {
    prefixes = make_items(m, layout, pool);
  }
  auto prefix_of = [position_bits](std::uint64_t item) { return item >> position_bits; };
  if (whole) {
    gravelwick_data::radix_sort(items_, scratch_, m, prefix_of, prefixes, pool);
    return;
  }

  // Runs of equal prefixes hold keys that may differ in their lower bits:
  // each sorted range orders its runs (no run crosses two ranges) while it
  // is still in cache. Positions found in runs, counted to decide whether the next sort keeps
  // the low bits.
  std::atomic<std::size_t> in_runs{0};
  auto order_runs = [&](std::uint64_t* first, std::size_t count) {
    const std::size_t found = order_runs_of_range(first, count, position_bits);
    if (found != 0) in_runs.fetch_add(found, std::memory_order_relaxed);
  };
  gravelwick_data::radix_sort_by_ranges(items_, scratch_, m, prefix_of, prefixes, pool, order_runs);
  want_lows_ = in_runs.load() > m / kLowsFromRunShare;
}

gravelwick_data::KeyBits MagnitudeSort::make_items(std::size_t m, const PassLayout& layout,
                                                   gravelwick_data::Pool* pool) {
  // Items made here keep their low bits whenever they fit.
  const unsigned key_shift = layout.key_shift;
  PassLayout making = layout;
  making.items = items_;
  lows_made_ = key_shift <= 32;
  if (lows_made_) {
    making.lows = lows_;
    making.low_mask = (std::uint64_t{1} << key_shift) - 1;
  }
  const std::size_t blocks = (m + kBlock - 1) / kBlock;
  const auto bits_of_blocks = gravelwick_data::parallel_map(blocks > 1 ? pool : nullptr, blocks, [&](std::size_t b) {
    PassBits bits;
    const std::size_t first = b * kBlock;
    add_block(
        making, first, std::min(m, first + kBlock) - first,
        [&](std::size_t k) { return key_of_gradient(gradients_[row(first + k)]); }, bits);
    return bits;
  });
  gravelwick_data::KeyBits prefixes;
  for (const PassBits& block : bits_of_blocks) prefixes.add(block.prefixes);
  return prefixes;
}

std::size_t MagnitudeSort::order_runs_of_range(std::uint64_t* first, std::size_t count, unsigned position_bits) const {
  constexpr std::size_t kScanBlock = 16;
  auto same_prefix = [position_bits](std::uint64_t a, std::uint64_t b) { return ((a ^ b) >> position_bits) == 0; };
  std::size_t found = 0;
  std::vector<Keyed> run;
  std::vector<Keyed> spare;
  // Runs found and not yet ordered, oldest first (a ring of kRunsAhead).
  struct Waiting {
    std::size_t begin;
    std::size_t end;
  };
  Waiting waiting[kRunsAhead];
  std::size_t oldest = 0;
  std::size_t n_waiting = 0;
  auto order_oldest = [&] {
    const Waiting range = waiting[oldest];
    order_run(first + range.begin, range.end - range.begin, run, spare);
    oldest = (oldest + 1) % kRunsAhead;
    --n_waiting;
  };
  std::size_t i = 0;  // items before i are in order, or in a waiting run
  while (i + 1 < count) {
    while (i + kScanBlock < count) {
      bool any = false;
      for (std::size_t k = 0; k < kScanBlock; ++k) any |= same_prefix(first[i + k], first[i + k + 1]);
      if (any) break;
      i += kScanBlock;
    }
    while (i + 1 < count && !same_prefix(first[i], first[i + 1])) ++i;
    if (i + 1 >= count) break;
    std::size_t end = i + 2;
    while (end < count && same_prefix(first[end], first[i])) ++end;
    for (std::size_t k = i; k < std::min(end, i + kRunFetch); ++k) {
      prefetch_key(static_cast<std::size_t>(first[k] & position_mask_));
    }
    if (n_waiting == kRunsAhead) order_oldest();
    waiting[(oldest + n_waiting) % kRunsAhead] = Waiting{i, end};
    ++n_waiting;
    found += end - i;
    i = end;
  }
  while (n_waiting > 0) order_oldest();
  return found;
}

void MagnitudeSort::order_run(std::uint64_t* items, std::size_t n, std::vector<Keyed>& run,
                              std::vector<Keyed>& spare) const {
  if (n <= kInsertionRun) {
    std::array<Keyed, kInsertionRun> keyed;
    for (std::size_t i = 0; i < n; ++i) {
      const Keyed item{run_key(static_cast<std::size_t>(items[i] & position_mask_)), items[i]};
      std::size_t j = i;
      for (; j > 0 && keyed[j - 1].key > item.key; --j) keyed[j] = keyed[j - 1];
      keyed[j] = item;
    }
    for (std::size_t i = 0; i < n; ++i) items[i] = keyed[i].item;
    return;
  }
  // The keys are scattered reads, independent of each other: fetched ahead.
  // A run of one key (ties are common in early rounds, where runs hold most
  // rows) is already in order, found without copying the run.
  constexpr std::size_t kAhead = 16;
  gravelwick_data::KeyBits bits;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) prefetch_key(static_cast<std::size_t>(items[i + kAhead] & position_mask_));
    bits.add(run_key(static_cast<std::size_t>(items[i] & position_mask_)));
  }
  if (bits.varying() == 0) return;
  if (run.size() < n) {
    run.resize(n);
    spare.resize(n);
  }
  for (std::size_t i = 0; i < n; ++i) run[i] = Keyed{run_key(static_cast<std::size_t>(items[i] & position_mask_)), items[i]};
  gravelwick_data::radix_sort(run.data(), spare.data(), n, [](const Keyed& k) { return k.key; }, bits);
  for (std::size_t i = 0; i < n; ++i) items[i] = run[i].item;
}

}  // namespace gravelwick_core::boosting

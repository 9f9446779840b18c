#include "gravelwick/core/boosting_magnitude_sort.hpp"

#include <algorithm>
#include <bit>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::boosting {

namespace {

// Every bit of a double but the sign.
constexpr std::uint64_t kMagnitudeBits = 0x7FFFFFFFFFFFFFFFull;
// Digits of up to 10 bits: the 1024 bucket cursors of a block stay in the
// first cache level while its entries are scattered.
constexpr unsigned kMaxDigitBits = 10;
constexpr std::size_t kMaxBuckets = std::size_t{1} << kMaxDigitBits;
// Below this many candidates a comparison sort is cheaper than the passes.
constexpr std::size_t kComparisonSortBelow = 2048;
// Fewest candidates a parallel block is given, and blocks per worker (so
// that one slow worker does not hold up a pass).
constexpr std::size_t kMinBlock = std::size_t{1} << 14;
constexpr std::size_t kBlocksPerWorker = 4;

// Where the entries are before a pass: still in the gradients (the first
// pass), (key, position) pairs in two consecutive words, or single words
// holding the key bits still to sort above the position.
enum class Layout { Gradients, Pairs, Words };

void grow(std::vector<std::uint64_t>& buffer, std::size_t words) {
  if (buffer.size() < words) buffer.resize(words);
}

}  // namespace

// Ascending keys are descending magnitudes: a magnitude's bits (the sign
// dropped) order like the IEEE total order of magnitudes, and complementing
// them reverses it.
std::uint64_t MagnitudeSort::key_of(std::size_t i) const {
  const std::size_t row = rows_.empty() ? i : rows_[i];
  return ~std::bit_cast<std::uint64_t>(gradients_[row]) & kMagnitudeBits;
}

void MagnitudeSort::sort(std::span<const double> gradients, std::span<const std::size_t> rows, bool parallel) {
  gradients_ = gradients;
  rows_ = rows;
  const std::size_t m = rows.empty() ? gradients.size() : rows.size();
  for (const std::size_t row : rows) GW_CHECK(row < gradients.size(), "gradient row in bounds");
  size_ = m;
  if (m >= kComparisonSortBelow) {
    radix_sort(m, parallel);
    return;
  }
  // (key, position) pairs are distinct, so any sort gives the stable order.
  grow(buffers_[0], 2 * m);
  grow(buffers_[1], m);
  std::uint64_t* keys = buffers_[0].data();
  std::uint64_t* positions = buffers_[1].data();
  for (std::size_t i = 0; i < m; ++i) {
    keys[i] = key_of(i);
    positions[i] = i;
  }
  std::sort(positions, positions + m, [&](std::uint64_t a, std::uint64_t b) {
    return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
  });
  order_ = positions;
  position_mask_ = ~std::uint64_t{0};
}

void MagnitudeSort::radix_sort(std::size_t m, bool parallel) {
  // Blocks of candidates; the order does not depend on how many there are.
  std::size_t blocks = 1;
  if (parallel) {
    const auto workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    blocks = std::clamp<std::size_t>(m / kMinBlock, 1, kBlocksPerWorker * workers);
  }
  const std::size_t block_size = m / blocks;
  const std::size_t longer_blocks = m % blocks;  // the first ones take one more
  auto block_begin = [&](std::size_t b) { return b * block_size + std::min(b, longer_blocks); };
  auto for_blocks = [&](auto&& body) {
    if (blocks == 1) {
      body(std::size_t{0}, std::size_t{0}, m);
      return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b != r.end(); ++b) body(b, block_begin(b), block_begin(b + 1));
    });
  };

  // The key bits that differ between candidates: only they are sorted on.
  block_masks_.resize(2 * blocks);
  for_blocks([&](std::size_t b, std::size_t begin, std::size_t end) {
    std::uint64_t all = ~std::uint64_t{0};
    std::uint64_t any = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t key = key_of(i);
      all &= key;
      any |= key;
    }
    block_masks_[2 * b] = all;
    block_masks_[2 * b + 1] = any;
  });
  std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t any = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    all &= block_masks_[2 * b];
    any |= block_masks_[2 * b + 1];
  }
  const std::uint64_t varying = all ^ any;
  const unsigned low = varying == 0 ? 0 : static_cast<unsigned>(std::countr_zero(varying));
  const unsigned key_bits = varying == 0 ? 0 : static_cast<unsigned>(std::bit_width(varying)) - low;
  // Bits of a position; a packed word holds the key bits still to sort above
  // them.
  const auto position_bits = static_cast<unsigned>(std::bit_width(m - 1));
  GW_CHECK(position_bits < 64, "candidate positions fit in 63 bits");
  const std::uint64_t key_mask = key_bits == 0 ? 0 : (~std::uint64_t{0} >> (64 - key_bits));
  auto sort_key = [&](std::size_t i) { return (key_of(i) >> low) & key_mask; };

  if (key_bits == 0) {
    // Every key is the same: the candidate order stands.
    grow(buffers_[0], m);
    std::uint64_t* positions = buffers_[0].data();
    for_blocks([&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) positions[i] = i;
    });
    order_ = positions;
    position_mask_ = ~std::uint64_t{0};
    return;
  }

  const unsigned passes = (key_bits + kMaxDigitBits - 1) / kMaxDigitBits;
  const bool pairs_needed = key_bits + position_bits > 64;
  grow(buffers_[0], pairs_needed ? 2 * m : m);
  grow(buffers_[1], pairs_needed ? 2 * m : m);
  counts_.resize(blocks * kMaxBuckets);

  // Spread the key bits evenly: the first passes take the odd bits.
  constexpr unsigned kMaxPasses = (63 + kMaxDigitBits - 1) / kMaxDigitBits;
  unsigned pass_shift[kMaxPasses];
  unsigned pass_bits[kMaxPasses];
  for (unsigned pass = 0, shift = 0; pass < passes; ++pass) {
    pass_shift[pass] = shift;
    pass_bits[pass] = key_bits / passes + (pass < key_bits % passes ? 1 : 0);
    shift += pass_bits[pass];
  }
  // In one block a pass's counts are those of the whole key set, whatever
  // its order: the digits of every pass are then counted in one read.
  if (blocks == 1) {
    digit_counts_.assign(passes * kMaxBuckets, 0);
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint64_t key = sort_key(i);
      for (unsigned pass = 0; pass < passes; ++pass) {
        ++digit_counts_[pass * kMaxBuckets + ((key >> pass_shift[pass]) & ((std::uint64_t{1} << pass_bits[pass]) - 1))];
      }
    }
  }

  Layout layout = Layout::Gradients;
  const std::uint64_t* source = nullptr;
  unsigned packed_at = 0;  // key bits already dropped from the packed words
  unsigned done = 0;       // key bits sorted on
  std::size_t target = 0;  // buffer the next pass writes
  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned bits = pass_bits[pass];
    const unsigned shift = done;
    const std::uint64_t digit_mask = (std::uint64_t{1} << bits) - 1;
    const std::size_t buckets = std::size_t{1} << bits;
    const bool packs = key_bits - (done + bits) + position_bits <= 64;
    const Layout next = packs ? Layout::Words : Layout::Pairs;
    const unsigned word_shift = position_bits + shift - packed_at;  // Words: the digit above the position

    for_blocks([&](std::size_t b, std::size_t begin, std::size_t end) {
      std::size_t* counts = counts_.data() + b * kMaxBuckets;
      if (blocks == 1) {
        const auto counted = digit_counts_.begin() + pass * kMaxBuckets;
        std::copy(counted, counted + static_cast<std::ptrdiff_t>(buckets), counts);
        return;
      }
      std::fill(counts, counts + buckets, std::size_t{0});
      if (layout == Layout::Gradients) {
        for (std::size_t i = begin; i < end; ++i) ++counts[(sort_key(i) >> shift) & digit_mask];
      } else if (layout == Layout::Pairs) {
        for (std::size_t i = begin; i < end; ++i) ++counts[(source[2 * i] >> shift) & digit_mask];
      } else {
        for (std::size_t i = begin; i < end; ++i) ++counts[(source[i] >> word_shift) & digit_mask];
      }
    });
    // Each block's first slot per bucket: buckets in order, and within a
    // bucket the blocks in order, which keeps equal digits in their order.
    std::size_t offset = 0;
    bool one_bucket = false;
    for (std::size_t d = 0; d < buckets; ++d) {
      std::size_t total = 0;
      for (std::size_t b = 0; b < blocks; ++b) {
        std::size_t& slot = counts_[b * kMaxBuckets + d];
        const std::size_t count = slot;
        slot = offset;
        offset += count;
        total += count;
      }
      one_bucket = one_bucket || total == m;
    }
    done += bits;
    // A digit every key shares leaves the order as it is; the entries only
    // have to move when they change layout.
    if (one_bucket && layout == next) continue;

    std::uint64_t* out = buffers_[target].data();
    const unsigned dropped = done;  // key bits a word packed now leaves out
    for_blocks([&](std::size_t b, std::size_t begin, std::size_t end) {
      std::size_t* slots = counts_.data() + b * kMaxBuckets;
      switch (layout) {
        case Layout::Gradients:
          for (std::size_t i = begin; i < end; ++i) {
            const std::uint64_t key = sort_key(i);
            const std::size_t at = slots[(key >> shift) & digit_mask]++;
            if (packs) {
              out[at] = ((key >> dropped) << position_bits) | i;
            } else {
              out[2 * at] = key;
              out[2 * at + 1] = i;
            }
          }
          break;
        case Layout::Pairs:
          for (std::size_t i = begin; i < end; ++i) {
            const std::uint64_t key = source[2 * i];
            const std::uint64_t position = source[2 * i + 1];
            const std::size_t at = slots[(key >> shift) & digit_mask]++;
            if (packs) {
              out[at] = ((key >> dropped) << position_bits) | position;
            } else {
              out[2 * at] = key;
              out[2 * at + 1] = position;
            }
          }
          break;
        case Layout::Words:
          for (std::size_t i = begin; i < end; ++i) {
            const std::uint64_t word = source[i];
            out[slots[(word >> word_shift) & digit_mask]++] = word;
          }
          break;
      }
    });
    if (packs && layout != Layout::Words) packed_at = dropped;
    layout = next;
    source = out;
    target = 1 - target;
  }
  // The last pass leaves no key bits to sort, so it always packs; words
  // packed before it keep the bits of the later digits above the position.
  GW_CHECK(layout == Layout::Words, "the last pass packs the entries");
  order_ = source;
  position_mask_ = (std::uint64_t{1} << position_bits) - 1;
}

}  // namespace gravelwick_core::boosting

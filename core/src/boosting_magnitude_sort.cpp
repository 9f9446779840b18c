#include "gravelwick/core/boosting_magnitude_sort.hpp"

#include <algorithm>
#include <bit>

#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/radix_sort.hpp"

namespace gravelwick_core::boosting {

namespace {

// Every bit of a double but the sign.
constexpr std::uint64_t kMagnitudeBits = 0x7FFFFFFFFFFFFFFFull;
// Entries a block of the making step covers.
constexpr std::size_t kBlock = std::size_t{1} << 16;

}  // namespace

void MagnitudeSort::sort(std::span<const double> gradients, std::span<const std::size_t> rows,
                         gravelwick_data::Pool* pool) {
  const std::size_t m = rows.empty() ? gradients.size() : rows.size();
  GW_CHECK(m <= kSignBit, "candidate positions leave the top bit free");
  size_ = m;
  if (entries_.size() < m) {
    entries_.resize(m);
    scratch_.resize(m);
  }
  // Ascending keys are descending magnitudes: a magnitude's bits (the sign
  // dropped) order like the IEEE total order of magnitudes, and complementing
  // them reverses it. The AND and OR of keys are exact in any grouping.
  const std::size_t blocks = (m + kBlock - 1) / kBlock;
  const auto block_bits = gravelwick_data::parallel_map(pool, blocks, [&](std::size_t b) {
    gravelwick_data::KeyBits bits;
    const std::size_t end = std::min(m, (b + 1) * kBlock);
    for (std::size_t i = b * kBlock; i < end; ++i) {
      const std::size_t row = rows.empty() ? i : rows[i];
      GW_CHECK(row < gradients.size(), "gradient row in bounds");
      const auto value = std::bit_cast<std::uint64_t>(gradients[row]);
      const std::uint64_t key = ~value & kMagnitudeBits;
      entries_[i] = Entry{key, i | (value & kSignBit)};
      bits.add(key);
    }
    return bits;
  });
  gravelwick_data::KeyBits bits;
  for (const auto& block : block_bits) bits.add(block);
  gravelwick_data::radix_sort(
      entries_.data(), scratch_.data(), m, [](const Entry& entry) { return entry.key; }, bits, pool);
}

}  // namespace gravelwick_core::boosting

#include "gravelwick/data/radix_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gravelwick/data/rng.hpp"

using namespace gravelwick_data;

namespace {

struct Item {
  std::uint64_t key;
  std::uint32_t row;
  bool operator==(const Item&) const = default;
};

std::uint64_t double_key(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits >> 63) != 0 ? ~bits : bits | 0x8000000000000000ull;
}

// Keys of one shape: the splits by top varying bits, the skipped shared
// digits and the in-cache digit passes each meet a different one.
std::uint64_t draw_key(int shape, ChaCha12Rng& rng) {
  const std::uint64_t bits = rng.next_u64();
  const double u = static_cast<double>(bits >> 11) * 0x1.0p-53;
  switch (shape) {
    case 0:  // every bit varies
      return bits;
    case 1:  // doubles: few signs and exponents, random mantissas
      return double_key((u - 0.5) * 3.0);
    case 2:  // five keys differing in high and low digits
      return (bits % 5) * 0x0100000000000101ull;
    case 3:  // one key
      return 0x8000000000000042ull;
    case 4:  // only the low 16 bits vary
      return 0xABCD000000000000ull | (bits & 0xFFFF);
    default:  // mostly one value, the rest spread over many exponents
      return u < 0.9 ? double_key(0.25) : double_key(std::exp2(u * 80.0 - 40.0) * (bits % 2 == 0 ? 1.0 : -1.0));
  }
}

}  // namespace

TEST(RadixSort, StableAndTheSameForEveryPool) {
  auto three = Pool::create(3);
  auto eight = Pool::create(8);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(15);
  // Sizes around the insertion-sort cut-off, one cache-sized range, a range
  // that is split, and one that is split with the workers.
  for (const std::size_t n : {0u, 1u, 63u, 64u, 1000u, 40000u, 300000u}) {
    for (int shape = 0; shape < 6; ++shape) {
      SCOPED_TRACE("n " + std::to_string(n) + " shape " + std::to_string(shape));
      std::vector<Item> input(n);
      for (std::size_t i = 0; i < n; ++i) input[i] = Item{draw_key(shape, rng), static_cast<std::uint32_t>(i)};
      std::vector<Item> expected = input;
      std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
      for (Pool* pool : {static_cast<Pool*>(nullptr), three.get(), eight.get()}) {
        std::vector<Item> items = input;
        std::vector<Item> scratch(n);
        radix_sort(items.data(), scratch.data(), n, [](const Item& item) { return item.key; }, pool);
        ASSERT_TRUE(items == expected) << "workers " << (pool != nullptr ? pool->workers() : 1);
      }
    }
  }
}

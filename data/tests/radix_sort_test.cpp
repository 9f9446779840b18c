#include "gravelwick/data/radix_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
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

namespace {

// Bare keys of one shape, for sort_keys.
std::vector<std::uint64_t> draw_keys(int shape, std::size_t n, ChaCha12Rng& rng) {
  std::vector<std::uint64_t> keys(n);
  const double specials[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN()};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t bits = rng.next_u64();
    const double u = static_cast<double>(bits >> 11) * 0x1.0p-53;
    switch (shape) {
      case 0:  // continuous doubles of both signs, many exponents
        keys[i] = double_key(std::tan((u - 0.5) * 3.1));
        break;
      case 1:  // twelve values
        keys[i] = double_key(static_cast<double>(bits % 12));
        break;
      case 2:  // three high parts, random low 24 bits: long runs equal in every top bit
        keys[i] = ((bits >> 62) % 3) << 62 | (bits & 0xFFFFFF);
        break;
      case 3:  // n / 4 high parts, random low 20 bits: short runs equal in every top bit
        keys[i] = (((bits >> 32) % (n / 4 + 1)) << 40) * 0x9E3779B1ull | (bits & 0xFFFFF);
        break;
      case 4:  // signed zeros, infinities and NaNs among continuous values
        keys[i] = double_key(bits % 4 == 0 ? specials[(bits >> 8) % 6] : (u - 0.5) * 1e6);
        break;
      case 5:  // one key
        keys[i] = 0xC000000000000123ull;
        break;
      case 6:  // every bit varies
        keys[i] = bits;
        break;
      case 7:  // 16 adjacent varying bits amid fixed ones: counted once there are as many keys as values
        keys[i] = 0x5A00000000000F0Full | (bits & 0xFFFF) << 20;
        break;
      case 8:  // 17 adjacent varying bits: one too many to be counted
        keys[i] = 0x5A00000000000F0Full | (bits & 0x1FFFF) << 20;
        break;
      default:  // one key in half the places, two groups differing only in the lowest byte elsewhere
        keys[i] = i % 2 == 0 ? 0x8000000000000000ull : (bits % 2 == 0 ? 0x4000000000000000ull : ~0ull) ^ (bits >> 56);
        break;
    }
  }
  return keys;
}

}  // namespace

TEST(RadixSort, BareKeysEndInAscendingOrderForEveryPool) {
  auto two = Pool::create(2);
  auto three = Pool::create(3);
  auto eight = Pool::create(8);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(27);
  // Around the insertion-sort cut-off, the cache-sized ranges and the sizes
  // from which the workers split.
  for (const std::size_t n : {0u, 1u, 31u, 32u, 33u, 500u, 5000u, 32768u, 32769u, 65536u, 100000u, 131071u, 131072u, 400000u}) {
    for (int shape = 0; shape < 10; ++shape) {
      SCOPED_TRACE("n " + std::to_string(n) + " shape " + std::to_string(shape));
      const std::vector<std::uint64_t> input = draw_keys(shape, n, rng);
      std::vector<std::uint64_t> expected = input;
      std::sort(expected.begin(), expected.end());
      KeyBits bits;
      for (const std::uint64_t key : input) bits.add(key);
      for (Pool* pool : {static_cast<Pool*>(nullptr), two.get(), three.get(), eight.get()}) {
        std::vector<std::uint64_t> keys = input;
        std::vector<std::uint64_t> scratch(n);
        sort_keys(keys.data(), scratch.data(), n, bits, pool);
        ASSERT_TRUE(keys == expected) << "workers " << (pool != nullptr ? pool->workers() : 1);
      }
    }
  }
}

TEST(RadixSort, EightByteItemsKeyedByTheirTopBitsStayStable) {
  // Items carry their position in the low bits and are keyed by the bits
  // above: equal keys must keep the input order.
  auto three = Pool::create(3);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(8);
  constexpr unsigned kPositionBits = 20;
  for (const std::size_t n : {40u, 5000u, 200000u}) {
    for (int shape = 0; shape < 6; ++shape) {
      SCOPED_TRACE("n " + std::to_string(n) + " shape " + std::to_string(shape));
      std::vector<std::uint64_t> input(n);
      for (std::size_t i = 0; i < n; ++i) input[i] = (draw_key(shape, rng) >> kPositionBits) << kPositionBits | i;
      auto key_of = [](std::uint64_t item) { return item >> kPositionBits; };
      std::vector<std::uint64_t> expected = input;
      std::stable_sort(expected.begin(), expected.end(),
                       [&](std::uint64_t a, std::uint64_t b) { return key_of(a) < key_of(b); });
      for (Pool* pool : {static_cast<Pool*>(nullptr), three.get()}) {
        std::vector<std::uint64_t> items = input;
        std::vector<std::uint64_t> scratch(n);
        radix_sort(items.data(), scratch.data(), n, key_of, pool);
        ASSERT_TRUE(items == expected) << "workers " << (pool != nullptr ? pool->workers() : 1);
      }
    }
  }
}

TEST(RadixSort, RangesAreFinishedSortedInPlaceCoveringTheResultWithoutSplittingRuns) {
  // Each finished range must already hold its final items where they end,
  // the ranges must cover the result once, and equal keys must never be
  // split between two ranges (a finish orders runs of equal keys itself).
  auto two = Pool::create(2);
  auto eight = Pool::create(8);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(31);
  constexpr unsigned kPositionBits = 20;
  auto key_of = [](std::uint64_t item) { return item >> kPositionBits; };
  for (const std::size_t n : {0u, 40u, 5000u, 200000u}) {
    for (int shape = 0; shape < 6; ++shape) {
      SCOPED_TRACE("n " + std::to_string(n) + " shape " + std::to_string(shape));
      std::vector<std::uint64_t> input(n);
      for (std::size_t i = 0; i < n; ++i) input[i] = (draw_key(shape, rng) >> kPositionBits) << kPositionBits | i;
      std::vector<std::uint64_t> expected = input;
      std::stable_sort(expected.begin(), expected.end(),
                       [&](std::uint64_t a, std::uint64_t b) { return key_of(a) < key_of(b); });
      KeyBits bits;
      for (const std::uint64_t item : input) bits.add(key_of(item));
      for (Pool* pool : {static_cast<Pool*>(nullptr), two.get(), eight.get()}) {
        std::vector<std::uint64_t> items = input;
        std::vector<std::uint64_t> scratch(n);
        std::mutex mutex;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        std::size_t misplaced = 0;
        radix_sort_by_ranges(items.data(), scratch.data(), n, key_of, bits, pool,
                             [&](std::uint64_t* first, std::size_t count) {
                               const std::lock_guard<std::mutex> lock(mutex);
                               const auto begin = static_cast<std::size_t>(first - items.data());
                               ranges.emplace_back(begin, count);
                               if (first < items.data() || begin + count > n ||
                                   !std::equal(first, first + count, expected.begin() + static_cast<std::ptrdiff_t>(begin))) {
                                 ++misplaced;
                               }
                             });
        const std::string workers = "workers " + std::to_string(pool != nullptr ? pool->workers() : 1);
        ASSERT_TRUE(items == expected) << workers;
        EXPECT_EQ(misplaced, 0u) << workers;
        std::sort(ranges.begin(), ranges.end());
        std::size_t covered = 0;
        for (const auto& [begin, count] : ranges) {
          ASSERT_EQ(begin, covered) << workers;
          ASSERT_GT(count, 0u) << workers;
          if (begin > 0) {
            EXPECT_NE(key_of(expected[begin - 1]), key_of(expected[begin])) << workers << " at " << begin;
          }
          covered += count;
        }
        EXPECT_EQ(covered, n) << workers;
      }
    }
  }
}

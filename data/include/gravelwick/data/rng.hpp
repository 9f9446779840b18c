#pragma once
// ChaCha12 random number generator and the uniform draws built on it.
//
// Every random stream of the project comes from a `ChaCha12Rng` keyed from a
// 64-bit seed. The 32-byte key is expanded from the seed with PCG32
// (multiplier 6364136223846793005, increment 11634580027462260723, state
// advanced before each output, XSH-RR output; eight outputs fill the key in
// little-endian order). The stream number is 0 and the 64-bit block counter
// starts at 0. The 32-bit outputs are the words of successive blocks in order;
// a 64-bit output is two consecutive words, the first one as the low half
// (also when the pair straddles a block-buffer refill).
//
// Eight blocks (128 words) are generated at a time, side by side in AVX2
// registers on processors that have them; `next_u32` is an inlined buffer
// read in the common case.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_data {

namespace chacha12_detail {
// The 128 words of the eight blocks from `first_block` on (block counter
// first_block + b for block b), block by block, under `key` in stream 0.
void eight_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t first_block, std::uint32_t* out);
// The same with plain vectors of four lanes, and with AVX2 (false, writing
// nothing, on processors without it), rotating in one instruction where the
// processor has AVX-512VL unless `rotates` is false: `eight_blocks` takes the
// second when it can. For tests.
void eight_blocks_portable(const std::array<std::uint32_t, 8>& key, std::uint64_t first_block, std::uint32_t* out);
bool eight_blocks_wide(const std::array<std::uint32_t, 8>& key, std::uint64_t first_block, std::uint32_t* out,
                       bool rotates = true);
}  // namespace chacha12_detail

class ChaCha12Rng {
 public:
  static constexpr std::size_t kBufferWords = 128;  // eight 16-word blocks

  // Generator keyed by the PCG32 expansion of `seed`, stream 0, counter 0.
  static ChaCha12Rng seed_from_u64(std::uint64_t seed);
  // Generator with an explicit 256-bit key (eight little-endian words).
  static ChaCha12Rng from_key(const std::array<std::uint32_t, 8>& key);

  std::uint32_t next_u32() {
    if (index_ >= kBufferWords) refill();
    return buffer_[index_++];
  }

  std::uint64_t next_u64() {
    if (index_ + 1 < kBufferWords) {
      const std::uint64_t lo = buffer_[index_];
      const std::uint64_t hi = buffer_[index_ + 1];
      index_ += 2;
      return lo | (hi << 32);
    }
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return lo | (hi << 32);
  }

  // picks[k] = uniform_index_u32(*this, m - k) for k in [0, count), the
  // same draws from the same words as those calls one after another (count
  // at most m). Each word is tried without a branch on the outcome: with
  // ranges whose top bits leave a large rejection zone, a branch per try
  // would mispredict on a good share of the words.
  void uniform_indices_descending(std::uint32_t m, std::size_t count, std::uint32_t* picks);

  // The key words in use (for tests and diagnostics).
  const std::array<std::uint32_t, 8>& key() const { return key_; }
  // Number of 32-bit words handed out so far.
  std::uint64_t word_pos() const { return next_block_ * 16 - (kBufferWords - index_); }

 private:
  ChaCha12Rng() = default;
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t next_block_ = 0;  // counter of the first block of the next refill
  std::size_t index_ = kBufferWords;
  alignas(64) std::array<std::uint32_t, kBufferWords> buffer_{};
};

// Uniform index in [0, m) from 32-bit outputs: widening multiply with
// rejection. zone = (m << countl_zero(m)) - 1; a draw is accepted when the low
// half of the product is at most the zone, and the result is the high half.
// `m` must be at least 1.
inline std::uint32_t uniform_index_u32(ChaCha12Rng& rng, std::uint32_t m) {
  GW_CHECK(m != 0, "uniform_index_u32 needs a non-empty range");
  const std::uint32_t zone = (m << std::countl_zero(m)) - 1u;
  for (;;) {
    const std::uint64_t product = static_cast<std::uint64_t>(rng.next_u32()) * m;
    if (static_cast<std::uint32_t>(product) <= zone) return static_cast<std::uint32_t>(product >> 32);
  }
}

// Same rule with 64-bit outputs and a 128-bit product.
inline std::uint64_t uniform_index_u64(ChaCha12Rng& rng, std::uint64_t m) {
  GW_CHECK(m != 0, "uniform_index_u64 needs a non-empty range");
  const std::uint64_t zone = (m << std::countl_zero(m)) - 1u;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(rng.next_u64()) * m;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

// Uniform position in [0, m) as the shuffles draw it: one 32-bit output per try
// while m fits in 32 bits, 64-bit outputs otherwise.
inline std::size_t uniform_position(ChaCha12Rng& rng, std::size_t m) {
  if (m <= 0xFFFFFFFFull) return uniform_index_u32(rng, static_cast<std::uint32_t>(m));
  return static_cast<std::size_t>(uniform_index_u64(rng, m));
}

// Fisher-Yates shuffle: for i from the last position down to 1, swap entry i
// with an entry drawn uniformly from positions 0..i.
template <typename T>
void shuffle(ChaCha12Rng& rng, std::span<T> values) {
  // The draws do not depend on the values, so they are taken a batch ahead
  // (in the same order) and the entries they pick are fetched before the
  // swaps reach them: on a large array each swap would otherwise wait for
  // memory.
  constexpr std::size_t kBatch = 32;
  std::size_t picks[kBatch];
  std::uint32_t narrow[kBatch];
  std::size_t i = values.size();
  while (i > 1) {
    const std::size_t batch = std::min(kBatch, i - 1);
    if (i <= 0xFFFFFFFFull) {
      rng.uniform_indices_descending(static_cast<std::uint32_t>(i), batch, narrow);
      for (std::size_t k = 0; k < batch; ++k) picks[k] = narrow[k];
    } else {
      for (std::size_t k = 0; k < batch; ++k) picks[k] = uniform_position(rng, i - k);
    }
    for (std::size_t k = 0; k < batch; ++k) __builtin_prefetch(values.data() + picks[k], 1);
    for (std::size_t k = 0; k < batch; ++k, --i) {
      using std::swap;
      swap(values[i - 1], values[picks[k]]);
    }
  }
}

}  // namespace gravelwick_data

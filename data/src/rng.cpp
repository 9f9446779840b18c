#include "gravelwick/data/rng.hpp"

#include <cstring>

namespace gravelwick_data {

namespace {

// Four ChaCha states side by side, one per lane (GCC vector extension; plain
// SSE2 code on x86-64, scalar elsewhere).
typedef std::uint32_t Lanes __attribute__((vector_size(16)));

constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
constexpr int kDoubleRounds = 6;  // ChaCha12

// The double rounds of ChaCha12 on states side by side, one per lane of the
// vector type L; inlined into each caller, whose target picks the
// instructions.
template <typename L>
__attribute__((always_inline)) inline void quarter_round(L& a, L& b, L& c, L& d) {
  // Rotations written out: a helper returning a vector would change the
  // calling convention of 256-bit lanes outside their target.
  a += b;
  d ^= a;
  d = (d << 16) | (d >> 16);
  c += d;
  b ^= c;
  b = (b << 12) | (b >> 20);
  a += b;
  d ^= a;
  d = (d << 8) | (d >> 24);
  c += d;
  b ^= c;
  b = (b << 7) | (b >> 25);
}

template <typename L>
__attribute__((always_inline)) inline void double_rounds(L (&x)[16]) {
  for (int round = 0; round < kDoubleRounds; ++round) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
}

}  // namespace

ChaCha12Rng ChaCha12Rng::seed_from_u64(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 6364136223846793005ull;
  constexpr std::uint64_t kInc = 11634580027462260723ull;
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& word : key) {
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rot);
  }
  return from_key(key);
}

ChaCha12Rng ChaCha12Rng::from_key(const std::array<std::uint32_t, 8>& key) {
  ChaCha12Rng rng;
  rng.key_ = key;
  return rng;
}

void ChaCha12Rng::uniform_indices_descending(std::uint32_t m, std::size_t count, std::uint32_t* picks) {
  GW_CHECK(count <= m, "uniform_indices_descending needs non-empty ranges");
  std::size_t k = 0;
  if (count == 0) return;
  // The zone of range r is r * 2^s - 1 with s its count of leading zero
  // bits: while s stays (until r falls below 2^(31 - s)), the zone is the
  // range shifted by s, worked out beside the multiply. Each try then waits
  // on its multiply, compare and subtraction alone.
  std::uint32_t range = m;
  unsigned shift = static_cast<unsigned>(std::countl_zero(range));
  std::uint32_t lowest = std::uint32_t{1} << (31u - shift);
  while (k < count) {
    if (index_ >= kBufferWords) refill();
    std::size_t at = index_;
    // A rejected try writes its slot too; the next accepted one overwrites
    // it, and no try runs once `count` are accepted.
    for (; at < kBufferWords && k < count; ++at) {
      const std::uint64_t product = static_cast<std::uint64_t>(buffer_[at]) * range;
      const std::uint32_t zone = (range << shift) - 1u;
      picks[k] = static_cast<std::uint32_t>(product >> 32);
      // An accepted try counts and lowers the range. Each takes the
      // compare's carry (set on a rejection) straight into its addition,
      // which keeps the wait from one try to the next at the multiply, the
      // compare and one addition.
#if defined(__x86_64__)
      asm("cmpl %[low], %[zone]\n\t"
          "adcl $-1, %[range]\n\t"
          "cmpl %[low], %[zone]\n\t"
          "sbbq $-1, %[k]"
          : [k] "+r"(k), [range] "+r"(range)
          : [low] "r"(static_cast<std::uint32_t>(product)), [zone] "r"(zone)
          : "cc");
#else
      const std::uint32_t accept = static_cast<std::uint32_t>(product) <= zone ? 1u : 0u;
      k += accept;
      range -= accept;
#endif
      if (range < lowest && range != 0) [[unlikely]] {
        shift = static_cast<unsigned>(std::countl_zero(range));
        lowest = std::uint32_t{1} << (31u - shift);
      }
    }
    index_ = at;
  }
}

void ChaCha12Rng::refill() {
  chacha12_detail::eight_blocks(key_, next_block_, buffer_.data());
  next_block_ += kBufferWords / 16;
  index_ = 0;
}

namespace chacha12_detail {

namespace {

// The four blocks from `first` on, block-major, into out[0, 64).
void four_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t first, std::uint32_t* out) {
  Lanes init[16];
  for (int w = 0; w < 4; ++w) init[w] = Lanes{kSigma[w], kSigma[w], kSigma[w], kSigma[w]};
  for (int w = 0; w < 8; ++w) init[4 + w] = Lanes{key[w], key[w], key[w], key[w]};
  std::uint32_t lo[4], hi[4];
  for (int b = 0; b < 4; ++b) {
    const std::uint64_t counter = first + static_cast<std::uint64_t>(b);
    lo[b] = static_cast<std::uint32_t>(counter);
    hi[b] = static_cast<std::uint32_t>(counter >> 32);
  }
  init[12] = Lanes{lo[0], lo[1], lo[2], lo[3]};
  init[13] = Lanes{hi[0], hi[1], hi[2], hi[3]};
  init[14] = Lanes{0, 0, 0, 0};  // stream 0
  init[15] = Lanes{0, 0, 0, 0};

  Lanes x[16];
  for (int w = 0; w < 16; ++w) x[w] = init[w];
  double_rounds(x);
  // Lane b of x[w] is word w of block b: transpose 4x4 tiles into block order.
  for (int w = 0; w < 16; w += 4) {
    const Lanes o0 = x[w] + init[w];
    const Lanes o1 = x[w + 1] + init[w + 1];
    const Lanes o2 = x[w + 2] + init[w + 2];
    const Lanes o3 = x[w + 3] + init[w + 3];
    const Lanes t0 = __builtin_shufflevector(o0, o1, 0, 4, 1, 5);  // b0: w, w+1; b1: w, w+1
    const Lanes t1 = __builtin_shufflevector(o2, o3, 0, 4, 1, 5);
    const Lanes t2 = __builtin_shufflevector(o0, o1, 2, 6, 3, 7);  // b2, b3
    const Lanes t3 = __builtin_shufflevector(o2, o3, 2, 6, 3, 7);
    const Lanes blocks[4] = {
        __builtin_shufflevector(t0, t1, 0, 1, 4, 5),
        __builtin_shufflevector(t0, t1, 2, 3, 6, 7),
        __builtin_shufflevector(t2, t3, 0, 1, 4, 5),
        __builtin_shufflevector(t2, t3, 2, 3, 6, 7),
    };
    for (int b = 0; b < 4; ++b) std::memcpy(&out[b * 16 + w], &blocks[b], sizeof(Lanes));
  }
}

#if defined(__x86_64__)
// Eight ChaCha states side by side in AVX2 registers, for processors that
// have them (chosen at run time).
typedef std::uint32_t Lanes8 __attribute__((vector_size(32)));

// The eight blocks from `first` on, block-major, into out[0, 128); inlined
// into each wrapper below, which picks the instructions.
__attribute__((target("avx2"), always_inline)) inline void eight_blocks_lanes(const std::array<std::uint32_t, 8>& key,
                                                                              std::uint64_t first, std::uint32_t* out) {
  Lanes8 init[16];
  for (int w = 0; w < 4; ++w) init[w] = Lanes8{} + kSigma[w];
  for (int w = 0; w < 8; ++w) init[4 + w] = Lanes8{} + key[w];
  Lanes8 lo{}, hi{};
  for (int b = 0; b < 8; ++b) {
    const std::uint64_t counter = first + static_cast<std::uint64_t>(b);
    lo[b] = static_cast<std::uint32_t>(counter);
    hi[b] = static_cast<std::uint32_t>(counter >> 32);
  }
  init[12] = lo;
  init[13] = hi;
  init[14] = Lanes8{};  // stream 0
  init[15] = Lanes8{};

  Lanes8 x[16];
  for (int w = 0; w < 16; ++w) x[w] = init[w];
  double_rounds(x);
  // Lane b of x[w] is word w of block b: transpose 8x8 tiles into block
  // order (pairs within 128-bit halves, then 64-bit pairs, then halves).
  for (int w = 0; w < 16; w += 8) {
    Lanes8 o[8];
    for (int i = 0; i < 8; ++i) o[i] = x[w + i] + init[w + i];
    Lanes8 t[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = __builtin_shufflevector(o[i], o[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
      t[i + 1] = __builtin_shufflevector(o[i], o[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    Lanes8 u[8];
    for (int i = 0; i < 8; i += 4) {
      u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
      u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    // u[j] (j < 4) holds words w..w+3 of blocks j and j + 4; u[j + 4] words
    // w+4..w+7 of the same blocks.
    for (int j = 0; j < 4; ++j) {
      const Lanes8 low = __builtin_shufflevector(u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      const Lanes8 high = __builtin_shufflevector(u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
      std::memcpy(&out[j * 16 + w], &low, sizeof(Lanes8));
      std::memcpy(&out[(j + 4) * 16 + w], &high, sizeof(Lanes8));
    }
  }
}

__attribute__((target("avx2"))) void eight_blocks_avx2(const std::array<std::uint32_t, 8>& key, std::uint64_t first,
                                                       std::uint32_t* out) {
  eight_blocks_lanes(key, first, out);
}

// The same where 256-bit registers also rotate in one instruction.
__attribute__((target("avx2,avx512f,avx512vl"))) void eight_blocks_avx512(const std::array<std::uint32_t, 8>& key,
                                                                         std::uint64_t first, std::uint32_t* out) {
  eight_blocks_lanes(key, first, out);
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

bool has_avx512_rotates() {
  static const bool has = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
  return has;
}
#endif

}  // namespace

void eight_blocks_portable(const std::array<std::uint32_t, 8>& key, std::uint64_t first_block, std::uint32_t* out) {
  four_blocks(key, first_block, out);
  four_blocks(key, first_block + 4, out + 64);
}

bool eight_blocks_wide(const std::array<std::uint32_t, 8>& key, std::uint64_t first_block, std::uint32_t* out,
                       bool rotates) {
#if defined(__x86_64__)
  if (rotates && has_avx512_rotates()) {
    eight_blocks_avx512(key, first_block, out);
    return true;
  }
  if (!has_avx2()) return false;
  eight_blocks_avx2(key, first_block, out);
  return true;
#else
  (void)key;
  (void)first_block;
  (void)out;
  (void)rotates;
  return false;
#endif
}

void eight_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t first_block, std::uint32_t* out) {
  if (!eight_blocks_wide(key, first_block, out)) eight_blocks_portable(key, first_block, out);
}

}  // namespace chacha12_detail

}  // namespace gravelwick_data

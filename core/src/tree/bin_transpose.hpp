#pragma once
// Transposes of byte bins in pieces of 64 rows: a gather of row-major bins
// keeps them column by column as well (read from the rows it has just
// copied, each piece written as one cache line per column), and a build of
// row-major bins turns the columns it has read into rows (64 columns at a
// time taking the place of the rows).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace gravelwick_core::tree::detail {

// Rows a gather transposes at a time: one cache line of each column.
inline constexpr std::size_t kColumnPiece = 64;

// Where a gather writes its bins column by column: column c's bin of row i
// at data[c * column_bytes + i].
struct ColumnTargets {
  std::uint8_t* data = nullptr;
  std::size_t column_bytes = 0;
  std::size_t n_columns = 0;
};

// The source row of piece row k among `count` rows (the rows past the count
// repeat the last one, so that every piece is written whole; the column
// storage holds whole pieces).
inline const std::uint8_t* piece_row(const std::uint8_t* source, std::size_t source_bytes, const std::size_t* rows,
                                     std::size_t count, std::size_t k) {
  return source + rows[k < count ? k : count - 1] * source_bytes;
}

// The piece kernels: each writes the bins of the `count` (1 to kColumnPiece)
// source rows rows[0 ..] (`source_bytes` bytes a row) column by column from
// row `first` on. This one a byte at a time (for processors without the
// vector kernels); it writes only the `count` rows.
inline void transpose_piece_bytes(const std::uint8_t* source, std::size_t source_bytes, const std::size_t* rows,
                                  std::size_t count, std::size_t first, const ColumnTargets& to) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* row = source + rows[k] * source_bytes;
    for (std::size_t c = 0; c < to.n_columns; ++c) to.data[c * to.column_bytes + first + k] = row[c];
  }
}

#if defined(__x86_64__)

// The 16 x 16 byte transpose of x (x[r] byte c becomes x[c] byte r) in four
// rounds of one shuffle: x[2i] and x[2i + 1] take the interleaved low and high
// halves of x[i] and x[i + 8]. Each round moves the top bit of the row index
// into the byte position and the top bit of the byte position into the row
// index, so after four rounds the two have traded places.
inline void transpose_16x16(__m128i* x) {
  for (int round = 0; round < 4; ++round) {
    __m128i y[16];
    for (int i = 0; i < 8; ++i) {
      y[2 * i] = _mm_unpacklo_epi8(x[i], x[i + 8]);
      y[2 * i + 1] = _mm_unpackhi_epi8(x[i], x[i + 8]);
    }
    for (int i = 0; i < 16; ++i) x[i] = y[i];
  }
}

// The same on 256-bit vectors, whose unpacks work per 128-bit lane: each
// lane is transposed on its own.
__attribute__((target("avx2"))) inline void transpose_16x16(__m256i* x) {
  for (int round = 0; round < 4; ++round) {
    __m256i y[16];
    for (int i = 0; i < 8; ++i) {
      y[2 * i] = _mm256_unpacklo_epi8(x[i], x[i + 8]);
      y[2 * i + 1] = _mm256_unpackhi_epi8(x[i], x[i + 8]);
    }
    for (int i = 0; i < 16; ++i) x[i] = y[i];
  }
}

// The piece kernel over 16 columns of 16 rows at a time (SSE2, which every
// x86-64 processor has). Rows are read in whole 16-byte pieces: the bytes
// past a row's last column lie in the next row or the source's tail.
inline void transpose_piece_sse2(const std::uint8_t* source, std::size_t source_bytes, const std::size_t* rows,
                                 std::size_t count, std::size_t first, const ColumnTargets& to) {
  for (std::size_t q = 0; q < kColumnPiece; q += 16) {
    const std::uint8_t* from[16];
    for (std::size_t k = 0; k < 16; ++k) from[k] = piece_row(source, source_bytes, rows, count, q + k);
    for (std::size_t c0 = 0; c0 < to.n_columns; c0 += 16) {
      __m128i x[16];
      for (std::size_t k = 0; k < 16; ++k) x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from[k] + c0));
      transpose_16x16(x);
      const std::size_t columns = std::min<std::size_t>(16, to.n_columns - c0);
      std::uint8_t* out = to.data + c0 * to.column_bytes + first + q;
      for (std::size_t j = 0; j < columns; ++j) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j * to.column_bytes), x[j]);
      }
    }
  }
}

// The same over 32 columns at a time (one 16 x 16 transpose per lane). Each
// column's whole piece is gathered first and then written as one cache line
// (each column's piece starts on one). With kStream, with streaming stores:
// a gather's column storage is not read before it is written, and few of
// its lines are read soon (a tree reads its split columns only), so its
// lines are neither fetched first nor kept in cache; the caller fences the
// stores before the columns are read.
template <bool kStream = true>
__attribute__((target("avx2"))) inline void transpose_piece_avx2(const std::uint8_t* source,
                                                                 std::size_t source_bytes, const std::size_t* rows,
                                                                 std::size_t count, std::size_t first,
                                                                 const ColumnTargets& to) {
  alignas(64) std::uint8_t piece[32][kColumnPiece];
  for (std::size_t c0 = 0; c0 < to.n_columns; c0 += 32) {
    for (std::size_t q = 0; q < kColumnPiece; q += 16) {
      __m256i x[16];
      for (std::size_t k = 0; k < 16; ++k) {
        const std::uint8_t* from = piece_row(source, source_bytes, rows, count, q + k);
        x[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + c0));
      }
      transpose_16x16(x);
      for (std::size_t j = 0; j < 16; ++j) {
        _mm_store_si128(reinterpret_cast<__m128i*>(&piece[j][q]), _mm256_castsi256_si128(x[j]));
        _mm_store_si128(reinterpret_cast<__m128i*>(&piece[16 + j][q]), _mm256_extracti128_si256(x[j], 1));
      }
    }
    const std::size_t columns = std::min<std::size_t>(32, to.n_columns - c0);
    std::uint8_t* out = to.data + c0 * to.column_bytes + first;
    for (std::size_t j = 0; j < columns; ++j) {
      auto* line = reinterpret_cast<__m256i*>(out + j * to.column_bytes);
      const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(piece[j]));
      const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(piece[j] + 32));
      if constexpr (kStream) {
        _mm256_stream_si256(line, low);
        _mm256_stream_si256(line + 1, high);
      } else {
        _mm256_store_si256(line, low);
        _mm256_store_si256(line + 1, high);
      }
    }
  }
}

#endif

#if defined(__x86_64__)
// Whether this processor runs AVX2 code.
inline bool avx2_supported() {
  static const bool supported = __builtin_cpu_supports("avx2") != 0;
  return supported;
}
#endif

using TransposePiece = void (*)(const std::uint8_t*, std::size_t, const std::size_t*, std::size_t, std::size_t,
                                const ColumnTargets&);

// The fastest piece kernel this processor runs; with `stream`, one that may
// write with streaming stores (which the caller fences).
inline TransposePiece transpose_piece_kernel(bool stream = true) {
#if defined(__x86_64__)
  if (avx2_supported()) return stream ? &transpose_piece_avx2<true> : &transpose_piece_avx2<false>;
  return &transpose_piece_sse2;
#else
  static_cast<void>(stream);
  return &transpose_piece_bytes;
#endif
}

}  // namespace gravelwick_core::tree::detail

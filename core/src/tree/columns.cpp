#include "gravelwick/core/tree/columns.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <tbb/cache_aligned_allocator.h>

#include "detail/huge_pages.hpp"
#include "bin_transpose.hpp"
#include "gravelwick/core/tree/candidates.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::tree {

std::vector<gravelwick_data::BinnedColumnView> column_views(const gravelwick_data::TableAccess& table) {
  const std::size_t n = table.binned_feature_count();
  std::vector<gravelwick_data::BinnedColumnView> views;
  views.reserve(n);
  for (std::size_t c = 0; c < n; ++c) views.push_back(table.binned_column_view(c));
  return views;
}

std::vector<std::uint8_t> canary_columns(const gravelwick_data::TableAccess& table) {
  const std::size_t n = table.binned_feature_count();
  std::vector<std::uint8_t> out(n);
  for (std::size_t c = 0; c < n; ++c) out[c] = table.is_canary_binned_feature(c) ? 1 : 0;
  return out;
}

namespace {

// Bytes per row of a copy of `n_columns` columns: the next power of two when
// rows fit a cache line and the padding is at most a quarter of the row.
std::size_t padded_row_bytes(std::size_t n_columns) {
  std::size_t bytes = 1;
  while (bytes < n_columns) bytes *= 2;
  return bytes <= 64 && bytes - n_columns <= n_columns / 4 ? bytes : n_columns;
}

// Bytes per row of one group of `width` columns when a copy has several:
// narrow groups are padded to 4 or 8 bytes, so that a row of a group is one
// aligned word.
std::size_t padded_group_bytes(std::size_t width) {
  if (width <= 4) return 4;
  if (width <= 8) return 8;
  return padded_row_bytes(width);
}

// How a copy of `n_columns` columns is split into groups.
struct GroupLayout {
  std::size_t groups = 1;
  std::size_t width = 0;      // columns per group
  std::size_t row_bytes = 0;  // bytes per row of one group
};

GroupLayout group_layout(std::size_t n_columns, std::size_t group_width) {
  if (group_width == 0 || group_width >= n_columns) return {1, n_columns, padded_row_bytes(n_columns)};
  return {(n_columns + group_width - 1) / group_width, group_width, padded_group_bytes(group_width)};
}

}  // namespace

std::uint8_t* RowMajorBins::ByteAllocator::allocate(std::size_t n) {
  return static_cast<std::uint8_t*>(gravelwick_core::detail::allocate_scattered(n, kLine));
}

void RowMajorBins::ByteAllocator::deallocate(std::uint8_t* p, std::size_t n) noexcept {
  gravelwick_core::detail::deallocate_scattered(p, n, kLine);
}

void RowMajorBins::recycle() noexcept {
  if (return_to_ == nullptr || (data_.capacity() == 0 && by_column_.capacity() == 0)) return;
  std::lock_guard<std::mutex> lock(return_to_->mutex);
  // One spare of each storage is kept: the larger one.
  if (return_to_->bytes.capacity() < data_.capacity()) return_to_->bytes.swap(data_);
  if (return_to_->by_column.capacity() < by_column_.capacity()) return_to_->by_column.swap(by_column_);
}

RowMajorBins::Storage RowMajorBins::take_spare() const {
  Storage storage;
  if (spare_ == nullptr) return storage;
  std::lock_guard<std::mutex> lock(spare_->mutex);
  storage.swap(spare_->bytes);
  return storage;
}

RowMajorBins::Storage RowMajorBins::give_spare(Storage storage) const {
  if (spare_ == nullptr) return storage;
  std::lock_guard<std::mutex> lock(spare_->mutex);
  if (spare_->bytes.capacity() < storage.capacity()) spare_->bytes.swap(storage);
  return storage;
}

void RowMajorBins::allocate_column_bins() {
  // Each column starts on a cache line and holds whole 64-row pieces.
  column_bytes_ = (n_rows_ + kLine - 1) / kLine * kLine;
  const std::size_t size = n_columns_ * column_bytes_;
  if (by_column_.capacity() < size) Bytes().swap(by_column_);
  by_column_.resize(size);
  kept_columns_ = n_columns_;
}

void RowMajorBins::lend_column_bins(std::span<std::byte> storage) {
  // The same layout as allocate_column_bins, from the first cache line of
  // the storage on.
  column_bytes_ = (n_rows_ + kLine - 1) / kLine * kLine;
  const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
  const std::size_t skip = (kLine - address % kLine) % kLine;
  const std::size_t room = storage.size() > skip ? storage.size() - skip : 0;
  kept_columns_ = std::min(n_columns_, room / column_bytes_);
  lent_columns_ = kept_columns_ == 0 ? nullptr : reinterpret_cast<std::uint8_t*>(storage.data() + skip);
}

void RowMajorBins::allocate(std::size_t n_rows, std::size_t n_columns, std::size_t group_width) {
  n_rows_ = n_rows;
  n_columns_ = n_columns;
  const GroupLayout layout = group_layout(n_columns, group_width);
  n_groups_ = layout.groups;
  group_width_ = layout.width;
  row_bytes_ = layout.row_bytes;
  // Each group starts on a cache line.
  group_bytes_ = (n_rows * row_bytes_ + kLine - 1) / kLine * kLine;
  const std::size_t size = (n_groups_ - 1) * group_bytes_ + n_rows * row_bytes_ + kTail;
  // Storage too small for the copy is dropped rather than grown (growing
  // would first copy its stale bytes).
  if (data_.capacity() < size) Bytes().swap(data_);
  data_.resize(size);
  std::fill(data_.end() - kTail, data_.end(), std::uint8_t{0});
}

namespace {

// The bins of source row rows[i] of a gather (`width` bytes a row), after
// fetching the row a few positions ahead (before `end`); null when the row is
// beyond `source_rows`.
inline const std::uint8_t* gather_source_row(const std::uint8_t* source, std::size_t source_rows, std::size_t width,
                                             const std::size_t* rows, std::size_t i, std::size_t end) {
  constexpr std::size_t kAhead = 24;
  // Rows further ahead are first fetched into the second-level cache, which
  // keeps more scattered reads in flight.
  constexpr std::size_t kFarAhead = 4 * kAhead;
  if (i + kFarAhead < end) __builtin_prefetch(source + rows[i + kFarAhead] * width, 0, 1);
  if (i + kAhead < end) {
    // (A prefetch never faults, even for a row beyond the source.)
    const std::uint8_t* ahead = source + rows[i + kAhead] * width;
    __builtin_prefetch(ahead);
    __builtin_prefetch(ahead + width - 1);
  }
  const std::size_t r = rows[i];
  if (r >= source_rows) [[unlikely]] return nullptr;
  return source + r * width;
}

// Copies rows [begin, end) of a copy, within a worker's block of rows ending
// at `block_end`: target row i is source_row(i) (null at a row beyond the
// source, where the copy stops and returns false), `width` bytes each (the
// padded rows; a source row holds at least as many), in whole 16-byte pieces
// (kPieces of them, covering the width) while the piece stays within the
// block's own rows or the tail; byte-exact at the block's end, where the next
// block belongs to another worker.
template <std::size_t kPieces, typename SourceRow>
bool copy_rows(SourceRow&& source_row, std::size_t begin, std::size_t end, std::size_t block_end, std::size_t width,
               std::uint8_t* target) {
  constexpr std::size_t kBytes = 16 * kPieces;
  const std::size_t last_byte = block_end * width;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint8_t* from = source_row(i);
    if (from == nullptr) [[unlikely]] return false;
    std::uint8_t* to = target + i * width;
    if constexpr (kPieces > 0) {
      if (i * width + kBytes <= last_byte) {
        std::uint8_t piece[kBytes];
        __builtin_memcpy(piece, from, kBytes);
        __builtin_memcpy(to, piece, kBytes);
        continue;
      }
    }
    std::memcpy(to, from, width);
  }
  return true;
}

// Where a gather into a copy of several groups writes.
struct GroupTargets {
  std::uint8_t* data = nullptr;   // row 0 of group 0
  std::size_t group_bytes = 0;    // from one group's row 0 to the next group's
  std::size_t groups = 0;
  std::size_t width = 0;          // columns per group
  std::size_t last_width = 0;     // columns of the last group
  std::size_t row_bytes = 0;      // bytes per row of one group
};

// A word whose first `n` bytes in memory are all ones, the others zero.
template <typename Word>
Word leading_bytes_mask(std::size_t n) {
  std::uint8_t bytes[sizeof(Word)] = {};
  for (std::size_t k = 0; k < n && k < sizeof(Word); ++k) bytes[k] = 0xff;
  Word mask;
  std::memcpy(&mask, bytes, sizeof(Word));
  return mask;
}

// Copies rows [begin, end) of a copy of several groups: row i of group g is
// group g's columns of source_row(i) (null at a row beyond the source, where
// the copy stops and returns false), its padding zero. Groups of kGroupBytes
// (4 or 8) bytes per row are copied a word at a time (the word read past the
// end of a source row's columns stays within the source's next row or tail);
// other widths (kGroupBytes 0) byte-exact.
template <std::size_t kGroupBytes, typename SourceRow>
bool copy_rows_grouped(SourceRow&& source_row, std::size_t begin, std::size_t end, const GroupTargets& to) {
  using Word = std::conditional_t<kGroupBytes == 8, std::uint64_t, std::uint32_t>;
  const Word full = leading_bytes_mask<Word>(to.width);
  const Word last = leading_bytes_mask<Word>(to.last_width);
  const std::size_t head = to.groups - 1;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint8_t* from = source_row(i);
    if (from == nullptr) [[unlikely]] return false;
    std::uint8_t* target = to.data + i * to.row_bytes;
    if constexpr (kGroupBytes != 0) {
      for (std::size_t g = 0; g < head; ++g) {
        Word word;
        __builtin_memcpy(&word, from + g * to.width, sizeof(Word));
        word &= full;
        __builtin_memcpy(target + g * to.group_bytes, &word, sizeof(Word));
      }
      Word word;
      __builtin_memcpy(&word, from + head * to.width, sizeof(Word));
      word &= last;
      __builtin_memcpy(target + head * to.group_bytes, &word, sizeof(Word));
    } else {
      for (std::size_t g = 0; g < to.groups; ++g) {
        const std::size_t used = g == head ? to.last_width : to.width;
        std::uint8_t* row = target + g * to.group_bytes;
        std::memcpy(row, from + g * to.width, used);
        std::memset(row + used, 0, to.row_bytes - used);
      }
    }
  }
  return true;
}

#if defined(__x86_64__)
// copy_rows_grouped<4> for groups of 4 whole columns, at most 8 of them:
// eight rows at a time, their first 32 bytes loaded (which stays within the
// source's next row or its tail, as the word copies do) and transposed as 8 x
// 8 words, so each group takes the eight rows' words in one store.
__attribute__((target("avx2"))) bool copy_rows_grouped_avx2(const auto& source_row, std::size_t begin,
                                                              std::size_t end, const GroupTargets& to) {
  std::size_t i = begin;
  for (; i + 8 <= end; i += 8) {
    const std::uint8_t* from[8];
    bool all = true;
    for (std::size_t k = 0; k < 8; ++k) {
      from[k] = source_row(i + k);
      all = all && from[k] != nullptr;
    }
    if (!all) return copy_rows_grouped<4>(source_row, i, end, to);
    __m256i r[8];
    for (std::size_t k = 0; k < 8; ++k) r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from[k]));
    // Words of rows (0,1), (2,3), ...: then pairs of pairs, then halves.
    const __m256i a0 = _mm256_unpacklo_epi32(r[0], r[1]), a1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i a2 = _mm256_unpacklo_epi32(r[2], r[3]), a3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i a4 = _mm256_unpacklo_epi32(r[4], r[5]), a5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i a6 = _mm256_unpacklo_epi32(r[6], r[7]), a7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i b0 = _mm256_unpacklo_epi64(a0, a2), b1 = _mm256_unpackhi_epi64(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi64(a1, a3), b3 = _mm256_unpackhi_epi64(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi64(a4, a6), b5 = _mm256_unpackhi_epi64(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi64(a5, a7), b7 = _mm256_unpackhi_epi64(a5, a7);
    // Word g of the eight rows: b(g % 4) and b(g % 4 + 4), low halves for
    // g < 4, high halves from 4 on.
    const __m256i words[8] = {
        _mm256_permute2x128_si256(b0, b4, 0x20), _mm256_permute2x128_si256(b1, b5, 0x20),
        _mm256_permute2x128_si256(b2, b6, 0x20), _mm256_permute2x128_si256(b3, b7, 0x20),
        _mm256_permute2x128_si256(b0, b4, 0x31), _mm256_permute2x128_si256(b1, b5, 0x31),
        _mm256_permute2x128_si256(b2, b6, 0x31), _mm256_permute2x128_si256(b3, b7, 0x31)};
    for (std::size_t g = 0; g < to.groups; ++g) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to.data + g * to.group_bytes + i * 4), words[g]);
    }
  }
  return copy_rows_grouped<4>(source_row, i, end, to);
}
#endif

// Copies rows [begin, end) of a copy laid out as `to` (one group or
// several), within a worker's block ending at block_end: target row i is
// source_row(i). Returns false at a row beyond the source.
template <typename SourceRow>
bool copy_into(const GroupTargets& to, SourceRow&& source_row, std::size_t begin, std::size_t end,
               std::size_t block_end) {
  const std::size_t width = to.row_bytes;
  if (to.groups == 1) {
    if (width <= 16) return copy_rows<1>(source_row, begin, end, block_end, width, to.data);
    if (width <= 32) return copy_rows<2>(source_row, begin, end, block_end, width, to.data);
    if (width <= 48) return copy_rows<3>(source_row, begin, end, block_end, width, to.data);
    if (width <= 64) return copy_rows<4>(source_row, begin, end, block_end, width, to.data);
    return copy_rows<0>(source_row, begin, end, block_end, width, to.data);
  }
  if (width == 4) {
#if defined(__x86_64__)
    if (detail::avx2_supported() && to.width == 4 && to.last_width == 4 && to.groups <= 8) {
      return copy_rows_grouped_avx2(source_row, begin, end, to);
    }
#endif
    return copy_rows_grouped<4>(source_row, begin, end, to);
  }
  if (width == 8) return copy_rows_grouped<8>(source_row, begin, end, to);
  return copy_rows_grouped<0>(source_row, begin, end, to);
}

}  // namespace

RowMajorBins RowMajorBins::gather(const RowMajorBins& base, std::span<const std::size_t> rows,
                                  std::span<const std::size_t> n_bins, bool parallel, std::size_t budget_bytes,
                                  std::size_t group_width, bool by_column,
                                  std::span<std::byte> column_storage) {
  RowMajorBins out;
  const std::size_t n_columns = n_bins.size();
  const std::size_t n_rows = rows.size();
  if (base.empty() || base.n_groups_ != 1 || base.n_columns_ != n_columns || n_columns == 0 || n_rows == 0) {
    return out;
  }
  const GroupLayout layout = group_layout(n_columns, group_width);
  if (n_rows > budget_bytes / (layout.groups * layout.row_bytes)) return out;
  for (std::size_t c = 0; c < n_columns; ++c) {
    // Every base bin is below the base's limit; a limit at least as tight
    // as the one asked for keeps the gathered copy within `n_bins`.
    if (n_bins[c] > 256 || base.limits_[c] > n_bins[c]) return out;
  }
  const std::size_t base_rows = base.n_rows();
  // The bins column by column take one more byte per row and column; in
  // storage of their own they are left out unless both copies fit the
  // budget together.
  const bool lent = by_column && !column_storage.empty();
  by_column = by_column && (lent || n_rows <= budget_bytes / (layout.groups * layout.row_bytes + n_columns));
  if (base.spare_ != nullptr) {
    std::lock_guard<std::mutex> lock(base.spare_->mutex);
    out.data_.swap(base.spare_->bytes);
    if (by_column && !lent) out.by_column_.swap(base.spare_->by_column);
    out.return_to_ = base.spare_;
  }
  out.allocate(n_rows, n_columns, group_width);
  if (lent) {
    out.lend_column_bins(column_storage);
    by_column = out.kept_columns_ != 0;
  } else if (by_column) {
    out.allocate_column_bins();
  }
  out.limits_.assign(n_bins.begin(), n_bins.end());
  constexpr std::size_t kBlock = 4096;
  const std::size_t n_blocks = (n_rows + kBlock - 1) / kBlock;
  std::uint8_t* data = out.data_.data();
  const std::uint8_t* source = base.data_.data();
  // Rows of up to 64 bytes are copied in whole pieces, groups in whole words
  // (reading past a row's end stays within the base's tail).
  static_assert(kTail >= 64);
  const GroupTargets targets{data,
                             out.group_bytes_,
                             out.n_groups_,
                             out.group_width_,
                             n_columns - (out.n_groups_ - 1) * out.group_width_,
                             out.row_bytes_};
  const detail::ColumnTargets columns{by_column ? const_cast<std::uint8_t*>(out.column_bins(0)) : nullptr,
                                      out.column_bytes_, out.kept_columns_};
  const detail::TransposePiece transpose = detail::transpose_piece_kernel();
  // Rows [begin, end) of the worker's block ending at block_end.
  auto copy_rows_of = [&](std::size_t begin, std::size_t end, std::size_t block_end) {
    auto source_row = [&](std::size_t i) {
      return gather_source_row(source, base_rows, base.row_bytes_, rows.data(), i, block_end);
    };
    return copy_into(targets, source_row, begin, end, block_end);
  };
  // Blocks are whole pieces: no piece is shared by two workers.
  static_assert(kBlock % detail::kColumnPiece == 0);
  std::atomic<bool> out_of_range{false};
  for_each_index(parallel && n_blocks > 1, n_blocks, [&](std::size_t block) {
    const std::size_t begin = block * kBlock;
    const std::size_t end = std::min(n_rows, begin + kBlock);
    bool copied = true;
    if (!by_column) {
      copied = copy_rows_of(begin, end, end);
    } else {
      // Each piece of rows is transposed from its source rows right after
      // they are copied, while they are in cache (the copy has checked them).
      for (std::size_t first = begin; first < end && copied; first += detail::kColumnPiece) {
        const std::size_t count = std::min(detail::kColumnPiece, end - first);
        copied = copy_rows_of(first, first + count, end);
        if (copied) transpose(source, base.row_bytes_, rows.data() + first, count, first, columns);
      }
#if defined(__x86_64__)
      // The streaming stores of the transposes are ordered before the block
      // is done.
      _mm_sfence();
#endif
    }
    if (!copied) out_of_range.store(true, std::memory_order_relaxed);
  });
  GW_CHECK(!out_of_range.load(), "sampled row below the table's row count");
  return out;
}

RowMajorBins RowMajorBins::build(std::span<const gravelwick_data::BinnedColumnView> views,
                                 std::span<const std::size_t> n_bins, std::size_t n_rows, bool parallel,
                                 std::size_t budget_bytes, std::size_t group_width) {
  RowMajorBins out;
  const std::size_t n_columns = views.size();
  if (n_columns == 0 || n_rows == 0) return out;
  for (const std::size_t bins : n_bins) {
    if (bins > 256) return out;
  }
  const GroupLayout layout = group_layout(n_columns, group_width);
  if (n_rows > budget_bytes / (layout.groups * layout.row_bytes)) return out;
  out.allocate(n_rows, n_columns, group_width);
  out.limits_.assign(n_bins.begin(), n_bins.end());
  out.spare_ = std::make_shared<Spare>();
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kPiece = detail::kColumnPiece;
  static_assert(kBlock % kPiece == 0);
  const std::size_t n_blocks = (n_rows + kBlock - 1) / kBlock;
  const GroupTargets targets{out.data_.data(),
                             out.group_bytes_,
                             out.n_groups_,
                             out.group_width_,
                             n_columns - (out.n_groups_ - 1) * out.group_width_,
                             out.row_bytes_};
  // The bins are read column by column into a stripe of rows per column,
  // whose pieces of 64 rows are transposed into 64 rows each and copied into
  // place: each column is read in order, and each row of the copy written
  // whole once (writing every column straight into the copy would write
  // every row's line once per column). The stripe's columns past the last
  // stay zero, so that the rows' padding is zero; a piece's rows take whole
  // lines (`row_stride` bytes, with room past the last row for the copy's
  // whole-word reads).
  constexpr std::size_t kStripe = 512;
  static_assert(kBlock % kStripe == 0 && kStripe % kPiece == 0);
  const std::size_t row_stride = (n_columns + kPiece - 1) / kPiece * kPiece;
  const detail::TransposePiece transpose = detail::transpose_piece_kernel(false);
  std::atomic<bool> out_of_range{false};
  for_each_index(parallel && n_blocks > 1, n_blocks, [&](std::size_t block) {
    const std::size_t begin = block * kBlock;
    const std::size_t end = std::min(n_rows, begin + kBlock);
    std::vector<std::uint8_t, tbb::cache_aligned_allocator<std::uint8_t>> by_column(row_stride * kStripe, 0);
    std::vector<std::uint8_t, tbb::cache_aligned_allocator<std::uint8_t>> by_row(kPiece * row_stride + kLine);
    // The transposes read 64 columns of a piece at a time, in order.
    std::size_t columns[kPiece];
    for (std::size_t c = 0; c < kPiece; ++c) columns[c] = c;
    std::size_t rows[kStripe];
    bool bad = false;
    for (std::size_t stripe = begin; stripe < end; stripe += kStripe) {
      const std::size_t count = std::min(kStripe, end - stripe);
      for (std::size_t i = 0; i < count; ++i) rows[i] = stripe + i;
      for (std::size_t c = 0; c < n_columns; ++c) {
        const std::size_t limit = n_bins[c];
        std::uint8_t* target = by_column.data() + c * kStripe;
        const auto& view = views[c];
        if (view.storage == gravelwick_data::BinnedColumnView::Storage::U8) {
          const std::uint8_t* column = view.u8;
          const std::size_t* map = view.row_map;
          std::uint8_t largest = 0;
          if (map == nullptr) {
            for (std::size_t i = 0; i < count; ++i) {
              const std::uint8_t bin = column[stripe + i];
              target[i] = bin;
              largest = std::max(largest, bin);
            }
          } else {
            // Rows through a map are scattered: their bins are fetched
            // ahead (a prefetch never faults, even past the stripe).
            constexpr std::size_t kAhead = 32;
            const std::size_t* mapped = map + stripe;
            for (std::size_t i = 0; i < count; ++i) {
              if (i + kAhead < count) __builtin_prefetch(column + mapped[i + kAhead]);
              const std::uint8_t bin = column[mapped[i]];
              target[i] = bin;
              largest = std::max(largest, bin);
            }
          }
          if (largest >= limit) bad = true;
          continue;
        }
        view.for_each_bin(rows, count, [&](std::size_t i, std::uint16_t bin) {
          if (bin >= limit) bad = true;
          target[i] = static_cast<std::uint8_t>(bin);
        });
      }
      for (std::size_t first = stripe; first < stripe + count; first += kPiece) {
        // Every 64 columns of the piece (the last ones zero past the
        // columns) become 64 bytes of each of its rows.
        const std::uint8_t* piece = by_column.data() + (first - stripe);
        for (std::size_t c0 = 0; c0 < row_stride; c0 += kPiece) {
          transpose(piece + c0 * kStripe, kStripe, columns, kPiece, c0,
                    detail::ColumnTargets{by_row.data(), row_stride, kPiece});
        }
        const std::size_t piece_end = std::min(first + kPiece, stripe + count);
        const std::uint8_t* piece_rows = by_row.data();
        auto source_row = [&](std::size_t i) { return piece_rows + (i - first) * row_stride; };
        copy_into(targets, source_row, first, piece_end, end);
      }
    }
    if (bad) out_of_range.store(true, std::memory_order_relaxed);
  });
  GW_CHECK(!out_of_range.load(), "binned value below numeric_bin_cap");
  return out;
}

}  // namespace gravelwick_core::tree

/*
 * Turns binned table columns into a row-major byte matrix and supplies small helpers for tree
 * training: target errors, seeded draws, candidate columns and split descriptions. Column views
 * taken from a table are fed to the build step, which checks each bin against its column's limit
 * while copying. Sampled rows are then gathered from that finished copy, relying on the limits
 * stored with it rather than rechecking bins. An empty matrix means a copy was declined, while a
 * bad bin or row index fails a check after the parallel loop.
 */
#include "gravelwick/core/tree/common.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "gravelwick/core/sampling.hpp"
#include "gravelwick/data/float_text.hpp"
#include "gravelwick/data/rng.hpp"

namespace gravelwick_core::tree {

// The empty case returns before learner, row or value is read. A learner other than Classification
// is worded as Regression.
std::string TargetError::format(Kind kind, TargetLearner learner, std::size_t row, double value) {
  if (kind == Kind::Empty) return "Cannot train on an empty target vector.";
  const char* subject = learner == TargetLearner::Classification ? "Classification" : "Regression";
  return std::string(subject) + " targets must be finite values. Found " + gravelwick_data::float_text(value) +
         " at row " + std::to_string(row) + ".";
}

// The base is constructed before the members, so the message is formatted from the parameters and
// not from the fields.
TargetError::TargetError(Kind kind, TargetLearner learner, std::size_t row, double value)
    : gravelwick_data::Error(format(kind, learner, row, value)),
      kind_(kind),
      learner_(learner),
      row_(row),
      value_(value) {}

// Row 0 and value 0.0 are placeholders here; the message for an empty target doesn't use them.
TargetError TargetError::empty(TargetLearner learner) { return TargetError(Kind::Empty, learner, 0, 0.0); }

TargetError TargetError::non_finite(TargetLearner learner, std::size_t row, double value) {
  return TargetError(Kind::NonFinite, learner, row, value);
}

// A fresh generator is seeded on each call, so the same seed and m give the same index and no
// state carries over between draws.
std::size_t draw_randomized_index(std::uint64_t seed, std::size_t m) {
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(seed);
  return static_cast<std::size_t>(gravelwick_data::uniform_index_u64(rng, m));
}

// Replaces whatever out held. Without max_features the seed is ignored and out becomes the
// identity order, so 3 columns give 0, 1, 2.
void candidate_columns(std::size_t n_columns, std::optional<std::size_t> max_features, std::uint64_t seed,
                       std::vector<std::size_t>& out) {
  if (!max_features) {
    out.resize(n_columns);
    for (std::size_t i = 0; i < n_columns; ++i) out[i] = i;
    return;
  }
  sampling::sample_feature_subset_into(n_columns, *max_features, seed, out);
}

}  // namespace gravelwick_core::tree

namespace gravelwick_core::tree {

std::string feature_name(std::size_t feature) { return "f" + std::to_string(feature); }

// Scans the boundaries in order and takes the first with an equal bin. A feature past the end, a
// non-numeric one or a bin without a boundary gives nullopt, so callers must accept a missing
// bound.
std::optional<double> threshold_upper_bound(std::size_t feature, std::uint16_t threshold_bin,
                                            std::span<const FeaturePreprocessing> preprocessing) {
  if (feature >= preprocessing.size()) return std::nullopt;
  const auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&preprocessing[feature]);
  if (numeric == nullptr) return std::nullopt;
  for (const auto& boundary : numeric->boundaries) {
    if (boundary.bin == threshold_bin) return boundary.upper_bound;
  }
  return std::nullopt;
}

// The range test must come first, as it guards the index. A feature with no entry counts as not
// binary and gets a numeric split.
static bool is_binary_entry(std::size_t feature, std::span<const FeaturePreprocessing> preprocessing) {
  return feature < preprocessing.size() && preprocessing[feature].is_binary();
}

// For a binary feature threshold_bin is dropped, since the boolean test has no threshold.
ir::BinarySplit binary_split_ir(std::size_t feature, std::uint16_t threshold_bin,
                                std::span<const FeaturePreprocessing> preprocessing) {
  if (is_binary_entry(feature, preprocessing)) {
    return ir::BinarySplit::BooleanTest{feature, feature_name(feature), "left", "right"};
  }
  return ir::BinarySplit::NumericBinThreshold{feature, feature_name(feature), "<=", threshold_bin,
                                              threshold_upper_bound(feature, threshold_bin, preprocessing), "uint16"};
}

// Makes the same choice as binary_split_ir, but the outcomes are the bits 0 and 1, which
// leaf_indexing_ir's formula combines into a leaf number.
ir::ObliviousSplit oblivious_split_ir(std::size_t feature, std::uint16_t threshold_bin,
                                      std::span<const FeaturePreprocessing> preprocessing) {
  if (is_binary_entry(feature, preprocessing)) {
    return ir::ObliviousSplit::BooleanTest{feature, feature_name(feature), 0, 1};
  }
  return ir::ObliviousSplit::NumericBinThreshold{
      feature, feature_name(feature), "<=", threshold_bin, threshold_upper_bound(feature, threshold_bin, preprocessing),
      "uint16", 0, 1};
}

// Level 0 supplies the highest bit: at depth 3, bits 1, 0, 1 give 4 + 0 + 1 = leaf 5.
ir::LeafIndexing leaf_indexing_ir() { return {"msb_first", "sum(bit[level] << (depth - 1 - level))"}; }

}  // namespace gravelwick_core::tree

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

}  // namespace gravelwick_core::tree

namespace gravelwick_core::tree {

// n_bins needs an entry for every view, in the same order, because limits are looked up by column
// index.
RowMajorBins RowMajorBins::build(std::span<const gravelwick_data::BinnedColumnView> views,
                                 std::span<const std::size_t> n_bins, std::size_t n_rows, bool parallel,
                                 std::size_t budget_bytes) {
  RowMajorBins out;
  const std::size_t n_columns = views.size();
  if (n_columns == 0 || n_rows == 0) return out;
  // Dividing the budget avoids overflow in n_rows * n_columns. With 1000 bytes and 3 columns, 333
  // rows pass and 334 are declined.
  if (n_rows > budget_bytes / n_columns) return out;
  for (const std::size_t bins : n_bins) {
    // Bins are stored in one byte, so 256 bins (0 to 255) is the largest count that fits.
    if (bins > 256) return out;
  }
  out.n_columns_ = n_columns;
  out.limits_.assign(n_bins.begin(), n_bins.end());
  out.data_.resize(n_rows * n_columns);
  constexpr std::size_t kBlock = 4096;
  const std::size_t n_blocks = (n_rows + kBlock - 1) / kBlock;
  std::uint8_t* data = out.data_.data();
  std::atomic<bool> out_of_range{false};
  // Blocks cover disjoint row ranges, so workers write separate bytes of the copy and share only
  // the flag.
  for_each_index(parallel && n_blocks > 1, n_blocks, [&](std::size_t block) {
    const std::size_t begin = block * kBlock;
    // The last block may be short: 10000 rows make 3 blocks, the last with 1808 rows.
    const std::size_t count = std::min(kBlock, n_rows - begin);
    std::size_t rows[kBlock];
    for (std::size_t i = 0; i < count; ++i) rows[i] = begin + i;
    bool bad = false;
    for (std::size_t c = 0; c < n_columns; ++c) {
      const std::size_t limit = n_bins[c];
      // Points at column c of the block's first row; stepping by n_columns stays in that column.
      // With 3 columns, begin 4096 and c 2, it starts at byte 12290.
      std::uint8_t* target = data + begin * n_columns + c;
      const auto& view = views[c];
      if (view.storage == gravelwick_data::BinnedColumnView::Storage::U8 && view.row_map == nullptr) {
        const std::uint8_t* source = view.u8 + begin;
        // Tracking the maximum allows one limit test per column and block instead of one per row,
        // with the same verdict.
        std::uint8_t largest = 0;
        for (std::size_t i = 0; i < count; ++i) {
          target[i * n_columns] = source[i];
          largest = std::max(largest, source[i]);
        }
        if (largest >= limit) bad = true;
        continue;
      }
      view.for_each_bin(rows, count, [&](std::size_t i, std::uint16_t bin) {
        // The test uses the 16-bit bin, before narrowing: 256 would otherwise be stored as 0 and
        // look valid.
        if (bin >= limit) bad = true;
        target[i * n_columns] = static_cast<std::uint8_t>(bin);
      });
    }
    if (bad) out_of_range.store(true, std::memory_order_relaxed);
  });
  GW_CHECK(!out_of_range.load(), "binned value below numeric_bin_cap");
  return out;
}

// Row i of the result is base row rows[i], so rows may repeat and come in any order.
RowMajorBins RowMajorBins::gather(const RowMajorBins& base, std::span<const std::size_t> rows,
                                  std::span<const std::size_t> n_bins, bool parallel, std::size_t budget_bytes) {
  RowMajorBins out;
  const std::size_t n_columns = n_bins.size();
  const std::size_t n_rows = rows.size();
  if (base.empty() || base.n_columns_ != n_columns || n_columns == 0 || n_rows == 0) return out;
  if (n_rows > budget_bytes / n_columns) return out;
  for (std::size_t c = 0; c < n_columns; ++c) {
    // Every base bin is below the base's limit; a limit at least as tight
    // as the one asked for keeps the gathered copy within `n_bins`.
    if (n_bins[c] > 256 || base.limits_[c] > n_bins[c]) return out;
  }
  const std::size_t base_rows = base.n_rows();
  out.n_columns_ = n_columns;
  out.limits_.assign(n_bins.begin(), n_bins.end());
  out.data_.resize(n_rows * n_columns);
  constexpr std::size_t kBlock = 4096;
  const std::size_t n_blocks = (n_rows + kBlock - 1) / kBlock;
  std::uint8_t* data = out.data_.data();
  const std::uint8_t* source = base.data_.data();
  std::atomic<bool> out_of_range{false};
  for_each_index(parallel && n_blocks > 1, n_blocks, [&](std::size_t block) {
    const std::size_t begin = block * kBlock;
    const std::size_t end = std::min(n_rows, begin + kBlock);
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = begin; i < end; ++i) {
      // Both tests are needed before the prefetch: the first keeps the index within this block's
      // rows, the second keeps the address within the base. The row's first and last bytes are
      // fetched because a row can straddle cache lines.
      if (i + kAhead < end && rows[i + kAhead] < base_rows) {
        __builtin_prefetch(source + rows[i + kAhead] * n_columns);
        __builtin_prefetch(source + rows[i + kAhead] * n_columns + n_columns - 1);
      }
      const std::size_t r = rows[i];
      // Leaves only this block, with its remaining rows uncopied; the flag makes the check after
      // the loop fail.
      if (r >= base_rows) [[unlikely]] {
        out_of_range.store(true, std::memory_order_relaxed);
        return;
      }
      std::memcpy(data + i * n_columns, source + r * n_columns, n_columns);
    }
  });
  GW_CHECK(!out_of_range.load(), "sampled row below the table's row count");
  return out;
}

}  // namespace gravelwick_core::tree

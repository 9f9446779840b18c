#pragma once
// Machinery shared by every single-tree learner (classification, regression,
// second-order): options, the split record, the target error, seeds, candidate
// columns, the best-candidate rule with parallel column scoring, bin reading
// through the bulk column views, in-place row partitions, a pool of flat
// reusable histogram buffers and the post-order binary growth driver.
//
// Everything here is exact: the order in which rows are left by a partition,
// the seed arithmetic and the tie rules decide the trees, so learners must use
// these helpers instead of re-deriving them.
//
// Quick map for learner authors
//   TreeTrainingOptions, SplitChoice, ObliviousLevelSplit, TargetError
//   total_order_key / total_greater / total_equal    IEEE total order
//   node_seed(seed, depth, kNodeSeed..., rows)        per-node subset seed
//   level_seed(seed, level)                           per-level subset seed (oblivious)
//   RandomizedRowFold::from_rows(rows)                once per node, then
//     .threshold_seed(feature, kThreshold...)         per column, O(1)
//   draw_randomized_index(seed, m)                    the 64-bit uniform draw
//   candidate_columns(n, max_features, seed, out)     the candidate list
//   select_best_candidate(...)                        fold / parallel map + ordered fold
//   for_each_index(parallel, n, body)                 column loops on the current pool
//   column_views(table), canary_columns(table)        one view / flag per binned column
//   partition_forward_swap / partition_rows_by_threshold / partition_by_split
//   partition_stable_by_group                         multiway partition
//   RowMajorBins                                      byte bins, row-major, for thin nodes
//   HistogramPool<T>                                  flat reusable buffers
//   grow_binary_tree(builder, rows)                   post-order growth, explicit stack
//   kMaxObliviousLevels                               level bound of oblivious trees
//   binary_split_ir / oblivious_split_ir / leaf_indexing_ir / feature_name   export
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "gravelwick/core/ir/tree.hpp"
#include "gravelwick/core/preprocessing.hpp"
#include "gravelwick/core/training_defaults.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::tree {

// ---------------------------------------------------------------------------
// Options, split records, errors

// What every single-tree learner takes. `max_depth`, `min_samples_split` and
// `min_samples_leaf` are at least 1 (the training entry checks them).
struct TreeTrainingOptions {
  std::optional<std::size_t> max_features;  // absent: every binned column is a candidate
  std::size_t max_depth = defaults::kMaxDepth;                // nodes at this depth are leaves (root depth 0)
  std::size_t min_samples_split = defaults::kMinSamplesSplit;  // a node with fewer rows is a leaf
  std::size_t min_samples_leaf = defaults::kMinSamplesLeaf;    // each side of a split keeps at least this many rows
  std::uint64_t seed = 0;                   // seed of the per-node feature subsets

  bool operator==(const TreeTrainingOptions&) const = default;
};

// The best split of one binned column at one node (or of one oblivious level).
// Rows whose bin is at most `threshold_bin` go left (bit 0); a boolean column
// uses threshold 0, so false goes left.
struct SplitChoice {
  std::size_t feature = 0;  // binned column index
  double gain = 0.0;
  std::uint16_t threshold_bin = 0;

  bool operator==(const SplitChoice&) const = default;
};

// One level of an oblivious tree (classification and regression alike).
struct ObliviousLevelSplit {
  std::size_t feature = 0;
  std::size_t sample_count = 0;
  double impurity = 0.0;
  double gain = 0.0;
  std::uint16_t threshold_bin = 0;

  bool operator==(const ObliviousLevelSplit&) const = default;
};

// Which learner refused its targets; it decides the wording of the message.
enum class TargetLearner : std::uint8_t { Classification = 0, Regression = 1 };

// The single-tree learners' only error: no rows, or a target that is NaN or
// infinite (the first one in row order). `what()` is the text the training
// layer shows for it:
//   "Cannot train on an empty target vector."
//   "Classification targets must be finite values. Found {value} at row {row}."
//   "Regression targets must be finite values. Found {value} at row {row}."
class TargetError : public gravelwick_data::Error {
 public:
  enum class Kind : std::uint8_t { Empty = 0, NonFinite = 1 };

  static TargetError empty(TargetLearner learner);
  static TargetError non_finite(TargetLearner learner, std::size_t row, double value);

  Kind kind() const { return kind_; }
  TargetLearner learner() const { return learner_; }
  std::size_t row() const { return row_; }      // NonFinite only
  double value() const { return value_; }       // NonFinite only
  const char* message() const { return what(); }

  // The text of a target error as `what()` gives it.
  static std::string format(Kind kind, TargetLearner learner, std::size_t row, double value);

 private:
  TargetError(Kind kind, TargetLearner learner, std::size_t row, double value);
  Kind kind_;
  TargetLearner learner_;
  std::size_t row_;
  double value_;
};

// ---------------------------------------------------------------------------
// IEEE total order

// Key whose signed integer order is the IEEE 754 total order of `x`:
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
inline std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
inline bool total_greater(double a, double b) { return total_order_key(a) > total_order_key(b); }
inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }
inline bool total_equal(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// ---------------------------------------------------------------------------
// Seeds

inline constexpr std::uint64_t kDepthMultiplier = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint64_t kRowMixAdd = 0xE7037ED1A0B428DBull;
inline constexpr std::uint64_t kRowMixMultiplier = 0xA0761D6478BD642Full;
inline constexpr std::uint64_t kClassifierNodeSeed = 0xC1A55EEDull;  // classification node subsets
inline constexpr std::uint64_t kRegressorNodeSeed = 0xA11CE5E1ull;   // regression and second-order node subsets
inline constexpr std::uint64_t kLevelSeed = 0xB11A10Cull;            // oblivious level subsets (all learners)
inline constexpr std::uint64_t kThresholdMultiplier = 0x5851F42D4C957F2Dull;
inline constexpr std::uint64_t kClassifierThresholdSeed = 0xC1A551F1ull;  // classification randomized thresholds
inline constexpr std::uint64_t kRegressorThresholdSeed = 0xA11CE551ull;   // regression / second-order randomized thresholds

// Start of a node seed: seed XOR rotl(depth * 0x9E3779B97F4A7C15, 11) XOR constant.
inline std::uint64_t node_seed_start(std::uint64_t seed, std::size_t depth, std::uint64_t constant) {
  return seed ^ std::rotl(static_cast<std::uint64_t>(depth) * kDepthMultiplier, 11) ^ constant;
}

// Node seed of the feature subset: the start folded with every row of the node
// in slice order, s = (r + 0xE7037ED1A0B428DB) XOR (s * 0xA0761D6478BD642F).
inline std::uint64_t node_seed(std::uint64_t seed, std::size_t depth, std::uint64_t constant,
                               std::span<const std::size_t> rows) {
  std::uint64_t s = node_seed_start(seed, depth, constant);
  for (const std::size_t r : rows) s = (static_cast<std::uint64_t>(r) + kRowMixAdd) ^ (s * kRowMixMultiplier);
  return s;
}

// Level seed of an oblivious tree's feature subset (no rows involved):
// seed XOR 0xB11A10C XOR rotl(level * 0x9E3779B97F4A7C15, 11).
inline std::uint64_t level_seed(std::uint64_t seed, std::size_t level) {
  return seed ^ kLevelSeed ^ std::rotl(static_cast<std::uint64_t>(level) * kDepthMultiplier, 11);
}

// The randomized-threshold seed of column f at a node is
//   s0 = ((f << 32) OR constant) XOR n, then s = s * 0x5851F42D4C957F2D + r + 1
// for every row r in slice order. The fold is affine in s0, so
//   s = A^n * s0 + B   with A = 0x5851F42D4C957F2D and B the fold started at 0.
// `from_rows` makes the one pass over the rows; `threshold_seed` is O(1) per
// column and equals the row-by-row fold bit for bit.
struct RandomizedRowFold {
  std::uint64_t multiplier_power = 1;  // A^n (wrapping)
  std::uint64_t offset = 0;            // fold of the rows started from 0
  std::size_t n = 0;

  static RandomizedRowFold from_rows(std::span<const std::size_t> rows) {
    RandomizedRowFold fold;
    fold.n = rows.size();
    std::uint64_t b = 0;
    for (const std::size_t r : rows) b = b * kThresholdMultiplier + static_cast<std::uint64_t>(r) + 1u;
    fold.offset = b;
    std::uint64_t base = kThresholdMultiplier;
    std::uint64_t power = 1;
    for (std::uint64_t e = fold.n; e != 0; e >>= 1) {
      if (e & 1u) power *= base;
      base *= base;
    }
    fold.multiplier_power = power;
    return fold;
  }

  std::uint64_t threshold_seed(std::size_t feature, std::uint64_t constant) const {
    const std::uint64_t start = ((static_cast<std::uint64_t>(feature) << 32) | constant) ^ static_cast<std::uint64_t>(n);
    return start * multiplier_power + offset;
  }
};

// The row-by-row form of the randomized-threshold seed (reference and tests).
inline std::uint64_t randomized_threshold_seed(std::size_t feature, std::uint64_t constant,
                                               std::span<const std::size_t> rows) {
  std::uint64_t s = ((static_cast<std::uint64_t>(feature) << 32) | constant) ^ static_cast<std::uint64_t>(rows.size());
  for (const std::size_t r : rows) s = s * kThresholdMultiplier + static_cast<std::uint64_t>(r) + 1u;
  return s;
}

// One uniform index below m (m >= 1) from a ChaCha12 generator keyed by `seed`,
// drawn with 64-bit outputs and a 128-bit product.
std::size_t draw_randomized_index(std::uint64_t seed, std::size_t m);

// ---------------------------------------------------------------------------
// Candidate columns and the best-candidate rule

// The candidate columns of one node or level: 0..n-1 ascending without
// `max_features`, else sampling::sample_feature_subset(n, k, seed).
void candidate_columns(std::size_t n_columns, std::optional<std::size_t> max_features, std::uint64_t seed,
                       std::vector<std::size_t>& out);

// Default score accessor: the `gain` member.
struct GainOf {
  template <typename C>
  double operator()(const C& choice) const {
    return choice.gain;
  }
};

// Running best `best` against a new choice `next` (later in the candidate
// list): `next` wins unless `best` is strictly greater in the total order.
template <typename C, typename ScoreOf = GainOf>
inline void fold_best(std::optional<C>& best, std::optional<C>&& next, ScoreOf score_of = {}) {
  if (!next) return;
  if (!best || !total_greater(score_of(*best), score_of(*next))) best = std::move(next);
}

// Runs body(i) for i in [0, n): on the calling thread when `parallel` is
// false, else as a parallel loop on the current oneTBB arena (the training
// pool the caller runs in). The body must only write to slot i of its output.
template <typename Body>
void for_each_index(bool parallel, std::size_t n, Body&& body) {
  if (!parallel || n < 2) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
  });
}

// Best-candidate selection: each candidate column, in candidate order, is
// scored by `score(column)` to an optional choice; the largest score under the
// IEEE total order wins, and on equal scores the later candidate. With
// `parallel` the candidates are scored concurrently into `scratch` (one slot
// each) and folded in candidate order afterwards, which is the sequential
// fold's result for every worker count.
template <typename C, typename Score, typename ScoreOf = GainOf>
std::optional<C> select_best_candidate(std::span<const std::size_t> candidates, bool parallel, Score&& score,
                                       std::vector<std::optional<C>>& scratch, ScoreOf score_of = {}) {
  std::optional<C> best;
  if (!parallel || candidates.size() < 2) {
    for (const std::size_t column : candidates) fold_best(best, score(column), score_of);
    return best;
  }
  scratch.assign(candidates.size(), std::nullopt);
  for_each_index(true, candidates.size(), [&](std::size_t i) { scratch[i] = score(candidates[i]); });
  for (auto& slot : scratch) fold_best(best, std::move(slot), score_of);
  return best;
}

// ---------------------------------------------------------------------------
// Row partitions

// Forward-swap partition: visit positions 0..n-1 with k = 0; a row that goes
// left is swapped with the row at k and k grows. Left rows keep their relative
// order at the front; the order of the right rows is whatever the swaps leave.
// Returns the number of left rows. (std::partition leaves another order.)
template <typename GoesLeft>
std::size_t partition_forward_swap(std::span<std::size_t> rows, GoesLeft&& goes_left) {
  std::size_t k = 0;
  const std::size_t n = rows.size();
  std::size_t* data = rows.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = data[i];
    if (goes_left(r)) {
      data[i] = data[k];
      data[k] = r;
      ++k;
    }
  }
  return k;
}

// Reusable buffers of the stable multiway partition.
struct GroupPartitionScratch {
  std::vector<std::size_t> rows;
  std::vector<std::uint32_t> groups;
  std::vector<std::size_t> offsets;  // n_groups + 1 entries: group g is [offsets[g], offsets[g + 1])
  std::vector<std::size_t> cursor;
};

// Stable grouping: every row is counted under its group, then placed through
// a scratch copy at running offsets and copied back, so the groups follow each
// other in group order and rows keep their relative order within a group.
// `group_of(row)` returns a group below `n_groups` (a larger value is the
// internal error "branch bins must cover all observed bins"). On return
// `scratch.offsets` holds the group boundaries.
// The placement step alone, with the group of position i already in
// `scratch.groups[i]` (each below `n_groups`).
inline void partition_stable_by_precomputed_groups(std::span<std::size_t> rows, std::size_t n_groups,
                                                   GroupPartitionScratch& scratch) {
  const std::size_t n = rows.size();
  scratch.offsets.assign(n_groups + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t g = scratch.groups[i];
    GW_CHECK(g < n_groups, "branch bins must cover all observed bins");
    ++scratch.offsets[g + 1];
  }
  for (std::size_t g = 0; g < n_groups; ++g) scratch.offsets[g + 1] += scratch.offsets[g];
  scratch.cursor.assign(scratch.offsets.begin(), scratch.offsets.end() - 1);
  scratch.rows.resize(n);
  for (std::size_t i = 0; i < n; ++i) scratch.rows[scratch.cursor[scratch.groups[i]]++] = rows[i];
  std::copy(scratch.rows.begin(), scratch.rows.begin() + static_cast<std::ptrdiff_t>(n), rows.begin());
}

template <typename GroupOf>
void partition_stable_by_group(std::span<std::size_t> rows, std::size_t n_groups, GroupOf&& group_of,
                               GroupPartitionScratch& scratch) {
  const std::size_t n = rows.size();
  scratch.groups.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t g = group_of(rows[i]);
    GW_CHECK(g < n_groups, "branch bins must cover all observed bins");
    scratch.groups[i] = static_cast<std::uint32_t>(g);
  }
  partition_stable_by_precomputed_groups(rows, n_groups, scratch);
}

// Forward-swap partition of `rows` by one column's threshold: a row goes left
// when its bin is at most `threshold_bin` (on a boolean column: when it is
// false, with threshold 0). Bins are read through the column view in one
// typed loop. Returns the number of left rows.
inline std::size_t partition_rows_by_threshold(const gravelwick_data::BinnedColumnView& view,
                                               std::span<std::size_t> rows, std::uint16_t threshold_bin) {
  std::size_t k = 0;
  std::size_t* data = rows.data();
  const std::size_t n = rows.size();
  // The swaps only touch positions up to i, so the rows ahead of i are the
  // ones the partition will visit: their bins are fetched early (through the
  // row map in two steps when there is one).
  if (view.storage == gravelwick_data::BinnedColumnView::Storage::U8) {
    const std::uint8_t* col = view.u8;
    const std::size_t* map = view.row_map;
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < n; ++i) {
      if (map == nullptr) {
        if (i + kAhead < n) __builtin_prefetch(col + data[i + kAhead]);
      } else {
        if (i + 2 * kAhead < n) __builtin_prefetch(map + data[i + 2 * kAhead]);
        if (i + kAhead < n) __builtin_prefetch(col + map[data[i + kAhead]]);
      }
      const std::size_t r = data[i];
      if (col[map == nullptr ? r : map[r]] <= threshold_bin) {
        data[i] = data[k];
        data[k] = r;
        ++k;
      }
    }
    return k;
  }
  // for_each_bin reads position i when it reaches it; the swaps below only
  // touch positions up to i, so every row is read exactly as the partition
  // visits it.
  view.for_each_bin(data, rows.size(), [&](std::size_t i, std::uint16_t bin) {
    if (bin <= threshold_bin) {
      const std::size_t r = data[i];
      data[i] = data[k];
      data[k] = r;
      ++k;
    }
  });
  return k;
}

// The same partition of a large node with the bins read in parallel: each
// row's side is decided first (row blocks on the current oneTBB arena, into
// `sides`), then the forward swaps run over the decided sides, so the rows
// end in exactly the order of the sequential partition. Small nodes, or
// `parallel` false, take the sequential partition.
inline std::size_t partition_rows_by_threshold(const gravelwick_data::BinnedColumnView& view,
                                               std::span<std::size_t> rows, std::uint16_t threshold_bin,
                                               bool parallel, std::vector<std::uint8_t>& sides) {
  constexpr std::size_t kBlock = 16384;
  const std::size_t n = rows.size();
  if (!parallel || n < 2 * kBlock) return partition_rows_by_threshold(view, rows, threshold_bin);
  sides.resize(n);
  std::size_t* data = rows.data();
  std::uint8_t* side = sides.data();
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  for_each_index(true, blocks, [&](std::size_t block) {
    const std::size_t begin = block * kBlock;
    const std::size_t count = std::min(kBlock, n - begin);
    std::uint8_t* out = side + begin;
    view.for_each_bin(data + begin, count,
                      [&](std::size_t i, std::uint16_t bin) { out[i] = bin <= threshold_bin ? 1 : 0; });
  });
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (side[i] != 0) {
      const std::size_t r = data[i];
      data[i] = data[k];
      data[k] = r;
      ++k;
    }
  }
  return k;
}

// Same for a split choice of `table`.
inline std::size_t partition_by_split(const gravelwick_data::TableAccess& table, std::span<std::size_t> rows,
                                      const SplitChoice& choice) {
  return partition_rows_by_threshold(table.binned_column_view(choice.feature), rows, choice.threshold_bin);
}

// One view per binned column of `table` (one virtual call each).
std::vector<gravelwick_data::BinnedColumnView> column_views(const gravelwick_data::TableAccess& table);

// Whether each binned column is a canary column.
std::vector<std::uint8_t> canary_columns(const gravelwick_data::TableAccess& table);

// Largest number of levels an oblivious tree grows, whatever max_depth says:
// a tree of L levels stores 2^L leaves, so the leaf lists (and the leaf index
// arithmetic) must stay bounded. Growth stops before a level that would go
// past it, exactly as it stops at max_depth.
inline constexpr std::size_t kMaxObliviousLevels = 20;

// ---------------------------------------------------------------------------
// Row-major bins

// A row-major copy of a table's binned columns, one byte per bin: the bins of
// row r are row(r)[0 .. n_columns - 1]. Histograms of a small node read its
// rows' bins from one or two cache lines per row instead of one line per
// column, which is what keeps deep nodes cheap on large tables. Built once
// per growth (in row blocks, in parallel when asked); it is left empty when a
// column has more than 256 bins or the copy would exceed the budget, and the
// learner then reads the column views.
class RowMajorBins {
 public:
  static constexpr std::size_t kDefaultBudgetBytes = std::size_t{1} << 28;

  RowMajorBins() = default;
  // `n_bins[c]` bounds column c's bins (checked while copying).
  static RowMajorBins build(std::span<const gravelwick_data::BinnedColumnView> views,
                            std::span<const std::size_t> n_bins, std::size_t n_rows, bool parallel,
                            std::size_t budget_bytes = kDefaultBudgetBytes);

  // The copy of a row-sampled view of `base`'s table, where view row i is
  // base row rows[i]: rows are copied whole from `base` instead of gathering
  // every column through the row list, which is what makes the copy cheap for
  // ensembles that grow many trees over samples of one table. The result is
  // exactly what `build` makes from the view's columns with limits `n_bins`;
  // it is empty when `build` would leave it empty or when `base` cannot serve
  // (empty, other columns, or looser limits), and callers then use `build`.
  static RowMajorBins gather(const RowMajorBins& base, std::span<const std::size_t> rows,
                             std::span<const std::size_t> n_bins, bool parallel,
                             std::size_t budget_bytes = kDefaultBudgetBytes);

  bool empty() const { return data_.empty(); }
  std::size_t n_columns() const { return n_columns_; }
  std::size_t n_rows() const { return n_columns_ == 0 ? 0 : data_.size() / n_columns_; }
  const std::uint8_t* row(std::size_t r) const { return data_.data() + r * n_columns_; }

 private:
  std::vector<std::uint8_t> data_;
  std::vector<std::size_t> limits_;  // the bin limit of each column the copy was checked against
  std::size_t n_columns_ = 0;
};

// ---------------------------------------------------------------------------
// Histogram buffers

// A pool of equally sized flat buffers, handed out by index and reused, so a
// growth allocates a handful of buffers (about one per tree level) instead of
// one per node.
template <typename T>
class HistogramPool {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  explicit HistogramPool(std::size_t buffer_size = 0) : size_(buffer_size) {}

  std::size_t buffer_size() const { return size_; }

  // A buffer of `buffer_size()` entries with unspecified contents.
  std::size_t acquire() {
    if (!free_.empty()) {
      const std::size_t id = free_.back();
      free_.pop_back();
      return id;
    }
    buffers_.emplace_back(size_);
    return buffers_.size() - 1;
  }
  // A buffer of `buffer_size()` zeros.
  std::size_t acquire_zeroed() {
    const std::size_t id = acquire();
    std::fill(buffers_[id].begin(), buffers_[id].end(), T{});
    return id;
  }
  void release(std::size_t id) {
    if (id != kNone) free_.push_back(id);
  }
  T* data(std::size_t id) { return buffers_[id].data(); }
  const T* data(std::size_t id) const { return buffers_[id].data(); }
  std::span<T> span(std::size_t id) { return buffers_[id]; }

 private:
  std::size_t size_;
  std::vector<std::vector<T>> buffers_;
  std::vector<std::size_t> free_;
};

// ---------------------------------------------------------------------------
// Post-order binary growth with an explicit stack

inline constexpr std::size_t kNoHistogram = std::numeric_limits<std::size_t>::max();

// Grows one binary node tree over `rows` (the whole row list; every node owns
// a contiguous slice of it) depth-first, left subtree before right subtree,
// appending nodes in post-order; returns the index of the root. No recursion:
// the frames live on a heap stack, so any depth is safe on a worker thread.
//
// The builder provides:
//   using Split = ...;   // what a split node needs once its children exist
//   // Decides the node over `rows` at `depth`. `histograms` is the node's
//   // histogram handle (kNoHistogram at the root, or when the learner uses
//   // none); the builder may build it. On a leaf it appends the leaf, releases
//   // the histograms and returns the leaf's index. On a split it fills `split`
//   // and returns nullopt, leaving the histograms to the driver.
//   std::optional<std::size_t> evaluate(std::span<std::size_t> rows, std::size_t depth,
//                                      std::size_t& histograms, Split& split);
//   // Partitions the node's rows in place for the split; returns the left count.
//   std::size_t partition(std::span<std::size_t> rows, const Split& split);
//   // Histograms of a row set (a fresh handle) and in-place subtraction
//   // (parent -= child, leaving the sibling's histograms in the parent's buffer).
//   std::size_t build_histograms(std::span<const std::size_t> rows);
//   void subtract_histograms(std::size_t parent, std::size_t child);
//   void release_histograms(std::size_t handle);
//   // False only when a child of `n_rows` rows at `depth` is certain to become
//   // a leaf without looking at histograms (no rows, depth limit, too few rows
//   // to split); its histograms are then never computed.
//   bool needs_histograms(std::size_t n_rows, std::size_t depth);
//   // Appends the split node after both subtrees; returns its index.
//   std::size_t append_split(Split&& split, std::size_t left, std::size_t right);
//
// Children's histograms (when the node has any): when the right child has fewer
// rows than the left, the right child's are built from its rows and the left
// child's derived by subtraction; otherwise the left child's are built and the
// right child's derived. Work for a child that `needs_histograms` rules out is
// skipped, which never changes the values a child that does need them gets.
template <typename Builder>
std::size_t grow_binary_tree(Builder& builder, std::span<std::size_t> rows) {
  using Split = typename Builder::Split;
  struct Frame {
    std::size_t begin;
    std::size_t end;
    std::size_t depth;
    std::size_t histograms;
    std::size_t right_histograms = kNoHistogram;
    std::size_t middle = 0;
    std::size_t left_index = 0;
    int stage = 0;
    Split split{};
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{0, rows.size(), 0, kNoHistogram});
  std::size_t returned = 0;
  while (true) {
    Frame& frame = stack.back();
    if (frame.stage == 0) {
      const std::span<std::size_t> node_rows = rows.subspan(frame.begin, frame.end - frame.begin);
      const std::optional<std::size_t> leaf = builder.evaluate(node_rows, frame.depth, frame.histograms, frame.split);
      if (leaf) {
        returned = *leaf;
        stack.pop_back();
        if (stack.empty()) return returned;
        continue;
      }
      const std::size_t n_left = builder.partition(node_rows, frame.split);
      frame.middle = frame.begin + n_left;
      std::size_t left_histograms = kNoHistogram;
      if (frame.histograms != kNoHistogram) {
        const std::size_t n_right = node_rows.size() - n_left;
        const bool left_wants = builder.needs_histograms(n_left, frame.depth + 1);
        const bool right_wants = builder.needs_histograms(n_right, frame.depth + 1);
        const std::size_t parent = frame.histograms;
        frame.histograms = kNoHistogram;
        if (!left_wants && !right_wants) {
          builder.release_histograms(parent);
        } else if (n_right < n_left) {
          // The right child is the smaller one: built from its rows.
          std::size_t built = builder.build_histograms(rows.subspan(frame.middle, n_right));
          if (left_wants) {
            builder.subtract_histograms(parent, built);
            left_histograms = parent;
          } else {
            builder.release_histograms(parent);
          }
          if (!right_wants) {
            builder.release_histograms(built);
            built = kNoHistogram;
          }
          frame.right_histograms = built;
        } else {
          // The left child is the smaller one (or equal): built from its rows.
          std::size_t built = builder.build_histograms(rows.subspan(frame.begin, n_left));
          if (right_wants) {
            builder.subtract_histograms(parent, built);
            frame.right_histograms = parent;
          } else {
            builder.release_histograms(parent);
          }
          if (!left_wants) {
            builder.release_histograms(built);
            built = kNoHistogram;
          }
          left_histograms = built;
        }
      }
      frame.stage = 1;
      const Frame child{frame.begin, frame.middle, frame.depth + 1, left_histograms};
      stack.push_back(child);
      continue;
    }
    if (frame.stage == 1) {
      frame.left_index = returned;
      frame.stage = 2;
      const std::size_t right_histograms = frame.right_histograms;
      frame.right_histograms = kNoHistogram;
      const Frame child{frame.middle, frame.end, frame.depth + 1, right_histograms};
      stack.push_back(child);
      continue;
    }
    returned = builder.append_split(std::move(frame.split), frame.left_index, returned);
    stack.pop_back();
    if (stack.empty()) return returned;
  }
}

// ---------------------------------------------------------------------------
// Export helpers (tree records of the model document)

// "f{index}".
std::string feature_name(std::size_t feature);

// Upper bound of the first boundary of the feature's numeric preprocessing
// whose bin is `threshold_bin`; absent when there is none or the feature has
// no numeric entry.
std::optional<double> threshold_upper_bound(std::size_t feature, std::uint16_t threshold_bin,
                                            std::span<const FeaturePreprocessing> preprocessing);

// The test of a binary node: a boolean test ("left" for false, "right" for
// true) when the feature's preprocessing is Binary, else "<=" on the bin
// ("uint16") with the threshold's upper bound.
ir::BinarySplit binary_split_ir(std::size_t feature, std::uint16_t threshold_bin,
                                std::span<const FeaturePreprocessing> preprocessing);

// The test of an oblivious level: a boolean test (bit 0 for false, 1 for true)
// or "<=" on the bin, where passing the test contributes bit 0.
ir::ObliviousSplit oblivious_split_ir(std::size_t feature, std::uint16_t threshold_bin,
                                      std::span<const FeaturePreprocessing> preprocessing);

// {"msb_first", "sum(bit[level] << (depth - 1 - level))"}.
ir::LeafIndexing leaf_indexing_ir();

}  // namespace gravelwick_core::tree

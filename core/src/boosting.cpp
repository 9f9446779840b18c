#include "gravelwick/core/boosting.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>

#include "detail/huge_pages.hpp"
#include "ensemble_walk.hpp"
#include "gravelwick/core/boosting_exponentials.hpp"
#include "gravelwick/core/bootstrap.hpp"
#include "gravelwick/core/forest.hpp"
#include "gravelwick/core/model.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/data/cancellation.hpp"
#include "gravelwick/data/float_text.hpp"
#include "gravelwick/data/table.hpp"
#include "gravelwick/data/write_fetch.hpp"

namespace gravelwick_core {

// ---------------------------------------------------------------------------
// BoostingError

BoostingError BoostingError::non_finite_target(std::size_t row, double value) {
  BoostingError e(Kind::NonFiniteTarget, "Boosting targets must be finite values. Found " +
                                             gravelwick_data::float_text(value) + " at row " +
                                             std::to_string(row) + ".");
  e.row_ = row;
  e.value_ = value;
  return e;
}

BoostingError BoostingError::unsupported_class_count(std::size_t count) {
  BoostingError e(Kind::UnsupportedClassCount,
                  "Gradient boosting currently supports binary classification only. Found " +
                      std::to_string(count) + " classes.");
  e.count_ = count;
  return e;
}

BoostingError BoostingError::invalid_learning_rate(double value) {
  BoostingError e(Kind::InvalidLearningRate, "learning_rate must be finite and greater than 0. Found " +
                                                 gravelwick_data::float_text(value) + ".");
  e.value_ = value;
  return e;
}

BoostingError BoostingError::invalid_top_gradient_fraction(double value) {
  BoostingError e(Kind::InvalidTopGradientFraction, "top_gradient_fraction must be in the interval (0, 1]. Found " +
                                                        gravelwick_data::float_text(value) + ".");
  e.value_ = value;
  return e;
}

BoostingError BoostingError::invalid_other_gradient_fraction(double value) {
  BoostingError e(Kind::InvalidOtherGradientFraction,
                  "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
                  "other_gradient_fraction must be at most 1. Found " +
                      gravelwick_data::float_text(value) + ".");
  e.value_ = value;
  return e;
}

BoostingError BoostingError::second_order_tree(const tree::SecondOrderRegressionTreeError& error) {
  BoostingError e(Kind::SecondOrderTree, error.what());
  e.tree_error_ = std::make_shared<const tree::SecondOrderRegressionTreeError>(error);
  return e;
}

// ---------------------------------------------------------------------------
// Targets and scores

namespace boosting {

std::vector<double> collect_finite_targets(const gravelwick_data::TableAccess& table) {
  const std::size_t n = table.n_rows();
  const gravelwick_data::TargetView view = table.target_view();
  std::vector<double> targets(n);
  for (std::size_t row = 0; row < n; ++row) {
    const double v = view.at(row);
    if (!std::isfinite(v)) throw BoostingError::non_finite_target(row, v);
    targets[row] = v;
  }
  return targets;
}

std::pair<std::vector<double>, std::vector<double>> binary_classification_targets(
    const gravelwick_data::TableAccess& table) {
  std::vector<double> targets = collect_finite_targets(table);
  if (targets.size() < 2) throw BoostingError::unsupported_class_count(targets.size());
  // The usual case, two distinct targets, is found in two scans without a
  // branch on each target's class (classes in row order are close to
  // random): the first target that differs from the first one, then whether
  // every target is one of the two. The full count (for the error) only when
  // a third one turns up, or just one.
  std::vector<double> distinct{targets[0]};
  const auto first = std::find_if(targets.begin(), targets.end(),
                                  [&](double v) { return !tree::total_equal(v, distinct[0]); });
  if (first != targets.end()) {
    const auto a = std::bit_cast<std::uint64_t>(distinct[0]);
    const auto b = std::bit_cast<std::uint64_t>(*first);
    bool two = true;
    for (const double v : targets) {
      const auto bits = std::bit_cast<std::uint64_t>(v);
      two &= (bits == a) | (bits == b);
    }
    if (two) distinct.push_back(*first);
  }
  if (distinct.size() != 2) {
    distinct = targets;
    std::sort(distinct.begin(), distinct.end(), [](double a, double b) { return tree::total_less(a, b); });
    distinct.erase(
        std::unique(distinct.begin(), distinct.end(), [](double a, double b) { return tree::total_equal(a, b); }),
        distinct.end());
    throw BoostingError::unsupported_class_count(distinct.size());
  }
  if (tree::total_less(distinct[1], distinct[0])) std::swap(distinct[0], distinct[1]);
  // 0.0 for the lower label and 1.0 for the other, as a mask of 1.0's bits
  // (a select or a conversion would be compiled to a branch a row).
  const auto lower = std::bit_cast<std::uint64_t>(distinct[0]);
  const auto one = std::bit_cast<std::uint64_t>(1.0);
  for (double& v : targets) {
    const std::uint64_t other = std::uint64_t{0} - static_cast<std::uint64_t>(std::bit_cast<std::uint64_t>(v) != lower);
    v = std::bit_cast<double>(one & other);
  }
  return {std::move(distinct), std::move(targets)};
}

double mean_from_negative_zero(std::span<const double> values) {
  double sum = -0.0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double logistic_base_score(double q) {
  if (!(1e-6 <= q)) q = 1e-6;
  if (!(q <= 0.999999)) q = 0.999999;
  return std::log(q / (1.0 - q));
}

}  // namespace boosting

std::vector<std::vector<double>> boosted_score_to_probabilities(std::span<const double> raw_scores) {
  std::vector<std::vector<double>> rows;
  rows.reserve(raw_scores.size());
  for (const double score : raw_scores) {
    const double p = boosting::sigmoid(score);
    rows.push_back({1.0 - p, p});
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Training

namespace {

constexpr double kHessianFloor = 1e-12;
constexpr double kL2Regularization = 1.0;
constexpr double kMinSumHessianInLeaf = 0.001;
constexpr double kMinGainToSplit = 0.0;
constexpr std::size_t kRowChunk = 16384;

// body(begin, end) over consecutive row chunks; on the current oneTBB arena
// when `parallel`. Every row is handled independently, so the result does not
// depend on how the rows are split.
template <typename Body>
void for_row_chunks(bool parallel, std::size_t n, Body&& body) {
  if (!parallel || n <= kRowChunk) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowChunk),
                    [&](const tbb::blocked_range<std::size_t>& range) { body(range.begin(), range.end()); });
}

// The logistic loss's gradients and hessians of `n` rows from row `first`
// on, given their predictions and e[k] = exp(-|prediction|) (taken apart,
// through the library's exp); with `layout`, also the rows' sort keys into
// `bits` (and their items when the layout has room, through
// MagnitudeSort::add_block). The same arithmetic as boosting::sigmoid,
// written so that it runs in vector registers: every operation rounds as it
// does one row at a time.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void logistic_gradients(const double* predictions, const double* e, const std::uint8_t* positive, std::size_t n,
                        std::size_t first, double hessian_floor, boosting::GradientPair* values,
                        const boosting::MagnitudeSort::PassLayout* layout, boosting::MagnitudeSort::PassBits* bits) {
  for (std::size_t k = 0; k < n; ++k) {
    const double x = predictions[k];
    const double p = (x >= 0.0 ? 1.0 : e[k]) / (1.0 + e[k]);
    const double g = p - static_cast<double>(positive[k]);
    const double h = p * (1.0 - p);
    values[k].gradient = g;
    values[k].hessian = h < hessian_floor ? hessian_floor : h;
  }
  if (layout == nullptr) return;
  boosting::MagnitudeSort::add_block(
      *layout, first, n, [&](std::size_t k) { return boosting::MagnitudeSort::key_of_gradient(values[k].gradient); },
      *bits);
}

tree::RegressionTreeKind boosting_tree_kind(TreeType tree_type) {
  const auto code = static_cast<std::uint8_t>(tree_type);
  GW_CHECK(code >= 2 && code <= 4,
           "internal error: entered unreachable code: boosting tree type validated by training dispatch");
  return static_cast<tree::RegressionTreeKind>(code - 2);
}

const tree::DecisionTreeRegressor& member_tree(const Model& member) {
  const auto* regressor = member.regressor();
  GW_CHECK(regressor != nullptr, "boosting members are regression trees");
  return *regressor;
}

// A round's tree in flat arrays, for the prediction update over every table
// row: a row's bins are read from the table's row-major copy, one or two
// cache lines per row, instead of one column view per node; or, for a
// complete tree over columns kept as plain bytes, a block of 64 rows' bins
// from each node's column at once (add_values_by_masks).
class FlatTree {
 public:
  // False when the tree cannot be walked this way (features outside the
  // copy, or node links that do not point to earlier nodes); the caller then
  // walks the tree itself.
  bool reset(const tree::DecisionTreeRegressor& model, std::size_t n_columns) {
    nodes_.clear();
    leaves_.clear();
    values_.clear();
    levels_.clear();
    complete_.clear();
    complete_values_.clear();
    masks_ready_ = false;
    leaf_values_ = nullptr;
    if (const auto* standard = std::get_if<tree::RegressionTreeStructure::Standard>(&model.structure)) {
      oblivious_ = false;
      const auto& nodes = standard->nodes;
      if (standard->root >= nodes.size()) return false;
      nodes_.resize(nodes.size());
      leaves_.assign(nodes.size(), 0);
      values_.assign(nodes.size(), 0.0);
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        Node& flat = nodes_[i];
        if (const auto* binary = std::get_if<tree::RegressionNode::Binary>(&nodes[i])) {
          // Post-order: both children come before their parent, so every
          // walk ends.
          if (binary->feature >= n_columns || binary->left >= i || binary->right >= i) return false;
          flat.feature = static_cast<std::uint32_t>(binary->feature);
          flat.threshold = binary->threshold_bin;
          flat.child[0] = static_cast<std::uint32_t>(binary->left);
          flat.child[1] = static_cast<std::uint32_t>(binary->right);
        } else {
          // A leaf leads to itself (whatever the row's bin of column 0), so
          // every walk can take the same number of steps.
          leaves_[i] = 1;
          flat.child[0] = static_cast<std::uint32_t>(i);
          flat.child[1] = static_cast<std::uint32_t>(i);
          values_[i] = std::get<tree::RegressionNode::Leaf>(nodes[i]).value;
        }
      }
      if (nodes.size() > 0xFFFFFFFFull) return false;
      root_ = standard->root;
      // Depths from the root down: parents come after their children.
      depths_.assign(nodes.size(), 0);
      depth_ = 0;
      for (std::size_t i = nodes.size(); i-- > 0;) {
        const Node& flat = nodes_[i];
        if (leaves_[i] != 0) {
          depth_ = std::max(depth_, depths_[i]);
        } else {
          depths_[flat.child[0]] = depths_[i] + 1;
          depths_[flat.child[1]] = depths_[i] + 1;
        }
      }
      if (depth_ <= kCompleteDepth) {
        complete_.resize((std::size_t{1} << depth_) - 1);
        complete_values_.resize(std::size_t{1} << depth_);
        fill_complete(0, root_, 0);
        prepare_masks();
      }
      return true;
    }
    const auto& oblivious = std::get<tree::RegressionTreeStructure::Oblivious>(model.structure);
    oblivious_ = true;
    for (const auto& level : oblivious.levels) {
      if (level.feature >= n_columns) return false;
      levels_.push_back({level.feature, level.threshold_bin});
    }
    if (levels_.size() >= 64 || oblivious.leaf_values.size() != (std::size_t{1} << levels_.size())) return false;
    leaf_values_ = oblivious.leaf_values.data();
    return true;
  }

  // The table's bins column by column, where a column keeps them as a plain
  // byte array (null for any other column): complete trees read them a block
  // of rows at a time (see add_values_by_masks). `use` false leaves them out.
  void set_columns(const detail::ColumnViews& views, bool use) {
    columns_.assign(views.column_count(), nullptr);
    if (!use) return;
    for (std::size_t c = 0; c < views.column_count(); ++c) {
      const gravelwick_data::BinnedColumnView& view = views.view(c);
      if (view.storage == gravelwick_data::BinnedColumnView::Storage::U8 && view.row_map == nullptr) {
        columns_[c] = view.u8;
      }
    }
  }

  // Levels of the longest walk.
  std::size_t depth() const { return oblivious_ ? levels_.size() : depth_; }

  // The value of the leaf the row with bins `bins` reaches.
  double value(const std::uint8_t* bins) const {
    if (!oblivious_) {
      std::size_t at = root_;
      while (leaves_[at] == 0) at = step(at, bins);
      return values_[at];
    }
    std::size_t leaf = 0;
    for (const auto& [feature, threshold] : levels_) leaf = 2 * leaf + (bins[feature] > threshold ? 1 : 0);
    return leaf_values_[leaf];
  }

  // predictions[i] += learning_rate * value(row i) for the rows i in
  // [begin, end) that `sampled` does not mark (every row when it is null).
  // Rows are walked several side by side, each the depth of the tree deep, so
  // their lookups overlap instead of waiting on each other.
  void add_values(const tree::RowMajorBins& bins, std::size_t begin, std::size_t end, const std::uint8_t* sampled,
                  double learning_rate, double* predictions) const {
    constexpr std::size_t kLanes = 8;
    std::size_t lanes[kLanes];
    std::size_t count = 0;
    auto flush = [&] {
      if (oblivious_) {
        for (std::size_t k = 0; k < count; ++k) {
          const std::size_t i = lanes[k];
          predictions[i] = predictions[i] + learning_rate * value(bins.row(i));
        }
        return;
      }
      std::uint32_t at[kLanes];
      const std::uint8_t* row[kLanes];
      for (std::size_t k = 0; k < count; ++k) {
        at[k] = static_cast<std::uint32_t>(root_);
        row[k] = bins.row(lanes[k]);
      }
      for (std::size_t level = 0; level < depth_; ++level) {
        for (std::size_t k = 0; k < count; ++k) at[k] = step(at[k], row[k]);
      }
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = lanes[k];
        predictions[i] = predictions[i] + learning_rate * values_[at[k]];
      }
    };
#if defined(__x86_64__)
    if (sampled == nullptr && masks_ready_) begin = add_values_by_masks(begin, end, learning_rate, predictions);
#endif
    if (sampled == nullptr && !complete_values_.empty()) {
      // Every row: whole groups of consecutive rows, the lanes' walks through
      // the complete tree unrolled side by side.
      const CompleteNode* nodes = complete_.data();
      const double* values = complete_values_.data() - complete_.size();
      const std::size_t row_bytes = bins.row_stride();
      const std::size_t group_bytes = kLanes * row_bytes;
      const std::size_t table_rows = bins.n_rows();
      const bool fetch_for_write = gravelwick_data::can_fetch_for_write();
      for (; begin + kLanes <= end; begin += kLanes) {
        const std::uint8_t* first = bins.row(begin);
        // The rows a few groups ahead are fetched while this group walks.
        if (begin + (kWalkAhead + 1) * kLanes <= table_rows) {
          for (std::size_t b = 0; b < group_bytes; b += 64) __builtin_prefetch(first + kWalkAhead * group_bytes + b);
        }
        // The predictions are read and written in place, and the worker
        // that updated a chunk last round is seldom the one that takes it
        // now: their line is fetched for writing (a group of 8 rows is one
        // line) so that the store does not wait a second time.
        if (fetch_for_write && begin + kPredictionWriteAhead < table_rows) {
          gravelwick_data::fetch_line_for_write(predictions + begin + kPredictionWriteAhead);
        }
        std::uint32_t at[kLanes] = {};
        for (std::size_t level = 0; level < depth_; ++level) {
#pragma GCC unroll 8
          for (std::size_t k = 0; k < kLanes; ++k) {
            const CompleteNode node = nodes[at[k]];
            at[k] = 2 * at[k] + 1 + (first[k * row_bytes + node.feature] > node.threshold ? 1 : 0);
          }
        }
#pragma GCC unroll 8
        for (std::size_t k = 0; k < kLanes; ++k) {
          predictions[begin + k] = predictions[begin + k] + learning_rate * values[at[k]];
        }
      }
    }
    for (std::size_t i = begin; i < end; ++i) {
      lanes[count] = i;
      count += sampled == nullptr || sampled[i] == 0 ? 1 : 0;
      if (count == kLanes) {
        flush();
        count = 0;
      }
    }
    flush();
  }

 private:
  // A node in 16 bytes: its children by side (0: the bin is at most the
  // threshold), leaves leading to themselves; the leaves' values apart.
  struct Node {
    std::uint32_t feature = 0;
    std::uint32_t threshold = 0;
    std::uint32_t child[2] = {0, 0};
  };
  // The node a walk at `at` takes next for the row with bins `bins`.
  std::uint32_t step(std::size_t at, const std::uint8_t* bins) const {
    const Node& node = nodes_[at];
    return node.child[bins[node.feature] > node.threshold ? 1 : 0];
  }
  // Trees up to this deep are also laid out as a complete tree in level
  // order: node j's children are 2j + 1 and 2j + 2, so a walk reads no
  // links. A leaf above the deepest level passes every row down to its left
  // (a threshold no bin exceeds) and its value fills the leaves below it.
  static constexpr std::size_t kCompleteDepth = 10;
  // Groups of rows fetched ahead of the walk.
  static constexpr std::size_t kWalkAhead = 32;
  // Rows ahead of the walk whose predictions are fetched for writing.
  static constexpr std::size_t kPredictionWriteAhead = 64;
  struct CompleteNode {
    std::uint32_t feature = 0;
    std::uint32_t threshold = 0;
  };
  void fill_complete(std::size_t at, std::size_t node, std::size_t level) {
    if (level == depth_) {
      GW_CHECK(leaves_[node] != 0, "a complete tree's deepest level holds leaves");
      complete_values_[at - complete_.size()] = values_[node];
      return;
    }
    if (leaves_[node] != 0) {
      complete_[at] = CompleteNode{0, std::numeric_limits<std::uint32_t>::max()};
      fill_complete(2 * at + 1, node, level + 1);
      fill_complete(2 * at + 2, node, level + 1);
      return;
    }
    complete_[at] = CompleteNode{nodes_[node].feature, nodes_[node].threshold};
    fill_complete(2 * at + 1, nodes_[node].child[0], level + 1);
    fill_complete(2 * at + 2, nodes_[node].child[1], level + 1);
  }
  // Complete trees up to this deep are also walked by masks.
  static constexpr std::size_t kMaskDepth = 8;
  static constexpr std::size_t kMaskRows = 64;
  // Readies the walk by masks when every node of the complete tree reads a
  // column kept as plain bytes (or sends every row left) and the processor
  // compares 64 bytes at once.
  void prepare_masks() {
    masks_ready_ = false;
#if defined(__x86_64__)
    if (depth_ == 0 || depth_ > kMaskDepth || !__builtin_cpu_supports("avx512bw")) return;
    const std::size_t inner = complete_.size();
    mask_columns_.assign(inner, nullptr);
    mask_thresholds_.assign(inner, 0);
    for (std::size_t j = 0; j < inner; ++j) {
      const CompleteNode node = complete_[j];
      // No byte exceeds 255: the node sends every row left (null column).
      if (node.threshold >= 255) continue;
      if (node.feature >= columns_.size() || columns_[node.feature] == nullptr) return;
      mask_columns_[j] = columns_[node.feature];
      mask_thresholds_[j] = static_cast<std::uint8_t>(node.threshold);
    }
    masks_ready_ = true;
#endif
  }
#if defined(__x86_64__)
  // predictions[i] += learning_rate * value(row i) for blocks of 64 rows
  // from `begin` on, while a whole block lies before `end`; returns where
  // the blocks stopped. A block is walked level by level for all its rows
  // at once: each node compares its column's 64 bins with its threshold in
  // one instruction, and the rows at a node (a 64-bit mask) split into its
  // children's by the comparison. The rows that went right at a level set
  // that level's bit of their leaf's index. Every node is compared, rows or
  // none: a few vector compares cost less than a walk's dependent reads.
  __attribute__((target("avx512f,avx512bw"))) std::size_t add_values_by_masks(std::size_t begin, std::size_t end,
                                                                               double learning_rate,
                                                                               double* predictions) const {
    const double* values = complete_values_.data();
    const __m512d rate = _mm512_set1_pd(learning_rate);
    std::uint64_t at[std::size_t{2} << kMaskDepth];
    alignas(64) std::uint8_t leaves[kMaskRows];
    for (; begin + kMaskRows <= end; begin += kMaskRows) {
      at[0] = ~std::uint64_t{0};
      __m512i leaf = _mm512_setzero_si512();
      for (std::size_t level = 0; level < depth_; ++level) {
        std::uint64_t right = 0;
        for (std::size_t j = (std::size_t{1} << level) - 1; j < (std::size_t{2} << level) - 1; ++j) {
          std::uint64_t goes_right = 0;
          if (mask_columns_[j] != nullptr) {
            const __m512i bins = _mm512_loadu_si512(mask_columns_[j] + begin);
            const __m512i threshold = _mm512_set1_epi8(static_cast<char>(mask_thresholds_[j]));
            goes_right = _cvtmask64_u64(_mm512_cmpgt_epu8_mask(bins, threshold)) & at[j];
          }
          at[2 * j + 1] = at[j] & ~goes_right;
          at[2 * j + 2] = goes_right;
          right |= goes_right;
        }
        const __m512i bit = _mm512_set1_epi8(static_cast<char>(1u << (depth_ - 1 - level)));
        leaf = _mm512_mask_add_epi8(leaf, _cvtu64_mask64(right), leaf, bit);
      }
      _mm512_store_si512(leaves, leaf);
      // The same product and sum as one row at a time.
      for (std::size_t k = 0; k < kMaskRows; k += 8) {
        // (The masked forms with every lane set: the plain ones start from
        // an undefined vector, which GCC 12 warns about.)
        const __m512i index =
            _mm512_maskz_cvtepu8_epi64(0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(leaves + k)));
        const __m512d value = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF, index, values, 8);
        const __m512d prediction = _mm512_loadu_pd(predictions + begin + k);
        _mm512_storeu_pd(predictions + begin + k, _mm512_add_pd(prediction, _mm512_mul_pd(rate, value)));
      }
    }
    return begin;
  }
#endif
  std::vector<const std::uint8_t*> columns_;       // by column, see set_columns
  bool masks_ready_ = false;
  std::vector<const std::uint8_t*> mask_columns_;  // by complete node; null: every row goes left
  std::vector<std::uint8_t> mask_thresholds_;
  bool oblivious_ = false;
  std::vector<Node> nodes_;
  std::vector<std::uint8_t> leaves_;  // 1 for a leaf
  std::vector<double> values_;        // a leaf's value
  std::vector<std::size_t> depths_;
  std::size_t depth_ = 0;  // the deepest leaf's depth
  std::size_t root_ = 0;
  std::vector<std::pair<std::size_t, std::uint16_t>> levels_;
  const double* leaf_values_ = nullptr;
  std::vector<CompleteNode> complete_;   // empty for deeper trees
  std::vector<double> complete_values_;  // the complete tree's leaves, left to right
};

}  // namespace

GradientBoostedTrees GradientBoostedTrees::train(const gravelwick_data::TableAccess& table,
                                                 const ResolvedTrainConfig& config, const ExecutionContext& context,
                                                 const boosting::RoundTuning& tuning) {
  const std::uint64_t n_trees = config.n_trees;
  const double learning_rate = config.learning_rate;
  const double top = config.top_gradient_fraction;
  const double other = config.other_gradient_fraction;

  const std::size_t n_rows = table.n_rows();
  if (n_rows == 0) throw BoostingError::second_order_tree(tree::SecondOrderRegressionTreeError::empty_table());
  if (!std::isfinite(learning_rate) || !(learning_rate > 0.0)) {
    throw BoostingError::invalid_learning_rate(learning_rate);
  }
  if (!std::isfinite(top) || !(top > 0.0) || !(top <= 1.0)) throw BoostingError::invalid_top_gradient_fraction(top);
  if (!std::isfinite(other) || other < 0.0 || !(other < 1.0) || !(top + other <= 1.0)) {
    throw BoostingError::invalid_other_gradient_fraction(other);
  }

  GradientBoostedTrees model;
  model.learning_rate = learning_rate;
  model.top_gradient_fraction = top;
  model.other_gradient_fraction = other;
  model.task = config.task;
  model.tree_type = config.tree_type;
  model.bootstrap = config.bootstrap;
  model.seed = config.seed;
  model.n_features = table.n_features();
  model.canaries = table.canaries();
  model.max_features = resolve_max_features(config.max_features, config.task, table.binned_feature_count());
  const tree::RegressionTreeKind kind = boosting_tree_kind(config.tree_type);
  const std::uint64_t seed = config.seed_or_default();
  tree::SecondOrderTreeOptions options;
  options.max_features = model.max_features;
  options.max_depth = config.max_depth;
  options.min_samples_split = config.min_samples_split;
  options.min_samples_leaf = config.min_samples_leaf;
  options.l2_regularization = kL2Regularization;
  options.min_sum_hessian_in_leaf = kMinSumHessianInLeaf;
  options.min_gain_to_split = kMinGainToSplit;

  model.feature_preprocessing = build_feature_preprocessing(table, context.parallel());

  // Regression targets, or the classes as 0 and 1 (one byte a row: the
  // gradient pass reads them every round).
  std::vector<double> y;
  std::vector<std::uint8_t> positive;
  if (config.task == Task::Regression) {
    y = boosting::collect_finite_targets(table);
    model.base_score = boosting::mean_from_negative_zero(y);
  } else {
    auto [labels, encoded] = boosting::binary_classification_targets(table);
    model.base_score = boosting::logistic_base_score(boosting::mean_from_negative_zero(encoded));
    model.class_labels = std::move(labels);
    positive.resize(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) positive[i] = encoded[i] != 0.0 ? 1 : 0;
  }

  const bool parallel = context.parallel();
  const bool classification = config.task == Task::Classification;
  // The running predictions and each row's gradient with its hessian (the
  // |g| sort reads the gradients from here, and the sample's gathers both)
  // are left uninitialised where they are made: the predictions are set
  // chunk by chunk on the workers, and every round's gradient pass writes
  // every row's values before anything reads them, so their pages are first
  // touched on the workers too.
  const auto predictions_storage = std::make_unique_for_overwrite<double[]>(n_rows);
  double* const predictions = predictions_storage.get();
  for_row_chunks(parallel, n_rows, [&](std::size_t begin, std::size_t end) {
    std::fill(predictions + begin, predictions + end, model.base_score);
  });
  // (The sample's gathers read the values at scattered rows.)
  const auto values_storage = detail::make_scattered_array_for_overwrite<boosting::GradientPair>(n_rows);
  const std::span<boosting::GradientPair> values(values_storage.get(), n_rows);
  const boosting::MagnitudeSort::Gradients gradients = boosting::gradients_of(values);
  std::vector<std::size_t> draws;
  boosting::GradientSampler sampler;
  boosting::RoundSample sample;
  const BootstrapSampler bootstrap(n_rows);
  if (!config.bootstrap) sampler.set_all_rows(n_rows);
  const detail::ColumnViews views(table);
  // The table's bins row by row, once: each round's learner copies its
  // sample's rows from it instead of gathering every column, and the
  // prediction update walks the rows through it.
  const tree::RowMajorBins table_bins = tree::second_order::second_order_row_major(table, parallel);
  FlatTree flat;
  flat.set_columns(views, tuning.walk_by_masks);
  std::vector<std::uint8_t> in_sample;
  // The growths' working storage, handed from round to round.
  tree::GrowthBuffers growth_buffers;
  model.trees.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n_trees, 4096)));
  model.tree_weights.reserve(model.trees.capacity());

  // With workers, the next round's shuffle of the other rows (its draws
  // need only the next round's seed) is made on one worker while this
  // round's tree grows; the next round waits for it before its sample.
  const bool shuffles_ahead =
      parallel && boosting::gradient_sample_sizes(n_rows, top, other).other_k > 0;
  tbb::task_group next_shuffle;
  bool next_shuffle_running = false;
  auto wait_for_next_shuffle = [&] {
    if (!next_shuffle_running) return;
    next_shuffle_running = false;
    next_shuffle.wait();
  };
  // Never leaves a shuffle running past the loop, also when a round throws.
  // Without workers the group never runs anything, and waiting on it would
  // still enter the scheduler.
  struct WaitAtExit {
    tbb::task_group& group;
    bool used;
    ~WaitAtExit() {
      if (!used) return;
      try {
        group.wait();
      } catch (...) {
      }
    }
  } wait_at_exit{next_shuffle, shuffles_ahead};

  // The gradients and hessians of rows [begin, end), from their current
  // predictions; `bits` takes their sort keys (and writes the sort's items
  // when `layout` has room for them).
  auto gradient_rows = [&](std::size_t begin, std::size_t end, const boosting::MagnitudeSort::PassLayout* layout,
                           boosting::MagnitudeSort::PassBits& bits) {
    if (classification) {
      // Pieces of rows: their exponentials, then the rest of the arithmetic
      // over the piece in vector registers.
      constexpr std::size_t kPiece = 256;
      double negative[kPiece];
      double e[kPiece];
      for (std::size_t first = begin; first < end; first += kPiece) {
        const std::size_t count = std::min(kPiece, end - first);
        for (std::size_t k = 0; k < count; ++k) {
          const double x = predictions[first + k];
          negative[k] = x >= 0.0 ? -x : x;
        }
        boosting::exponentials(negative, count, e);
        logistic_gradients(predictions + first, e, positive.data() + first, count, first, kHessianFloor,
                           values.data() + first, layout, &bits);
      }
    } else {
      for (std::size_t i = begin; i < end; ++i) {
        const double g = predictions[i] - y[i];
        values[i] = {g, 1.0};
        if (layout != nullptr) bits.add(*layout, i, g);
      }
    }
  };
  // Without a bootstrap every row is a candidate of the |g| sort, and the
  // pass that computes the gradients also takes the sort's key bits and
  // writes its items; the AND and OR of the bits are exact in any grouping.
  struct SharedPassBits {
    std::atomic<std::uint64_t> keys_all{~std::uint64_t{0}}, keys_any{0}, prefixes_all{~std::uint64_t{0}},
        prefixes_any{0};
    void add(const boosting::MagnitudeSort::PassBits& bits) {
      keys_all.fetch_and(bits.keys.all, std::memory_order_relaxed);
      keys_any.fetch_or(bits.keys.any, std::memory_order_relaxed);
      prefixes_all.fetch_and(bits.prefixes.all, std::memory_order_relaxed);
      prefixes_any.fetch_or(bits.prefixes.any, std::memory_order_relaxed);
    }
    boosting::MagnitudeSort::PassBits get() const {
      boosting::MagnitudeSort::PassBits bits;
      bits.keys = {keys_all.load(), keys_any.load()};
      bits.prefixes = {prefixes_all.load(), prefixes_any.load()};
      return bits;
    }
  };
  const bool sort_pass = !config.bootstrap;
  boosting::MagnitudeSort::PassLayout pass_layout;
  boosting::MagnitudeSort::PassBits pass_bits;
  // Whether the gradients (and the pass's sort bits) are already computed
  // for this round, by the previous round's prediction update.
  bool gradients_ready = false;
  // The gradients of rows [begin, end), preceded by `before(begin, end)`
  // (such as the prediction update) on the same rows while they are in
  // cache.
  auto gradient_pass = [&](auto&& before) {
    if (sort_pass) pass_layout = sampler.begin_sort_pass();
    SharedPassBits shared;
    for_row_chunks(parallel, n_rows, [&](std::size_t begin, std::size_t end) {
      before(begin, end);
      boosting::MagnitudeSort::PassBits bits;
      gradient_rows(begin, end, sort_pass ? &pass_layout : nullptr, bits);
      if (sort_pass) shared.add(bits);
    });
    pass_bits = shared.get();
  };
  auto sort_gradients = [&] {
    if (sort_pass) {
      sampler.sort_after_pass(gradients, pass_layout, pass_bits, context.pool());
    } else {
      sampler.sort(gradients, context.pool());
    }
  };

  for (std::uint64_t round = 0; round < n_trees; ++round) {
    gravelwick_data::throw_if_cancelled();
    const std::uint64_t round_seed = ensemble_member_seed(seed, round);
    auto compute_gradients = [&] {
      if (!gradients_ready) gradient_pass([](std::size_t, std::size_t) {});
      gradients_ready = false;
    };
    // The round's draws (its bootstrap and the shuffle of the other rows,
    // always over as many candidates as rows) do not depend on the
    // gradients: with workers they are made while the gradients are
    // computed, and the shuffle also while they are sorted when there is no
    // bootstrap to wait for.
    auto draw_bootstrap = [&] {
      bootstrap.sample_into(round_seed, draws);
      sampler.set_bootstrap_draws(draws, n_rows);
    };
    // The first round with workers shuffles here, while its gradients are
    // computed and sorted; later ones already have their shuffle under way.
    const bool shuffle_here = parallel && !next_shuffle_running;
    auto shuffle = [&] {
      if (shuffle_here) sampler.shuffle_ahead(round_seed, n_rows, top, other);
    };
    if (!parallel) {
      if (config.bootstrap) draw_bootstrap();
      compute_gradients();
      sort_gradients();
    } else if (config.bootstrap) {
      tbb::parallel_invoke(compute_gradients, [&] {
        draw_bootstrap();
        shuffle();
      });
      sort_gradients();
    } else {
      tbb::parallel_invoke(
          [&] {
            compute_gradients();
            sort_gradients();
          },
          shuffle);
    }
    wait_for_next_shuffle();
    sampler.assemble(values, top, other, round_seed, sample, context.pool());
    if (shuffles_ahead && round + 1 < n_trees) {
      const std::uint64_t next_seed = ensemble_member_seed(seed, round + 1);
      next_shuffle.run([&sampler, next_seed, n_rows, top, other] { sampler.shuffle_ahead(next_seed, n_rows, top, other); });
      next_shuffle_running = true;
    }

    options.seed = round_seed;
    // The sort's buffer holds the growth's copy of the sample's bins.
    sampler.lend_sort_storage(table_bins);
    const SampledTable view(sample.rows, table);
    // Without a bootstrap the sampled rows are distinct: a sample of every
    // row holds the same rows in every round.
    const bool same_rows = !config.bootstrap && sample.rows.size() == n_rows;
    // The sample's values become the growth's own value buffers (which the
    // growth then reorders): it starts from them without a copy, and they
    // come back once the tree is grown, for the next sample to be assembled
    // in (one set of buffers for both).
    growth_buffers.first.swap(sample.gradients);
    growth_buffers.second.swap(sample.hessians);
    const std::span<const double> sample_gradients = growth_buffers.first;
    const std::span<const double> sample_hessians = growth_buffers.second;
    auto grown = [&] {
      try {
        // The tree's splits use the whole table's bins, not bins of the
        // round's sample, so it keeps the booster's preprocessing (its
        // exported split bounds then name the bins it actually tests); the
        // learner is handed it instead of capturing one from the sample.
        return tree::second_order::train_second_order_regressor(
            view, sample_gradients, sample_hessians, kind, context.workers(), options, model.feature_preprocessing,
            tree::second_order::SampledRowMajor{&table_bins, sample.rows, &growth_buffers, sample.values_valid,
                                                same_rows});
      } catch (const tree::SecondOrderRegressionTreeError& error) {
        throw BoostingError::second_order_tree(error);
      }
    }();
    growth_buffers.first.swap(sample.gradients);
    growth_buffers.second.swap(sample.hessians);
    sampler.reclaim_sort_storage(table_bins);
    if (grown.canary_won_root) break;

    const tree::DecisionTreeRegressor& fitted = grown.tree;
    const bool flat_walk = !table_bins.empty() && flat.reset(fitted, table_bins.n_columns());
    // Without a bootstrap the sampled rows are distinct, and each one's leaf
    // is known from the growth's partition. Looking a row's leaf up there
    // costs two scattered reads (its sample index, then its prediction)
    // whatever the depth, while a walk through the flat tree costs a few
    // cached reads per level: up to about ten levels every row is walked,
    // and deeper trees take the sampled rows' values from the leaves.
    const bool from_leaves = !config.bootstrap && !(flat_walk && flat.depth() <= tuning.walk_every_row_depth);
    const std::uint8_t* sampled = nullptr;
    if (from_leaves) {
      const tree::second_order::LeafRows& leaf_rows = grown.leaf_rows;
      GW_CHECK(leaf_rows.rows.size() == sample.rows.size() &&
                   (leaf_rows.leaves.empty() ? leaf_rows.rows.empty() : leaf_rows.leaves.back().end == leaf_rows.rows.size()),
               "the leaves of a round's tree cover its sample");
      const bool every_row = sample.rows.size() == n_rows;
      if (!every_row) {
        in_sample.assign(n_rows, 0);
        sampled = in_sample.data();
      }
      for_row_chunks(parallel, leaf_rows.rows.size(), [&](std::size_t begin, std::size_t end) {
        auto leaf = std::upper_bound(leaf_rows.leaves.begin(), leaf_rows.leaves.end(), begin,
                                     [](std::size_t p, const auto& range) { return p < range.end; });
        for (std::size_t p = begin; p < end; ++p) {
          while (p >= leaf->end) ++leaf;
          const std::size_t row = sample.rows[leaf_rows.rows[p]];
          predictions[row] = predictions[row] + learning_rate * leaf->value;
          if (!every_row) in_sample[row] = 1;
        }
      });
      if (every_row) {
        growth_buffers.rows = std::move(grown.leaf_rows.rows);
        model.tree_weights.push_back(learning_rate);
        model.trees.emplace_back(std::move(grown.tree));
        continue;
      }
    }
    growth_buffers.rows = std::move(grown.leaf_rows.rows);
    if (flat_walk && sampled == nullptr && !config.bootstrap && round + 1 < n_trees) {
      // Every row's prediction changes: the next round's gradients are
      // computed right after, chunk by chunk, while the rows are in cache.
      gradient_pass([&](std::size_t begin, std::size_t end) {
        flat.add_values(table_bins, begin, end, nullptr, learning_rate, predictions);
      });
      gradients_ready = true;
    } else if (flat_walk) {
      for_row_chunks(parallel, n_rows, [&](std::size_t begin, std::size_t end) {
        flat.add_values(table_bins, begin, end, sampled, learning_rate, predictions);
      });
    } else {
      for_row_chunks(parallel, n_rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          if (sampled != nullptr && sampled[i] != 0) continue;
          predictions[i] = predictions[i] + learning_rate * detail::walk_regressor(fitted, views, i);
        }
      });
    }
    model.tree_weights.push_back(learning_rate);
    model.trees.emplace_back(std::move(grown.tree));
  }
  return model;
}

std::vector<double> GradientBoostedTrees::raw_scores(const gravelwick_data::TableAccess& table) const {
  const std::size_t n = table.n_rows();
  std::vector<double> scores(n, base_score);
  const std::size_t members = std::min(trees.size(), tree_weights.size());
  if (members == 0) return scores;
  std::vector<const tree::DecisionTreeRegressor*> member_trees;
  member_trees.reserve(members);
  for (std::size_t t = 0; t < members; ++t) member_trees.push_back(&member_tree(trees[t]));
  detail::walk_regressors(member_trees, table, [&](std::size_t t, std::size_t i, double value) {
    scores[i] = scores[i] + tree_weights[t] * value;
  });
  return scores;
}

std::vector<double> GradientBoostedTrees::predict_table(const gravelwick_data::TableAccess& table) const {
  std::vector<double> scores = raw_scores(table);
  if (task == Task::Regression) return scores;
  GW_CHECK(class_labels.has_value() && class_labels->size() >= 2, "classification boosting stores class labels");
  const double negative = (*class_labels)[0];
  const double positive = (*class_labels)[1];
  for (double& score : scores) score = boosting::sigmoid(score) >= 0.5 ? positive : negative;
  return scores;
}

ir::TrainingMetadata GradientBoostedTrees::training_metadata() const {
  ir::TrainingMetadata metadata;
  metadata.algorithm = std::string(lower_name(TrainAlgorithm::Gbm));
  metadata.task = std::string(lower_name(task));
  boosting_tree_kind(tree_type);
  metadata.tree_type = std::string(lower_name(tree_type));
  metadata.criterion = std::string(lower_name(Criterion::SecondOrder));
  metadata.canaries = canaries;
  metadata.compute_oob = false;
  if (!trees.empty()) {
    const tree::TreeTrainingOptions& first = member_tree(trees.front()).options;
    metadata.max_depth = first.max_depth;
    metadata.min_samples_split = first.min_samples_split;
    metadata.min_samples_leaf = first.min_samples_leaf;
  }
  metadata.n_trees = trees.size();
  metadata.max_features = max_features;
  metadata.seed = seed;
  metadata.class_labels = class_labels;
  metadata.learning_rate = learning_rate;
  metadata.top_gradient_fraction = top_gradient_fraction;
  metadata.other_gradient_fraction = other_gradient_fraction;
  metadata.bootstrap = bootstrap;
  return metadata;
}

bool GradientBoostedTrees::operator==(const GradientBoostedTrees& other) const = default;

}  // namespace gravelwick_core

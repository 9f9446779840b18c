#include "gravelwick/core/boosting.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>

#include "detail/huge_pages.hpp"
#include "ensemble_walk.hpp"
#include "gravelwick/core/boosting_exponentials.hpp"
#include "gravelwick/core/bootstrap.hpp"
#include "gravelwick/core/forest.hpp"
#include "gravelwick/core/model.hpp"
#include "gravelwick/core/runtime/compile.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/data/cancellation.hpp"
#include "gravelwick/data/float_text.hpp"
#include "gravelwick/data/table.hpp"
#include "gravelwick/data/write_fetch.hpp"
#include "runtime/column_predict.hpp"
#include "runtime/prepared.hpp"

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

// The training table's bins a block of rows at a time, as the runtime's
// block kernels read them: one pointer per column, to the block's first row.
// Columns the table keeps as plain arrays of the kernels' bin type are read
// in place; the others are copied for the block into the worker's scratch,
// from the table's row-major copy when there is one, else through their
// views. Bins are bytes unless the table has no row-major copy and allows
// more than 256 bins.
class TableBlocks {
 public:
  static constexpr std::size_t kRows = runtime::kFastBlockRows;

  // A worker's columns and copies (kept from block to block and round to
  // round; they only grow).
  struct Scratch {
    std::vector<const std::uint8_t*> narrow;
    std::vector<const std::uint16_t*> wide;
    std::vector<std::uint8_t> narrow_copies;
    std::vector<std::uint16_t> wide_copies;
    std::vector<std::size_t> rows;
    std::vector<double> values;
  };

  TableBlocks(const gravelwick_data::TableAccess& table, const tree::RowMajorBins& row_major)
      : row_major_(row_major), wide_(row_major.empty() && table.numeric_bin_cap() > 256) {
    const std::size_t n = table.binned_feature_count();
    GW_CHECK(row_major.empty() || row_major.n_columns() == n, "the row-major copy holds every binned column");
    views_.resize(n);
    narrow_in_place_.assign(n, nullptr);
    wide_in_place_.assign(n, nullptr);
    for (std::size_t c = 0; c < n; ++c) {
      const gravelwick_data::BinnedColumnView view = table.binned_column_view(c);
      views_[c] = view;
      if (view.row_map != nullptr) continue;
      if (view.storage == gravelwick_data::BinnedColumnView::Storage::U8) narrow_in_place_[c] = view.u8;
      if (view.storage == gravelwick_data::BinnedColumnView::Storage::U16) wide_in_place_[c] = view.u16;
    }
  }

  // Readies the blocks for `tree`: the columns it tests, and column 0 (the
  // kernels' leaves test it and pass every bin).
  void set_tree(const tree::DecisionTreeRegressor& tree) {
    used_.assign(1, 0);
    if (const auto* standard = std::get_if<tree::RegressionTreeStructure::Standard>(&tree.structure)) {
      for (const tree::RegressionNode& node : standard->nodes) {
        if (const auto* binary = std::get_if<tree::RegressionNode::Binary>(&node)) used_.push_back(binary->feature);
      }
    } else {
      for (const auto& level : std::get<tree::RegressionTreeStructure::Oblivious>(tree.structure).levels) {
        used_.push_back(level.feature);
      }
    }
    std::sort(used_.begin(), used_.end());
    used_.erase(std::unique(used_.begin(), used_.end()), used_.end());
    GW_CHECK(used_.back() < views_.size(), "a round's tree tests columns of its table");
    in_place_.clear();
    copied_.clear();
    for (const std::size_t c : used_) {
      const bool in_place = wide_ ? wide_in_place_[c] != nullptr : narrow_in_place_[c] != nullptr;
      (in_place ? in_place_ : copied_).push_back(c);
    }
  }

  // The calling worker's scratch, sized for the current tree.
  Scratch& scratch() {
    Scratch& s = scratch_.local();
    const std::size_t n = views_.size();
    if (s.values.size() < kRows) {
      s.values.resize(kRows);
      s.rows.resize(kRows);
    }
    if (wide_) {
      if (s.wide.size() < n) s.wide.resize(n, nullptr);
      if (s.wide_copies.size() < copied_.size() * kRows) s.wide_copies.resize(copied_.size() * kRows);
    } else {
      if (s.narrow.size() < n) s.narrow.resize(n, nullptr);
      if (s.narrow_copies.size() < copied_.size() * kRows) s.narrow_copies.resize(copied_.size() * kRows);
    }
    return s;
  }

  // s.values[k] = the value of row first + k of `layout` (the tree of
  // set_tree) for k < count <= kRows.
  void values(const runtime::PreparedLayout& layout, Scratch& s, std::size_t first, std::size_t count) const {
    const std::size_t n = views_.size();
    if (wide_) {
      for (const std::size_t c : in_place_) s.wide[c] = wide_in_place_[c] + first;
      for (std::size_t j = 0; j < copied_.size(); ++j) {
        std::uint16_t* copy = s.wide_copies.data() + j * kRows;
        read_view(copied_[j], s, first, count, [copy](std::size_t k, std::uint16_t bin) { copy[k] = bin; });
        s.wide[copied_[j]] = copy;
      }
      runtime::fast_block_values(layout, s.wide.data(), n, 0, count, s.values.data());
      return;
    }
    for (const std::size_t c : in_place_) s.narrow[c] = narrow_in_place_[c] + first;
    for (std::size_t j = 0; j < copied_.size(); ++j) {
      const std::size_t c = copied_[j];
      std::uint8_t* copy = s.narrow_copies.data() + j * kRows;
      if (!row_major_.empty()) {
        const std::size_t stride = row_major_.row_stride();
        const std::uint8_t* bins = row_major_.column_data(c) + first * stride;
        for (std::size_t k = 0; k < count; ++k) copy[k] = bins[k * stride];
      } else {
        // Every bin is below the table's cap of at most 256 bins.
        std::uint16_t any = 0;
        read_view(c, s, first, count, [copy, &any](std::size_t k, std::uint16_t bin) {
          copy[k] = static_cast<std::uint8_t>(bin);
          any |= bin;
        });
        GW_CHECK(any < 256, "the bins of a table of at most 256 bins fit in a byte");
      }
      s.narrow[c] = copy;
    }
    runtime::fast_block_values(layout, s.narrow.data(), n, 0, count, s.values.data());
  }

 private:
  template <typename F>
  void read_view(std::size_t c, Scratch& s, std::size_t first, std::size_t count, F&& f) const {
    for (std::size_t k = 0; k < count; ++k) s.rows[k] = first + k;
    views_[c].for_each_bin(s.rows.data(), count, f);
  }

  const tree::RowMajorBins& row_major_;
  const bool wide_;
  std::vector<gravelwick_data::BinnedColumnView> views_;
  std::vector<const std::uint8_t*> narrow_in_place_;  // by column; null unless plain bytes
  std::vector<const std::uint16_t*> wide_in_place_;   // by column; null unless plain u16
  std::vector<std::size_t> used_;                     // the current tree's columns
  std::vector<std::size_t> in_place_, copied_;        // used_, split by how they are read
  tbb::enumerable_thread_specific<Scratch> scratch_;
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
  // The table's bins row by row, once: each round's learner copies its
  // sample's rows from it instead of gathering every column, and the
  // prediction update reads the columns not kept as plain bytes from it.
  const tree::RowMajorBins table_bins = tree::second_order::second_order_row_major(table, parallel);
  TableBlocks blocks(table, table_bins);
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
    const SampledTable view(sample.rows, table);
    // Without a bootstrap the sampled rows are distinct: a sample of every
    // row holds the same rows in every round.
    const bool same_rows = !config.bootstrap && sample.rows.size() == n_rows;
    // The sample's values become the growth's own value buffers (which the
    // growth then reorders): it starts from them without a copy, and the
    // last round's buffers take the next sample.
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
    if (grown.canary_won_root) break;

    // The round's tree compiled for the runtime's block kernels.
    const tree::DecisionTreeRegressor& fitted = grown.tree;
    const runtime::PreparedLayout layout = runtime::prepare_layout(compile_regressor(fitted));
    GW_CHECK(layout.fast, "a trained tree compiles to a layout of the fast kernels");
    const std::size_t depth =
        layout.kind == OptimizedRuntime::Kind::ObliviousRegressor ? layout.level_features.size() : layout.depth;
    // A sample of every row (distinct rows without a bootstrap) knows each
    // row's leaf from the growth's partition. Looking a row's leaf up there
    // costs two scattered reads (its sample index, then its prediction)
    // whatever the depth, while the block kernels cost a few cached reads
    // per level: up to about ten levels every row is walked, and deeper
    // trees take every row's value from the leaves. A smaller sample walks
    // every row whatever the depth: a block is walked whole, so leaving its
    // sampled rows to the leaves would save no walk, and the walk computes
    // the next gradients in the same pass.
    if (!config.bootstrap && sample.rows.size() == n_rows && depth > tuning.walk_every_row_depth) {
      const tree::second_order::LeafRows& leaf_rows = grown.leaf_rows;
      GW_CHECK(leaf_rows.rows.size() == sample.rows.size() &&
                   (leaf_rows.leaves.empty() ? leaf_rows.rows.empty() : leaf_rows.leaves.back().end == leaf_rows.rows.size()),
               "the leaves of a round's tree cover its sample");
      for_row_chunks(parallel, leaf_rows.rows.size(), [&](std::size_t begin, std::size_t end) {
        auto leaf = std::upper_bound(leaf_rows.leaves.begin(), leaf_rows.leaves.end(), begin,
                                     [](std::size_t p, const auto& range) { return p < range.end; });
        for (std::size_t p = begin; p < end; ++p) {
          while (p >= leaf->end) ++leaf;
          const std::size_t row = sample.rows[leaf_rows.rows[p]];
          predictions[row] = predictions[row] + learning_rate * leaf->value;
        }
      });
      growth_buffers.rows = std::move(grown.leaf_rows.rows);
      model.tree_weights.push_back(learning_rate);
      model.trees.emplace_back(std::move(grown.tree));
      continue;
    }
    blocks.set_tree(fitted);
    growth_buffers.rows = std::move(grown.leaf_rows.rows);
    // predictions[i] += learning_rate * (row i's value) for the rows of
    // [begin, end).
    const bool fetch_for_write = gravelwick_data::can_fetch_for_write();
    auto add_values = [&](std::size_t begin, std::size_t end) {
      TableBlocks::Scratch& scratch = blocks.scratch();
      for (std::size_t first = begin; first < end; first += TableBlocks::kRows) {
        const std::size_t count = std::min(TableBlocks::kRows, end - first);
        double* const out = predictions + first;
        // The worker that updated these rows last round is seldom the one
        // that takes them now: their lines are fetched for writing while
        // the block is walked, so that the update does not wait on them
        // twice (once to read, once to write).
        if (fetch_for_write) {
          for (std::size_t k = 0; k < count; k += 8) gravelwick_data::fetch_line_for_write(out + k);
        }
        blocks.values(layout, scratch, first, count);
        const double* value = scratch.values.data();
        for (std::size_t k = 0; k < count; ++k) out[k] = out[k] + learning_rate * value[k];
      }
    };
    if (!config.bootstrap && round + 1 < n_trees) {
      // Every row's prediction changes: the next round's gradients are
      // computed right after, chunk by chunk, while the rows are in cache.
      gradient_pass(add_values);
      gradients_ready = true;
    } else {
      for_row_chunks(parallel, n_rows, add_values);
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

#include "ensemble/boosting_prediction_update.hpp"

#include <algorithm>

#include <tbb/enumerable_thread_specific.h>

#include "ensemble/boosting_gradient_pass.hpp"
#include "ensemble/boosting_parallel.hpp"
#include "gravelwick/core/runtime/compile.hpp"
#include "gravelwick/data/write_fetch.hpp"
#include "runtime/column_predict.hpp"
#include "runtime/prepared.hpp"
#include "runtime/table_blocks.hpp"

namespace gravelwick_core::boosting {

// The training table's bins a block of rows at a time, as the runtime's
// block kernels read them (see runtime::TableBlocks): only the columns the
// round's tree tests, and column 0 (the kernels' leaves test it and pass
// every bin).
class PredictionUpdate::Blocks {
 public:
  static constexpr std::size_t kRows = runtime::kFastBlockRows;

  // A worker's block scratch and the block's values (kept from block to
  // block and round to round).
  struct Scratch {
    runtime::TableBlocks::Scratch table;
    std::vector<double> values;
  };

  explicit Blocks(const gravelwick_data::TableAccess& table) : blocks_(table, table.binned_feature_count()) {}

  // Readies the blocks for `tree`.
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
    GW_CHECK(used_.back() < blocks_.n_cols(), "a round's tree tests columns of its table");
    blocks_.only(used_);
  }

  // The calling worker's scratch.
  Scratch& scratch() {
    Scratch& s = scratch_.local();
    if (s.values.size() < kRows) s.values.resize(kRows);
    return s;
  }

  // s.values[k] = the value of row first + k of `layout` (the tree of
  // set_tree) for k < count <= kRows.
  void values(const runtime::PreparedLayout& layout, Scratch& s, std::size_t first, std::size_t count) const {
    blocks_.read(first, count, s.table, [&](const auto* cols, std::size_t n_cols) {
      runtime::fast_block_values(layout, cols, n_cols, 0, count, s.values.data());
    });
  }

 private:
  runtime::TableBlocks blocks_;
  std::vector<std::size_t> used_;  // the current tree's columns
  tbb::enumerable_thread_specific<Scratch> scratch_;
};

PredictionUpdate::PredictionUpdate(double* predictions, const gravelwick_data::TableAccess& table,
                                   double learning_rate, bool bootstrap, bool parallel, const RoundTuning& tuning)
    : predictions_(predictions), table_(table), learning_rate_(learning_rate),
      bootstrap_(bootstrap), parallel_(parallel), tuning_(tuning),
      blocks_(std::make_unique<Blocks>(table)) {}

PredictionUpdate::~PredictionUpdate() = default;

void PredictionUpdate::add_from_leaves(const tree::second_order::LeafRows& leaf_rows, const RoundSample& sample) {
  GW_CHECK(leaf_rows.rows.size() == sample.rows.size() &&
               (leaf_rows.leaves.empty() ? leaf_rows.rows.empty() : leaf_rows.leaves.back().end == leaf_rows.rows.size()),
           "the leaves of a round's tree cover its sample");
  double* const predictions = predictions_;
  const double learning_rate = learning_rate_;
  for_row_chunks(parallel_, leaf_rows.rows.size(), [&](std::size_t begin, std::size_t end) {
    auto leaf = std::upper_bound(leaf_rows.leaves.begin(), leaf_rows.leaves.end(), begin,
                                 [](std::size_t p, const auto& range) { return p < range.end; });
    for (std::size_t p = begin; p < end; ++p) {
      while (p >= leaf->end) ++leaf;
      const std::size_t row = sample.rows[leaf_rows.rows[p]];
      predictions[row] = predictions[row] + learning_rate * leaf->value;
    }
  });
}

void PredictionUpdate::apply(const tree::second_order::SecondOrderTreeResult& grown, const RoundSample& sample,
                             GradientPass* next) {
  const std::size_t n_rows = table_.n_rows();
  // The round's tree compiled for the runtime's block kernels.
  const tree::DecisionTreeRegressor& fitted = grown.tree;
  const runtime::PreparedLayout layout = runtime::prepare_layout(compile_tree(fitted));
  GW_CHECK(layout.fast, "a trained tree compiles to a layout of the fast kernels");
  const std::size_t depth =
      layout.kind == OptimizedRuntime::Kind::ObliviousRegressor ? layout.level_features.size() : layout.depth;
  // A sample of every row (distinct rows without a bootstrap) knows each
  // row's leaf from the growth's partition. Looking a row's leaf up there
  // costs two scattered reads (its sample index, then its prediction)
  // whatever the depth, while the block kernels cost a few cached reads per
  // level: up to about ten levels every row is walked, and deeper trees take
  // every row's value from the leaves. A smaller sample walks every row
  // whatever the depth: a block is walked whole, so leaving its sampled rows
  // to the leaves would save no walk, and the walk computes the next
  // gradients in the same pass.
  if (!bootstrap_ && sample.rows.size() == n_rows && depth > tuning_.walk_every_row_depth) {
    add_from_leaves(grown.leaf_rows, sample);
    return;
  }
  Blocks& blocks = *blocks_;
  blocks.set_tree(fitted);
  double* const predictions = predictions_;
  const double learning_rate = learning_rate_;
  // predictions[i] += learning_rate * (row i's value) for the rows of
  // [begin, end).
  const bool fetch_for_write = gravelwick_data::can_fetch_for_write();
  auto add_values = [&](std::size_t begin, std::size_t end) {
    Blocks::Scratch& scratch = blocks.scratch();
    for (std::size_t first = begin; first < end; first += Blocks::kRows) {
      const std::size_t count = std::min(Blocks::kRows, end - first);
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
  if (!bootstrap_ && next != nullptr) {
    // Every row's prediction changes: the next round's gradients are
    // computed right after, chunk by chunk, while the rows are in cache.
    next->compute_after(add_values);
  } else {
    for_row_chunks(parallel_, n_rows, add_values);
  }
}

}  // namespace gravelwick_core::boosting

#include "boosting_prediction_update.hpp"

#include <algorithm>

#include <tbb/enumerable_thread_specific.h>

#include "boosting_gradient_pass.hpp"
#include "boosting_parallel.hpp"
#include "gravelwick/core/runtime/compile.hpp"
#include "gravelwick/data/write_fetch.hpp"
#include "runtime/column_predict.hpp"
#include "runtime/prepared.hpp"

namespace gravelwick_core::boosting {

// The training table's bins a block of rows at a time, as the runtime's
// block kernels read them: one pointer per column, to the block's first row.
// Columns the table keeps as plain arrays of the kernels' bin type are read
// in place; the others are copied for the block into the worker's scratch,
// from the table's row-major copy when there is one, else through their
// views. Bins are bytes unless the table has no row-major copy and allows
// more than 256 bins.
class PredictionUpdate::Blocks {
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

  Blocks(const gravelwick_data::TableAccess& table, const tree::RowMajorBins& row_major)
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


PredictionUpdate::PredictionUpdate(double* predictions, const gravelwick_data::TableAccess& table,
                                   const tree::RowMajorBins& table_bins, double learning_rate, bool bootstrap,
                                   bool parallel, const RoundTuning& tuning)
    : predictions_(predictions), table_(table), table_bins_(table_bins), learning_rate_(learning_rate),
      bootstrap_(bootstrap), parallel_(parallel), tuning_(tuning),
      blocks_(std::make_unique<Blocks>(table, table_bins)) {}

PredictionUpdate::~PredictionUpdate() = default;

void PredictionUpdate::add_from_leaves(const tree::second_order::LeafRows& leaf_rows, const RoundSample& sample,
                                       bool every_row) {
  GW_CHECK(leaf_rows.rows.size() == sample.rows.size() &&
               (leaf_rows.leaves.empty() ? leaf_rows.rows.empty() : leaf_rows.leaves.back().end == leaf_rows.rows.size()),
           "the leaves of a round's tree cover its sample");
  if (!every_row) in_sample_.assign(table_.n_rows(), 0);
  double* const predictions = predictions_;
  const double learning_rate = learning_rate_;
  for_row_chunks(parallel_, leaf_rows.rows.size(), [&](std::size_t begin, std::size_t end) {
    auto leaf = std::upper_bound(leaf_rows.leaves.begin(), leaf_rows.leaves.end(), begin,
                                 [](std::size_t p, const auto& range) { return p < range.end; });
    for (std::size_t p = begin; p < end; ++p) {
      while (p >= leaf->end) ++leaf;
      const std::size_t row = sample.rows[leaf_rows.rows[p]];
      predictions[row] = predictions[row] + learning_rate * leaf->value;
      if (!every_row) in_sample_[row] = 1;
    }
  });
}

void PredictionUpdate::apply(const tree::second_order::SecondOrderTreeResult& grown, const RoundSample& sample,
                             GradientPass* next) {
  const std::size_t n_rows = table_.n_rows();
  // The round's tree compiled for the runtime's block kernels, which update
  // the predictions of the rows the leaves below leave out.
  const tree::DecisionTreeRegressor& fitted = grown.tree;
  const runtime::PreparedLayout layout = runtime::prepare_layout(compile_tree(fitted));
  GW_CHECK(layout.fast, "a trained tree compiles to a layout of the fast kernels");
  Blocks& blocks = *blocks_;
  blocks.set_tree(fitted);
  const std::size_t depth =
      layout.kind == OptimizedRuntime::Kind::ObliviousRegressor ? layout.level_features.size() : layout.depth;
  // Without a bootstrap the sampled rows are distinct, and each one's leaf
  // is known from the growth's partition. Looking a row's leaf up there
  // costs two scattered reads (its sample index, then its prediction)
  // whatever the depth, while the block kernels cost a few cached reads
  // per level: up to about ten levels every row is walked, and deeper
  // trees take the sampled rows' values from the leaves.
  const bool from_leaves = !bootstrap_ && depth > tuning_.walk_every_row_depth;
  const std::uint8_t* sampled = nullptr;
  if (from_leaves) {
    const bool every_row = sample.rows.size() == n_rows;
    add_from_leaves(grown.leaf_rows, sample, every_row);
    if (every_row) return;
    sampled = in_sample_.data();
  }
  double* const predictions = predictions_;
  const double learning_rate = learning_rate_;
  // predictions[i] += learning_rate * (row i's value) for the rows of
  // [begin, end) that `sampled` does not mark (every row when it is null).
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
      if (sampled == nullptr) {
        for (std::size_t k = 0; k < count; ++k) out[k] = out[k] + learning_rate * value[k];
      } else {
        const std::uint8_t* skip = sampled + first;
        for (std::size_t k = 0; k < count; ++k) {
          if (skip[k] == 0) out[k] = out[k] + learning_rate * value[k];
        }
      }
    }
  };
  if (sampled == nullptr && !bootstrap_ && next != nullptr) {
    // Every row's prediction changes: the next round's gradients are
    // computed right after, chunk by chunk, while the rows are in cache.
    next->compute_after(add_values);
  } else {
    for_row_chunks(parallel_, n_rows, add_values);
  }
}

}  // namespace gravelwick_core::boosting

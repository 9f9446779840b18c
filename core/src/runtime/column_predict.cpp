// Column-major prediction: the input's bins are one compact column per
// feature, and rows go through in blocks.
//
// Fast layouts: every block walks all members of an ensemble in member order
// and combines each member's block values right away (boosted sums start at
// the base score, forests sum then divide), so per row the operations and
// their order are exactly those of combining whole member columns; blocks
// are independent, which lets the pool take them in any order.
#include "column_predict.hpp"

#include <algorithm>
#include <cstring>

#include "detail/finite_mean.hpp"
#include "gravelwick/core/ensemble/boosting.hpp"
#include "gravelwick/core/ensemble/boosting_sampling.hpp"
#include "gravelwick/core/ensemble/forest.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/data/cancellation.hpp"
#include "gravelwick/data/parallel.hpp"
#include "row_walk.hpp"
#include "table_blocks.hpp"
#include "simd_kernels.hpp"

namespace gravelwick_core::runtime {

namespace {

using R = OptimizedRuntime;

// Predicts values and class probabilities for a bin matrix or a table, choosing between two routes
// by the prepared layout's fast flag. The fast route checks the input once, splits the rows into
// blocks, finds a leaf number per row and looks up its payload; ensembles call the same block
// functions for their members and combine the results. The other route walks the runtime layout
// row by row with checks. Values and probabilities call each other for ensembles, so a change to
// one block function can alter both outputs.
constexpr std::size_t kBlock = kFastBlockRows;
// Lanes walked together by the flat kernel, and the deepest tree walked in
// lockstep (deeper ones walk each row until its leaf).
constexpr std::size_t kLanes = 8;
constexpr std::uint32_t kLockstepDepth = 16;

// ---------------------------------------------------------------------------
// Fast kernels (layouts that passed the layout check; nothing is checked)

// One block of rows of the matrix.
template <typename Bin>
struct Block {
  // One pointer per feature; the bin of the block's row j for feature f is cols[f][begin + j].
  const Bin* const* cols;
  std::size_t n_cols;
  // Counted from where the column pointers start. Matrix callers pass whole columns and the row's
  // real position, while table callers pass columns that already start at the block and use 0.
  std::size_t begin;
  std::size_t count;
};
// Spelled out for compilers without deduction from aggregate initialisation.
template <typename Bin>
Block(const Bin* const*, std::size_t, std::size_t, std::size_t) -> Block<Bin>;

// Writes the index of the node where each row stops, which callers then use to index the payload
// tables. Feature numbers and child indices are used unchecked, so the layout and the column count
// must have been verified before.
template <typename Bin>
void flat_leaves(const PreparedLayout& p, const Block<Bin>& block, std::uint32_t* out) {
  const std::size_t begin = block.begin;
  const std::size_t count = block.count;
  const Bin* const* cols = block.cols;
  const FlatNode* nodes = p.nodes.data();
  const std::uint32_t depth = p.depth;
  // A tree without tests has its root as the only leaf, so each row stops at node 0.
  if (depth == 0) {
    std::fill(out, out + count, 0u);
    return;
  }
  if constexpr (std::is_same_v<Bin, std::uint8_t>) {
    // This shortcut exists for u8 bins only; u16 input for the same tree takes the loops below and
    // has to reach the same leaves.
    if (!p.complete_tests.empty()) {
      simd::kernels().complete_tree_leaves(p, cols, begin, count, out);
      return;
    }
  }
  std::size_t i = 0;
  if (depth <= kLockstepDepth) {
    for (; i + kLanes <= count; i += kLanes) {
      std::uint32_t index[kLanes] = {};
      const std::size_t row = begin + i;
      // Every lane takes exactly depth steps without testing for a leaf. A row that arrives early
      // keeps stepping, so both children of a leaf must lead back to that leaf, and its feature
      // must still name a readable column.
      for (std::uint32_t d = 0; d < depth; ++d) {
        for (std::size_t l = 0; l < kLanes; ++l) {
          const FlatNode& node = nodes[index[l]];
          // The comparison is used as the index: a bin above the threshold takes child[1], a bin
          // equal to it or below takes child[0].
          index[l] = node.child[cols[node.feature][row + l] > node.threshold];
        }
      }
      std::memcpy(out + i, index, sizeof(index));
    }
  }
  // Takes the rows left over after the groups of eight, and the entire block when the tree is
  // deeper than the lockstep limit. With 20 rows, the lanes cover 0 to 15 and this loop covers 16
  // to 19.
  for (; i < count; ++i) {
    const std::size_t row = begin + i;
    std::uint32_t index = 0;
    while (nodes[index].is_leaf == 0) {
      const FlatNode& node = nodes[index];
      index = node.child[cols[node.feature][row] > node.threshold];
    }
    out[i] = index;
  }
}

template <typename Bin>
void oblivious_leaves(const PreparedLayout& p, const Block<Bin>& block, std::uint32_t* out) {
  if constexpr (std::is_same_v<Bin, std::uint8_t>) {
    // Up to eight levels give at most 256 leaves, so the leaf number fits in 8 bits. Deeper trees
    // and u16 bins use the shifting loop below.
    if (p.level_features.size() <= 8) {
      simd::kernels().oblivious_leaves(p, block.cols, block.begin, block.count, out);
      return;
    }
  }
  const std::size_t count = block.count;
  std::fill(out, out + count, 0u);
  for (std::size_t l = 0; l < p.level_features.size(); ++l) {
    const Bin* column = block.cols[p.level_features[l]] + block.begin;
    const std::uint32_t threshold = p.level_thresholds[l];
    for (std::size_t j = 0; j < count; ++j) {
      // Each level appends one bit, with the first level ending up highest. Outcomes greater, not
      // greater, greater turn 0 into 1, 2 and then 5, so reordering the levels would select
      // different leaves.
      out[j] = (out[j] << 1) | (static_cast<std::uint32_t>(column[j]) > threshold ? 1u : 0u);
    }
  }
}

template <typename Bin>
void tree_leaves(const PreparedLayout& p, const Block<Bin>& block, std::uint32_t* out) {
  // Oblivious trees yield a leaf number built from bits, the others a node index. The payload
  // tables must be laid out to match the kind of number produced here.
  if (p.kind == R::Kind::ObliviousRegressor || p.kind == R::Kind::ObliviousClassifier) {
    oblivious_leaves(p, block, out);
  } else {
    flat_leaves(p, block, out);
  }
}

// Declared ahead because the two functions need each other: a classification forest takes its
// labels from averaged probabilities, while boosted probabilities start from member values.
template <typename Bin>
void block_probabilities(const PreparedLayout& p, const Block<Bin>& block, double* out);

// Fills out[0] to out[count - 1] with one prediction per row, whatever block.begin is. Ensembles
// call it again for each member with the same block, so a member's result lines up with the
// ensemble's by position.
template <typename Bin>
void block_values(const PreparedLayout& p, const Block<Bin>& block, double* out) {
  const std::size_t count = block.count;
  switch (p.kind) {
    case R::Kind::BinaryRegressor:
    case R::Kind::ObliviousRegressor:
    case R::Kind::BinaryClassifier:
    case R::Kind::ObliviousClassifier: {
      if constexpr (std::is_same_v<Bin, std::uint8_t>) {
        // When the payloads are prepared for complete trees, the kernel goes from bins to values
        // directly and no leaf numbers are stored.
        if (!p.complete_values.empty()) {
          simd::kernels().complete_tree_values(p, block.cols, block.begin, count, p.complete_values.data(), out);
          return;
        }
      }
      // A fixed array on the stack, so count must not exceed kBlock; the block loops and the check
      // in fast_block_values keep to that.
      std::uint32_t leaves[kBlock];
      tree_leaves(p, block, leaves);
      // Regressors look up the leaf's number and classifiers a label stored per leaf, so no class
      // comparison is needed for each row.
      const double* payload = p.kind == R::Kind::BinaryRegressor || p.kind == R::Kind::ObliviousRegressor
                                  ? p.values.data()
                                  : p.row_labels.data();
      for (std::size_t j = 0; j < count; ++j) out[j] = payload[leaves[j]];
      return;
    }
    case R::Kind::ForestRegressor: {
      std::vector<double> member(count);
      // The first member is written straight into out and the rest are added to it, so the forest
      // must have at least one member.
      block_values(p.members.front(), block, out);
      for (std::size_t t = 1; t < p.members.size(); ++t) {
        block_values(p.members[t], block, member.data());
        for (std::size_t j = 0; j < count; ++j) out[j] += member[j];
      }
      const auto members = static_cast<double>(p.members.size());
      for (std::size_t j = 0; j < count; ++j) out[j] /= members;
      // The sum can overflow although the mean is representable: two members of 1e308 sum to
      // infinity, yet their mean is 1e308. In that case the members are walked again and the
      // scaled calculation replaces the results of the whole block.
      if (!detail::all_finite(out, count)) {
        detail::ScaledMeans scaled(p.members.size(), count);
        for (const PreparedLayout& m : p.members) {
          block_values(m, block, member.data());
          scaled.add(member.data(), count);
        }
        scaled.finish(out);
      }
      return;
    }
    case R::Kind::BoostedRegressor:
    case R::Kind::BoostedBinaryClassifier: {
      std::vector<double> member(count);
      std::fill(out, out + count, p.base_score);
      // Runs over the weights and indexes the members with the same number, so there must be a
      // member for each weight. Keeping the member order also keeps the floating-point rounding
      // the same.
      for (std::size_t t = 0; t < p.weights.size(); ++t) {
        block_values(p.members[t], block, member.data());
        const double w = p.weights[t];
        for (std::size_t j = 0; j < count; ++j) out[j] += w * member[j];
      }
      if (p.kind == R::Kind::BoostedBinaryClassifier) {
        for (std::size_t j = 0; j < count; ++j) {
          const double prob = boosting::sigmoid(out[j]);
          // The score becomes a two-class row so that the label is picked by the same argmax rule
          // as elsewhere. With prob 0.7 the row is {0.3, 0.7} and labels[1] is returned.
          const double row[2] = {1.0 - prob, prob};
          out[j] = p.labels[argmax_class_index(row)];
        }
      }
      return;
    }
    case R::Kind::ForestClassifier: {
      std::vector<double> rows(count * p.width);
      block_probabilities(p, block, rows.data());
      for (std::size_t j = 0; j < count; ++j) {
        // Rows lie back to back in the buffer: with a width of 3, row 2 occupies entries 6 to 8.
        out[j] = p.labels[argmax_class_index(std::span<const double>(rows.data() + j * p.width, p.width))];
      }
      return;
    }
    case R::Kind::StandardClassifier:
      // This kind has no fast kernel, so it leaves the switch and ends at the failing check; its
      // predictions come from the checked walks.
      break;
  }
  GW_CHECK(false, "standard classifiers are walked row by row");
}

// Writes count rows of width probabilities back to back, starting at out. The caller must supply
// count * width entries, because nothing here checks the buffer.
template <typename Bin>
void block_probabilities(const PreparedLayout& p, const Block<Bin>& block, double* out) {
  const std::size_t count = block.count;
  const std::size_t width = p.width;
  switch (p.kind) {
    case R::Kind::BinaryClassifier:
    case R::Kind::ObliviousClassifier: {
      std::uint32_t leaves[kBlock];
      tree_leaves(p, block, leaves);
      for (std::size_t j = 0; j < count; ++j) {
        // The leaf number selects a row of the same width in the prepared table, so leaf 4 with
        // width 3 copies from entry 12.
        std::memcpy(out + j * width, p.rows.data() + static_cast<std::size_t>(leaves[j]) * width,
                    width * sizeof(double));
      }
      return;
    }
    case R::Kind::ForestClassifier: {
      std::vector<double> member(count * width);
      block_probabilities(p.members.front(), block, out);
      for (std::size_t t = 1; t < p.members.size(); ++t) {
        block_probabilities(p.members[t], block, member.data());
        for (std::size_t k = 0; k < count * width; ++k) out[k] += member[k];
      }
      const auto members = static_cast<double>(p.members.size());
      // Divides by the member count after all sums are complete. Dividing each member first would
      // round differently from the checked route, which also sums and then divides.
      for (std::size_t k = 0; k < count * width; ++k) out[k] /= members;
      return;
    }
    case R::Kind::BoostedBinaryClassifier: {
      std::vector<double> raw(count);
      std::vector<double> member(count);
      std::fill(raw.begin(), raw.end(), p.base_score);
      for (std::size_t t = 0; t < p.weights.size(); ++t) {
        block_values(p.members[t], block, member.data());
        const double w = p.weights[t];
        for (std::size_t j = 0; j < count; ++j) raw[j] += w * member[j];
      }
      for (std::size_t j = 0; j < count; ++j) {
        const double prob = boosting::sigmoid(raw[j]);
        // Two entries are written per row regardless of width, so a boosted classifier must be
        // prepared with width 2; otherwise the offsets computed by callers would not match.
        out[2 * j] = 1.0 - prob;
        out[2 * j + 1] = prob;
      }
      return;
    }
    default:
      break;
  }
  GW_CHECK(false, "classifier runtime supports probability prediction");
}

// Calls run(cols) with one pointer per matrix column: u8 pointers when every
// column is stored in u8, else u16 pointers (u8 columns widened into copies).
template <typename Run>
void with_columns(const ColumnMajorBinnedMatrix& matrix, Run&& run) {
  // One u16 column is enough to send the whole matrix down the wide route, since the kernels take
  // a single bin type. A matrix without columns counts as narrow.
  const bool narrow = std::all_of(matrix.columns.begin(), matrix.columns.end(),
                                  [](const CompactBinnedColumn& c) { return c.is_u8(); });
  if (narrow) {
    std::vector<const std::uint8_t*> cols;
    cols.reserve(matrix.columns.size());
    for (const auto& c : matrix.columns) cols.push_back(std::get<CompactBinnedColumn::U8>(c).data());
    // The pointer list is local, so run must finish using it before it returns.
    run(static_cast<const std::uint8_t* const*>(cols.data()));
    return;
  }
  std::vector<std::vector<std::uint16_t>> widened;
  std::vector<const std::uint16_t*> cols;
  cols.reserve(matrix.columns.size());
  for (const auto& c : matrix.columns) {
    if (c.is_u8()) {
      const auto& narrow_bins = std::get<CompactBinnedColumn::U8>(c);
      widened.emplace_back(narrow_bins.begin(), narrow_bins.end());
      // The outer vector may grow while these pointers are held. Its growth moves the inner
      // vectors, which keep their buffers, so earlier pointers stay valid.
      cols.push_back(widened.back().data());
    } else {
      cols.push_back(std::get<CompactBinnedColumn::U16>(c).data());
    }
  }
  run(static_cast<const std::uint16_t* const*>(cols.data()));
}

// body(cols, n_cols, begin, count) over the blocks of every table row, with
// the columns a fast layout reads: on `pool` when given, else on the calling
// thread. A cancelled call stops between blocks.
template <typename Body>
void for_table_blocks(const PreparedLayout& p, const gravelwick_data::TableAccess& table,
                      gravelwick_data::Pool* pool, Body&& body) {
  const std::size_t n = table.n_rows();
  if (n == 0) return;
  // One check per call stands in for checks in the kernels. It comes after the empty return, so a
  // table without rows is accepted whatever its feature count.
  GW_CHECK(table.binned_feature_count() >= p.features_needed, "feature index inside the input table");
  const TableBlocks blocks(table, static_cast<std::size_t>(p.features_needed));
  auto block = [&](TableBlocks::Scratch& scratch, std::size_t begin, std::size_t end) {
    gravelwick_data::throw_if_cancelled();
    blocks.read(begin, end - begin, scratch,
                [&](const auto* cols, std::size_t n_cols) { body(cols, n_cols, begin, end - begin); });
  };
  if (pool == nullptr) {
    // One scratch serves successive blocks here because they run one after another. In the pool
    // version below each chunk has its own, since workers sharing one would overwrite each other's
    // columns.
    TableBlocks::Scratch scratch;
    for (std::size_t begin = 0; begin < n; begin += kBlock) block(scratch, begin, std::min(n, begin + kBlock));
    return;
  }
  gravelwick_data::parallel_for_chunks(pool, n, kBlock, [&](std::size_t begin, std::size_t end) {
    TableBlocks::Scratch scratch;
    block(scratch, begin, end);
  });
}

// The executor's pool for a call over n rows: from 256 rows when it has 2 or
// more workers, else none (the calling thread).
gravelwick_data::Pool* block_pool(const InferenceExecutor& executor, std::size_t n) {
  if (executor.threads() == 1 || n < 256) return nullptr;
  gravelwick_data::Pool* pool = executor.pool();
  // A missing pool is accepted when pools cannot be used, as in a forked child; the null result
  // then means that no pool is used for the blocks.
  GW_CHECK(pool != nullptr || !gravelwick_data::pools_usable(),
           "thread pool exists when parallel inference is enabled outside a forked child");
  return pool;
}

// body(begin, count) over blocks covering [0, n), on the executor's
// block_pool (none without an executor). A cancelled call stops between
// blocks.
template <typename Body>
void for_blocks(const InferenceExecutor* executor, std::size_t n, Body&& body) {
  gravelwick_data::Pool* pool = executor != nullptr ? block_pool(*executor, n) : nullptr;
  gravelwick_data::parallel_for_chunks(pool, n, kBlock, [&](std::size_t begin, std::size_t end) {
    gravelwick_data::throw_if_cancelled();
    body(begin, end - begin);
  });
}

// The kernels read through raw pointers, so both the number of columns and the length of each
// column are settled here, before any block starts. Columns beyond those needed must have the
// right length too.
void check_fast_matrix(const PreparedLayout& p, const ColumnMajorBinnedMatrix& matrix) {
  GW_CHECK(matrix.columns.size() >= p.features_needed, "feature index inside the bin matrix");
  for (const auto& column : matrix.columns) GW_CHECK(column.size() == matrix.n_rows, "bin columns hold every row");
}

// ---------------------------------------------------------------------------
// Checked path (layouts that did not pass the layout check, and standard
// classifiers): the walks of row_walk.hpp, combined as the fast kernels
// combine. A cancelled call stops between blocks of rows.

template <typename Bins>
ProbabilityRows checked_probabilities(const R& runtime, const Bins& bins, std::size_t n);

// The mean of a classification forest's member rows at `row` into `acc`, as
// member_mean computes it.
template <typename Bins>
void forest_row(const std::vector<R>& trees, const Bins& bins, std::size_t row, std::vector<double>& acc) {
  // The caller's buffer is overwritten and not extended, which lets it be reused from row to row.
  // The check protects front() and the division by the member count.
  GW_CHECK(!trees.empty(), "index out of range: classification forest has members");
  with_row_probabilities(trees.front(), bins, row,
                         [&](std::span<const double> first) { acc.assign(first.begin(), first.end()); });
  for (std::size_t t = 1; t < trees.size(); ++t) {
    with_row_probabilities(trees[t], bins, row, [&](std::span<const double> values) {
      // Members may return rows of different lengths. The first member fixes the result's length,
      // and extra entries of later members are left out.
      const std::size_t common = std::min(acc.size(), values.size());
      for (std::size_t j = 0; j < common; ++j) acc[j] += values[j];
    });
  }
  const auto members = static_cast<double>(trees.size());
  for (double& v : acc) v /= members;
}

const std::vector<double>& labels_of(const R& runtime) {
  const std::vector<double>* labels = nullptr;
  std::visit(
      [&](const auto& layout) {
        // Picks out the layouts that have a class_labels field at compile time; for the others the
        // pointer stays null and the check below reports it. The returned reference points into
        // the runtime and must not outlive it.
        if constexpr (requires { layout.class_labels; }) labels = &layout.class_labels;
      },
      static_cast<const R::variant&>(runtime));
  GW_CHECK(labels != nullptr, "classifier runtime supports probability prediction");
  return *labels;
}

template <typename Bins>
std::vector<double> checked_values(const R& runtime, const Bins& bins, std::size_t n) {
  switch (runtime.kind()) {
    case R::Kind::BinaryRegressor:
    case R::Kind::ObliviousRegressor: {
      std::vector<double> out(n);
      for_each_checked_row(n, [&](std::size_t row) { out[row] = row_value(runtime, bins, row); });
      return out;
    }
    case R::Kind::ForestRegressor: {
      const auto& trees = std::get<R::ForestRegressor>(runtime).trees;
      GW_CHECK(!trees.empty(), "index out of range: regression forest has members");
      // Each member is evaluated over all rows by a recursive call before the means are formed,
      // unlike the fast route, which combines members block by block.
      return member_mean(trees.size(), [&](std::size_t t) { return checked_values(trees[t], bins, n); });
    }
    case R::Kind::BoostedRegressor: {
      const auto& layout = std::get<R::BoostedRegressor>(runtime);
      std::vector<double> out(n, layout.base_score);
      // Trees and weights are paired up to the shorter list, so three trees with two weights use
      // the first two trees.
      const std::size_t m = std::min(layout.trees.size(), layout.tree_weights.size());
      for (std::size_t i = 0; i < m; ++i) {
        const std::vector<double> member = checked_values(layout.trees[i], bins, n);
        const std::size_t common = std::min(out.size(), member.size());
        for (std::size_t j = 0; j < common; ++j) out[j] += layout.tree_weights[i] * member[j];
      }
      return out;
    }
    case R::Kind::BinaryClassifier:
    case R::Kind::StandardClassifier:
    case R::Kind::ObliviousClassifier: {
      const std::vector<double>& labels = labels_of(runtime);
      std::vector<double> out(n);
      for_each_checked_row(n, [&](std::size_t row) {
        out[row] = argmax_label(tree_probabilities(runtime, bins, row), labels);
      });
      return out;
    }
    case R::Kind::ForestClassifier: {
      const auto& layout = std::get<R::ForestClassifier>(runtime);
      std::vector<double> out(n);
      // One buffer is reused for all rows, which depends on the rows being visited one at a time.
      std::vector<double> acc;
      for_each_checked_row(n, [&](std::size_t row) {
        forest_row(layout.trees, bins, row, acc);
        out[row] = argmax_label(acc, layout.class_labels);
      });
      return out;
    }
    default:
      break;
  }
  ProbabilityRows rows;
  try {
    rows = checked_probabilities(runtime, bins, n);
  } catch (const PredictError&) {
    // Boosted classifiers arrive here because they have no case above, and their probabilities
    // give the labels. A PredictError would mean that the layout is not a classifier, so it is
    // reported as a failed internal check and not as a caller's mistake.
    GW_CHECK(false, "classifier runtime supports probability prediction");
  }
  const std::vector<double>& labels = labels_of(runtime);
  std::vector<double> out(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) out[r] = argmax_label(rows[r], labels);
  return out;
}

// The values of a layout that runs the checked walks: a single-tree
// classifier's stop labels where it has them.
template <typename Bins>
std::vector<double> checked_layout_values(const R& runtime, const PreparedLayout& prepared, const Bins& bins,
                                          std::size_t n) {
  // Without prepared stop labels the label is worked out from each row's probabilities; with them
  // it is looked up for the place where the walk stops.
  if (prepared.stop_labels.empty()) return checked_values(runtime, bins, n);
  std::vector<double> out(n);
  for_each_checked_row(n, [&](std::size_t row) { out[row] = stop_label(runtime, prepared.stop_labels, bins, row); });
  return out;
}

template <typename Bins>
ProbabilityRows checked_probabilities(const R& runtime, const Bins& bins, std::size_t n) {
  switch (runtime.kind()) {
    case R::Kind::BinaryClassifier:
    case R::Kind::StandardClassifier:
    case R::Kind::ObliviousClassifier:
      return collect_probability_rows(
          n, [&](std::size_t row, auto&& put) { put(tree_probabilities(runtime, bins, row)); });
    case R::Kind::ForestClassifier: {
      const auto& trees = std::get<R::ForestClassifier>(runtime).trees;
      std::vector<double> acc;
      return collect_probability_rows(n, [&](std::size_t row, auto&& put) {
        forest_row(trees, bins, row, acc);
        // The same buffer is refilled for the next row, so put must have taken the numbers by the
        // time it returns.
        put(acc);
      });
    }
    case R::Kind::BoostedBinaryClassifier: {
      const auto& layout = std::get<R::BoostedBinaryClassifier>(runtime);
      std::vector<double> raw(n, layout.base_score);
      const std::size_t m = std::min(layout.trees.size(), layout.tree_weights.size());
      for (std::size_t i = 0; i < m; ++i) {
        // The members are asked for values and not probabilities: their weighted sum is the raw
        // score, which is converted once at the end.
        const std::vector<double> member = checked_values(layout.trees[i], bins, n);
        const std::size_t common = std::min(raw.size(), member.size());
        for (std::size_t j = 0; j < common; ++j) raw[j] += layout.tree_weights[i] * member[j];
      }
      return boosted_score_to_probabilities(raw);
    }
    default:
      throw PredictError::probability_prediction_requires_classification();
  }
}

}  // namespace

template <typename Bin>
void fast_block_values(const PreparedLayout& prepared, const Bin* const* cols, std::size_t n_cols, std::size_t begin,
                       std::size_t count, double* out) {
  // Entry point for callers that bring their own blocks, so the limits that the block loops
  // guarantee are verified here: the fast flag, the stack array size and the number of columns.
  GW_CHECK(prepared.fast && count <= kBlock && n_cols >= prepared.features_needed, "a fast block fits its kernels");
  block_values(prepared, Block{cols, n_cols, begin, count}, out);
}

// The template is defined in this source file, so these two instantiations provide the u8 and u16
// versions that other sources link against.
template void fast_block_values(const PreparedLayout&, const std::uint8_t* const*, std::size_t, std::size_t,
                                std::size_t, double*);
template void fast_block_values(const PreparedLayout&, const std::uint16_t* const*, std::size_t, std::size_t,
                                std::size_t, double*);

std::vector<double> matrix_values(const OptimizedRuntime& runtime, const PreparedLayout& prepared,
                                  const ColumnMajorBinnedMatrix& matrix, const InferenceExecutor* executor) {
  // The fast flag is tested first because the matrix checks and kernels below presume a prepared
  // fast layout; the checked walks need only the runtime and the matrix.
  if (!prepared.fast) return checked_layout_values(runtime, prepared, MatrixBins{matrix}, matrix.n_rows);
  check_fast_matrix(prepared, matrix);
  const std::size_t n = matrix.n_rows;
  std::vector<double> out(n);
  with_columns(matrix, [&](const auto* cols) {
    for_blocks(executor, n, [&](std::size_t begin, std::size_t count) {
      const Block block{cols, matrix.columns.size(), begin, count};
      // Each block writes its own stretch of out, starting at its first row, so blocks can finish
      // in any order without locking.
      block_values(prepared, block, out.data() + begin);
    });
  });
  return out;
}

ProbabilityRows matrix_probabilities(const OptimizedRuntime& runtime, const PreparedLayout& prepared,
                                     const ColumnMajorBinnedMatrix& matrix, const InferenceExecutor* executor) {
  // Regressors are refused before the matrix is looked at, so the caller gets the same error on
  // both routes and for empty input.
  if (!runtime.is_classifier()) throw PredictError::probability_prediction_requires_classification();
  if (!prepared.fast) return checked_probabilities(runtime, MatrixBins{matrix}, matrix.n_rows);
  check_fast_matrix(prepared, matrix);
  const std::size_t n = matrix.n_rows;
  const std::size_t width = prepared.width;
  ProbabilityRows rows = ProbabilityRows::zeros(n, width);
  double* out = rows.data();
  with_columns(matrix, [&](const auto* cols) {
    for_blocks(executor, n, [&](std::size_t begin, std::size_t count) {
      const Block block{cols, matrix.columns.size(), begin, count};
      // The offset is in numbers and not in rows: with a width of 3, a block starting at row 256
      // writes from entry 768.
      block_probabilities(prepared, block, out + begin * width);
    });
  });
  return rows;
}

void fast_table_values(const PreparedLayout& prepared, const gravelwick_data::TableAccess& table,
                       gravelwick_data::Pool* pool, double* out) {
  GW_CHECK(prepared.fast, "a fast layout runs the fast kernels");
  for_table_blocks(prepared, table, pool, [&](const auto* cols, std::size_t n_cols, std::size_t begin, std::size_t count) {
    // The columns handed over start at the block, so its begin is 0, while the output still needs
    // the row's position in the table. Passing begin in both places would skip rows and read past
    // the block's columns.
    block_values(prepared, Block{cols, n_cols, 0, count}, out + begin);
  });
}

void fast_table_probabilities(const PreparedLayout& prepared, const gravelwick_data::TableAccess& table,
                              gravelwick_data::Pool* pool, double* out) {
  GW_CHECK(prepared.fast, "a fast layout runs the fast kernels");
  const std::size_t width = prepared.width;
  for_table_blocks(prepared, table, pool, [&](const auto* cols, std::size_t n_cols, std::size_t begin, std::size_t count) {
    // As for values, the columns start at the block and the output at the table row, here scaled
    // by width. The caller's buffer must hold n_rows * width numbers.
    block_probabilities(prepared, Block{cols, n_cols, 0, count}, out + begin * width);
  });
}

std::vector<double> table_values(const OptimizedRuntime& runtime, const PreparedLayout& prepared,
                                 const gravelwick_data::TableAccess& table, const InferenceExecutor* executor) {
  const std::size_t n = table.n_rows();
  if (!prepared.fast) return checked_layout_values(runtime, prepared, ViewBins(table), n);
  std::vector<double> out(n);
  // Without an executor the pool is null and the blocks run on the calling thread. The vector is
  // sized beforehand because the kernels write through a raw pointer.
  fast_table_values(prepared, table, executor != nullptr ? block_pool(*executor, n) : nullptr, out.data());
  return out;
}

ProbabilityRows table_probabilities(const OptimizedRuntime& runtime, const PreparedLayout& prepared,
                                    const gravelwick_data::TableAccess& table, const InferenceExecutor* executor) {
  if (!runtime.is_classifier()) throw PredictError::probability_prediction_requires_classification();
  const std::size_t n = table.n_rows();
  if (!prepared.fast) return checked_probabilities(runtime, ViewBins(table), n);
  // The full size is allocated before any block runs, so workers can fill separate rows without
  // the storage moving.
  ProbabilityRows rows = ProbabilityRows::zeros(n, prepared.width);
  fast_table_probabilities(prepared, table, executor != nullptr ? block_pool(*executor, n) : nullptr, rows.data());
  return rows;
}

}  // namespace gravelwick_core::runtime

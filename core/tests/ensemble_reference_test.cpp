// Forests and boosters checked against direct, unoptimised re-implementations
// of their training loops: bootstrap draws, member seeds, the gradient-based
// row sample (plain stable sort, plain Fisher-Yates with explicit draws), the
// running predictions and the out-of-bag score. The trained models must be
// bit-identical to what these loops give.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gravelwick/core/ensemble/bootstrap.hpp"
#include "gravelwick/core/ensemble/boosting.hpp"
#include "gravelwick/core/ensemble/forest.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/tree/regression_scoring.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/float_text.hpp"
#include "gravelwick/data/rng.hpp"
#include "gravelwick/data/table.hpp"
#include "nested_rows.hpp"
#include "training_fixtures.hpp"
#include "tree_test_tables.hpp"

using namespace gravelwick_core;
using gravelwick_data::ChaCha12Rng;
using gravelwick_data::TableAccess;

namespace {

// A row-index view answering only the scalar operations (the bulk views fall
// back to the interface's generic per-row reads).
class RowView final : public gravelwick_test::ForwardingView {
 public:
  // The row list is taken by value, so a view owns its own copy and the caller may go on changing
  // its list. Rows may repeat and stand in any order, which is what bootstrap draws need: position
  // r of the view reads row rows_[r] of the base. Lookups use at(), so a position past the end
  // throws instead of reading stray memory.
  RowView(std::vector<std::size_t> rows, const TableAccess& base) : ForwardingView(base), rows_(std::move(rows)) {}
  std::size_t n_rows() const override { return rows_.size(); }
  double feature_value(std::size_t f, std::size_t r) const override { return base().feature_value(f, rows_.at(r)); }
  std::uint16_t binned_value(std::size_t c, std::size_t r) const override { return base().binned_value(c, rows_.at(r)); }
  std::optional<bool> binned_boolean_value(std::size_t c, std::size_t r) const override {
    return base().binned_boolean_value(c, rows_.at(r));
  }
  double target_value(std::size_t r) const override { return base().target_value(rows_.at(r)); }

 private:
  std::vector<std::size_t> rows_;
};

// Hides the canary copies, which follow the real columns.
class RealColumns final : public gravelwick_test::ForwardingView {
 public:
  using ForwardingView::ForwardingView;
  std::size_t canaries() const override { return 0; }
  // Takes one full set of features off the count for each canary: with 5 features and 2 canaries,
  // 10 columns go. Cutting the count is enough only because the copies sit at the end; real
  // columns keep their index.
  std::size_t binned_feature_count() const override {
    return base().binned_feature_count() - base().canaries() * base().n_features();
  }
};

// k must lie in 1 to 63, as a shift by 0 would make the right-hand shift 64 bits wide, which is
// undefined.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// The product wraps modulo 2^64. Index 0 gives the seed itself, and since the multiplier is odd,
// and rotation and xor can be undone, different indices under one seed give different member
// seeds.
std::uint64_t member_seed(std::uint64_t seed, std::uint64_t index) {
  return seed ^ rotl(index * 0x9E3779B97F4A7C15ull, 17);
}

// IEEE total order as a signed comparison key.
std::int64_t total_key(double x) {
  // For a negative number the arithmetic shift gives all ones, and the unsigned shift by one then
  // clears the top bit, so the xor flips every bit but the sign and larger magnitudes sort lower.
  // Non-negative numbers keep their bits. So -0.0 maps to -1 and +0.0 to 0, which makes them
  // distinct, and NaN gets a fixed place instead of breaking the sort order.
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Counts from bit width - 1 downwards and returns width for zero. For x = 6 and width 32 the
// highest set bit is bit 2, so the result is 29.
int leading_zeros(std::uint64_t x, int width) {
  int n = 0;
  for (int bit = width - 1; bit >= 0 && ((x >> bit) & 1) == 0; --bit) ++n;
  return n;
}

// Uniform index below m from 64-bit outputs and a 128-bit product.
std::uint64_t draw_u64(ChaCha12Rng& rng, std::uint64_t m) {
  // m must not be zero, or the shift would be 64 bits wide. The zone is the largest m * 2^k that
  // fits in 64 bits, less one. For m = 150 there are 56 leading zeros, so each index is reached by
  // exactly 2^56 accepted outputs and the draw has no bias.
  const std::uint64_t zone = (m << leading_zeros(m, 64)) - 1;
  for (;;) {
    const unsigned __int128 p = static_cast<unsigned __int128>(rng.next_u64()) * m;
    // The high half of the product is the index and the low half decides acceptance. A rejected
    // output is consumed all the same, so the zone also fixes where the generator stands for the
    // next draw; another rejection rule would shift all later draws.
    if (static_cast<std::uint64_t>(p) <= zone) return static_cast<std::uint64_t>(p >> 64);
  }
}

// Uniform index below m (m < 2^32) from 32-bit outputs and a 64-bit product.
std::uint32_t draw_u32(ChaCha12Rng& rng, std::uint32_t m) {
  // For m = 3 there are 30 leading zeros and the zone is 3 * 2^30 - 1, so each of the three
  // indices gets 2^30 outputs. The shifted value stays below 2^32, so the cast back loses nothing.
  const std::uint32_t zone = static_cast<std::uint32_t>((static_cast<std::uint64_t>(m) << leading_zeros(m, 32)) - 1);
  for (;;) {
    const std::uint64_t p = static_cast<std::uint64_t>(rng.next_u32()) * m;
    if (static_cast<std::uint32_t>(p) <= zone) return static_cast<std::uint32_t>(p >> 32);
  }
}

// Returns two lists with different shapes: the n draws in draw order, repeats included, and the
// rows that were never drawn, ascending and once each. The order of the draws matters, since it
// becomes the row order of the view a member is trained on. For n = 0 both lists are empty.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> bootstrap(std::size_t n, std::uint64_t seed) {
  std::vector<std::size_t> draws;
  std::vector<bool> in_bag(n, false);
  if (n > 0) {
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
    for (std::size_t i = 0; i < n; ++i) {
      const auto r = static_cast<std::size_t>(draw_u64(rng, n));
      in_bag[r] = true;
      draws.push_back(r);
    }
  }
  std::vector<std::size_t> oob;
  for (std::size_t r = 0; r < n; ++r) {
    if (!in_bag[r]) oob.push_back(r);
  }
  return {draws, oob};
}

// Turns the requested setting into a column count of at least 1. With p = 5, Sqrt gives 2 and
// Third gives 1; with p = 2, Third would round down to 0 and is lifted to 1. What p counts is up
// to the caller: reference_boost passes the table's whole binned count, canaries included, while
// the forest test passes the real columns only.
std::size_t resolve(MaxFeatures mf, Task task, std::size_t p) {
  const auto root = static_cast<std::size_t>(std::floor(std::sqrt(static_cast<double>(p))));
  std::size_t k = 0;
  switch (mf.tag) {
    case MaxFeatures::Tag::Auto: k = task == Task::Classification ? root : p / 3; break;
    case MaxFeatures::Tag::All: k = p; break;
    case MaxFeatures::Tag::Sqrt: k = root; break;
    case MaxFeatures::Tag::Third: k = p / 3; break;
    // The minimum is taken in 64 bits before narrowing, so a count above p becomes p.
    case MaxFeatures::Tag::Count: k = static_cast<std::size_t>(std::min<std::uint64_t>(mf.count, p)); break;
  }
  return k == 0 ? 1 : k;
}

// Two forms of the same function, chosen by sign so that exp never gets a large positive argument:
// at x = 800 the second form would be infinity over infinity, a NaN. The forms can also round
// differently, so moving the branch point could change bits of the gradients.
double sigma(double x) {
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  return std::exp(x) / (1.0 + std::exp(x));
}

// What the loop leaves behind for comparison. The trees hold unscaled leaf values, so the learning
// rate is not in them, while the predictions already contain base_score and the scaled sum of the
// trees.
struct ReferenceBooster {
  std::vector<tree::DecisionTreeRegressor> trees;
  double base_score = 0.0;
  std::vector<double> predictions;  // running predictions after the last kept round
};

// Runs the rounds one after another: gradients come from the running predictions, the rows are
// sampled by gradient size, a tree is grown on the sample and its scaled output is added to the
// predictions, which feed the next round. One differing bit in a round can therefore spread to all
// later trees.
ReferenceBooster reference_boost(const TableAccess& table, const TrainConfig& config) {
  // These fallbacks apply where a case leaves an option unset, so they have to equal the trainer's
  // own defaults. The boosting test leaves the learning rate and both minimum sample counts unset
  // in every case, and the two gradient fractions in several.
  const std::uint64_t n_trees = config.n_trees.value_or(100);
  const double lr = config.learning_rate.value_or(0.1);
  const double top = config.top_gradient_fraction.value_or(0.2);
  const double other = config.other_gradient_fraction.value_or(0.1);
  const std::uint64_t seed = config.seed.value_or(0xB0057EEDull);
  const std::size_t n = table.n_rows();
  tree::SecondOrderTreeOptions options;
  options.max_features = resolve(config.max_features, config.task, table.binned_feature_count());
  options.max_depth = config.max_depth.value_or(8);
  options.min_samples_split = config.min_samples_split.value_or(2);
  options.min_samples_leaf = config.min_samples_leaf.value_or(1);
  // Fixed here instead of read from the config. They enter the split gains and leaf values, so the
  // trees agree only while the trainer uses the same three numbers.
  options.l2_regularization = 1.0;
  options.min_sum_hessian_in_leaf = 0.001;
  options.min_gain_to_split = 0.0;

  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = table.target_value(i);
  ReferenceBooster out;
  // Negative zero is the true neutral element of floating-point addition: -0.0 + -0.0 stays -0.0,
  // whereas a start at +0.0 would lose the sign.
  double sum = -0.0;
  if (config.task == Task::Classification) {
    // The labels are found by sorting a copy and dropping equal neighbours under the total order;
    // y keeps its row order. The smaller label becomes 0 and the other 1, so targets {3, 7} turn
    // into {0, 1}.
    std::vector<double> labels = y;
    std::sort(labels.begin(), labels.end(), [](double a, double b) { return total_key(a) < total_key(b); });
    labels.erase(std::unique(labels.begin(), labels.end(),
                             [](double a, double b) { return total_key(a) == total_key(b); }),
                 labels.end());
    // Not a fatal assertion, because those can only be used in functions that return void.
    EXPECT_EQ(labels.size(), 2u);
    for (double& v : y) v = total_key(v) == total_key(labels[0]) ? 0.0 : 1.0;
    for (const double v : y) sum += v;
    double q = sum / static_cast<double>(n);
    // Keeps the share of ones inside [1e-6, 0.999999] so that the log-odds below stay finite when
    // one class is almost absent. Written as negated comparisons, the first test also catches a
    // NaN and turns it into 1e-6. A share of 0.5 gives a base score of 0.
    if (!(1e-6 <= q)) q = 1e-6;
    if (!(q <= 0.999999)) q = 0.999999;
    out.base_score = std::log(q / (1.0 - q));
  } else {
    for (const double v : y) sum += v;
    out.base_score = sum / static_cast<double>(n);
  }
  std::vector<double> pred(n, out.base_score);
  // Relies on both enums listing the regression kinds in the same order, two places apart. The
  // cast checks nothing, so reordering either enum would pick another kind or a value that names
  // none.
  const auto kind = static_cast<tree::RegressionTreeKind>(static_cast<int>(config.tree_type) - 2);

  for (std::uint64_t r = 0; r < n_trees; ++r) {
    std::vector<double> g(n), h(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (config.task == Task::Classification) {
        // Gradient and hessian of the log loss with respect to the raw score. At p = 0.5 and y = 1
        // they are -0.5 and 0.25. The floor keeps the hessian positive once p has rounded to
        // exactly 0 or 1.
        const double p = sigma(pred[i]);
        g[i] = p - y[i];
        h[i] = std::max(p * (1.0 - p), 1e-12);
      } else {
        // Squared error: the gradient is the plain residual and each row counts with weight 1.
        g[i] = pred[i] - y[i];
        h[i] = 1.0;
      }
    }
    // One seed per round serves the bootstrap, the shuffle and the tree options, so a round can be
    // reproduced without replaying the random draws of earlier ones.
    const std::uint64_t s = member_seed(seed, r);
    std::vector<std::size_t> candidates;
    if (config.bootstrap) {
      // Only the draws are used. A row drawn twice is a candidate twice, and the candidate count
      // stays n.
      candidates = bootstrap(n, s).first;
    } else {
      for (std::size_t i = 0; i < n; ++i) candidates.push_back(i);
    }
    std::vector<std::pair<std::size_t, double>> pairs;
    for (const std::size_t row : candidates) pairs.emplace_back(row, std::fabs(g[row]));
    const std::size_t m = pairs.size();
    // Largest gradient magnitude first, ties by lower row index. The order has to be exact and not
    // just a valid ranking, since it fixes both the row order handed to the tree grower and the
    // starting order of the shuffle. Entries that still tie are repeats of one row and cannot be
    // told apart.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      if (total_key(a.second) != total_key(b.second)) return total_key(a.second) > total_key(b.second);
      return a.first < b.first;
    });
    // Rounded up, then held between 1 and m. With m = 160 and a top fraction of 0.25, the first 40
    // entries are kept.
    const std::size_t top_k = std::min<std::size_t>(
        std::max<std::size_t>(static_cast<std::size_t>(std::ceil(top * static_cast<double>(m))), 1), m);
    std::vector<std::size_t> rows;
    std::vector<double> sg, sh;
    for (std::size_t i = 0; i < top_k; ++i) {
      rows.push_back(pairs[i].first);
      sg.push_back(g[pairs[i].first]);
      sh.push_back(h[pairs[i].first]);
    }
    // With other = 0 there is nothing to draw and the factor below would divide by zero. With top
    // = 1.0 no rows are left over, so rest would be empty and rest.size() - 1 would wrap round.
    if (other > 0.0 && top_k < m) {
      const std::size_t rest_count = m - top_k;
      // The fraction applies to the remaining rows, not to all m. Going on with 160 candidates and
      // 40 kept, 120 remain and a fraction of 0.5 draws 60, for 100 rows in total.
      const std::size_t other_k = std::min<std::size_t>(
          static_cast<std::size_t>(std::ceil(other * static_cast<double>(rest_count))), rest_count);
      if (other_k > 0) {
        std::vector<std::size_t> rest;
        for (std::size_t i = top_k; i < m; ++i) rest.push_back(pairs[i].first);
        // The bootstrap has already used the stream seeded with s, so the constant gives the
        // shuffle a stream of its own.
        ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(s ^ 0x5D1781ED3ECB4F0Full);
        // Runs from the last position down to 1, and the sample is then read from the front. The
        // whole list has to be shuffled first, because the front positions can still be swapped
        // until the final step. A list of one row makes no draw.
        for (std::size_t i = rest.size() - 1; i >= 1; --i) {
          const std::size_t j = draw_u32(rng, static_cast<std::uint32_t>(i + 1));
          std::swap(rest[i], rest[j]);
        }
        // Scales up the gradients and hessians of the drawn rows, which stand in for those left
        // out. Fractions 0.25 and 0.5 give (1 - 0.25) / 0.5 = 1.5. The rows kept for their large
        // gradients stay unscaled.
        const double f = (1.0 - top) / other;
        for (std::size_t i = 0; i < other_k; ++i) {
          rows.push_back(rest[i]);
          sg.push_back(g[rest[i]] * f);
          sh.push_back(h[rest[i]] * f);
        }
      }
    }
    options.seed = s;
    // From here on, rows are addressed by their position in the view: sg[i] and sh[i] belong to
    // rows[i], not to table row i. The three lists must therefore always grow together.
    const RowView view(rows, table);
    auto grown = tree::second_order::train_second_order_regressor(view, sg, sh, kind, 1, options);
    // Ends the whole training, not just this round. The break comes before the update, so the
    // rejected tree is neither stored nor part of the predictions, and the booster may hold fewer
    // than n_trees trees.
    if (grown.canary_won_root) break;
    // Every table row is updated, including those the sample left out, because the next round
    // needs gradients for all of them. This must happen before the tree is moved into the list.
    for (std::size_t i = 0; i < n; ++i) pred[i] = pred[i] + lr * grown.tree.predict_row(table, i);
    out.trees.push_back(std::move(grown.tree));
  }
  out.predictions = pred;
  return out;
}

// Comparing bit patterns is stricter than ==: it separates -0.0 from +0.0 and lets a NaN equal
// itself.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Targets {3, 7} from the sign of a signal, with a few flipped rows so the
// rounds keep learning.
gravelwick_data::Table binary_table(std::size_t n, std::size_t features, std::size_t canaries) {
  auto base = training_fixtures::make_table(n, features, false, 2, canaries);
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<double> row;
    for (std::size_t f = 0; f < features; ++f) row.push_back(base.feature_value(f, r));
    // The != between two conditions works as an exclusive or: rows 0, 11, 22 and so on get the
    // opposite label. Row 11 with a base target above 0.5 ends up as 3, not 7.
    targets.push_back((base.target_value(r) > 0.5) != (r % 11 == 0) ? 7.0 : 3.0);
    rows.push_back(std::move(row));
  }
  return training_fixtures::table_of(std::move(rows), std::move(targets), canaries);
}

// A sparse table of binary features: feature f holds 1 in the rows where a
// hash of (row, f) has its low bit set. The target follows the first three
// features: a value, two labels {3, 7} or three labels 0, 1, 2.
gravelwick_data::Table sparse_binary_table(std::size_t n, std::size_t features, std::size_t canaries,
                                          std::size_t classes) {
  // One list of row indices per feature, holding the rows where the feature is 1. The outer loop
  // runs over rows, so each list comes out ascending and free of repeats.
  std::vector<std::vector<std::size_t>> columns(features);
  std::vector<double> targets(n);
  for (std::size_t r = 0; r < n; ++r) {
    double signal = 0.0;
    for (std::size_t f = 0; f < features; ++f) {
      const std::uint64_t hash = (r * 0x9E3779B97F4A7C15ull + f * 0xC2B2AE3D27D4EB4Full) >> 29;
      if ((hash & 1) != 0) {
        columns[f].push_back(r);
        // Features 0, 1 and 2 add 1, 2 and 3, so the signal runs from 0 to 6. Later features carry
        // no weight in the target.
        if (f < 3) signal += static_cast<double>(f + 1);
      }
    }
    // A class count of 0 asks for regression, with a small step of up to 0.5 that depends on the
    // row. For two classes, every 13th row is flipped. For three, a signal of 5 in an odd row
    // gives (5 + 1) % 3 = 0.
    if (classes == 0) targets[r] = signal + 0.125 * static_cast<double>(r % 5);
    else if (classes == 2) targets[r] = (signal >= 3.0) != (r % 13 == 0) ? 7.0 : 3.0;
    else targets[r] = static_cast<double>((static_cast<std::size_t>(signal) + r % 2) % classes);
  }
  return gravelwick_data::Table(gravelwick_data::SparseTable::from_sparse_binary_columns_with_options(
      n, features, std::move(columns), std::move(targets), canaries, std::nullopt));
}

}  // namespace

// Builds the reference once per case and trains the real booster with 1 and with 4 cores against
// it, so a result that depended on how work is split between threads would fail as well. The trees
// are compared first and the raw scores after them, which separates a fault in training from one
// in prediction.
TEST(EnsembleReference, BoostingEqualsTheDirectTrainingLoop) {
  struct Case {
    const char* name;
    Task task;
    TreeType tree_type;
    std::size_t rows, canaries;
    bool bootstrap;
    // Left empty, they test the default fractions of both sides.
    std::optional<double> top, other;
    MaxFeatures max_features;
    std::uint64_t n_trees;
    bool sparse = false;
  };
  // The cases cross task, tree kind, sampling and canaries, on small and large tables. The pair
  // 1.0 and 0.0 keeps every candidate and skips the second draw entirely.
  const Case cases[] = {
      {"sparse regression cart", Task::Regression, TreeType::Cart, 200, 1, true, {}, {}, MaxFeatures::all(), 5, true},
      {"sparse classification oblivious", Task::Classification, TreeType::Oblivious, 200, 0, false, 0.4, 0.3,
       MaxFeatures::all(), 5, true},
      {"regression cart", Task::Regression, TreeType::Cart, 150, 0, false, {}, {}, MaxFeatures::all(), 6},
      {"regression randomized bootstrap", Task::Regression, TreeType::Randomized, 150, 0, true, {}, {},
       MaxFeatures::all(), 6},
      {"regression oblivious", Task::Regression, TreeType::Oblivious, 120, 0, false, 0.3, 0.6, MaxFeatures::all(), 5},
      {"classification cart", Task::Classification, TreeType::Cart, 160, 0, false, {}, {}, MaxFeatures::all(), 6},
      {"classification randomized bootstrap", Task::Classification, TreeType::Randomized, 160, 0, true, 0.25, 0.5,
       MaxFeatures::sqrt(), 6},
      {"classification oblivious", Task::Classification, TreeType::Oblivious, 130, 0, true, 1.0, 0.0,
       MaxFeatures::of_count(2), 5},
      {"canaries, default max_features", Task::Classification, TreeType::Cart, 150, 2, false, {}, {},
       MaxFeatures::automatic(), 8},
      {"canaries, regression", Task::Regression, TreeType::Cart, 150, 1, true, 0.5, 0.5, MaxFeatures::third(), 8},
      {"radix sort and chunked rows", Task::Classification, TreeType::Cart, 20000, 0, true, {}, {},
       MaxFeatures::all(), 3},
      {"radix sort, regression", Task::Regression, TreeType::Oblivious, 20000, 0, false, 0.1, 0.3,
       MaxFeatures::all(), 3},
      {"large randomized, bootstrap", Task::Regression, TreeType::Randomized, 30000, 0, true, 0.3, 0.2,
       MaxFeatures::of_count(3), 3},
      {"large oblivious with canaries", Task::Classification, TreeType::Oblivious, 30000, 1, true, {}, {},
       MaxFeatures::all(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Classification needs a table with exactly two labels, since the reference loop maps its
    // targets to 0 and 1.
    const auto table = c.sparse ? sparse_binary_table(c.rows, 6, c.canaries, c.task == Task::Classification ? 2 : 0)
                       : c.task == Task::Classification ? binary_table(c.rows, 4, c.canaries)
                                                        : training_fixtures::make_table(c.rows, 4, false, 2, c.canaries);
    TrainConfig config;
    config.algorithm = TrainAlgorithm::Gbm;
    config.task = c.task;
    config.tree_type = c.tree_type;
    config.n_trees = c.n_trees;
    config.max_depth = 4;
    config.bootstrap = c.bootstrap;
    config.top_gradient_fraction = c.top;
    config.other_gradient_fraction = c.other;
    config.max_features = c.max_features;
    config.seed = 77;
    const ReferenceBooster reference = reference_boost(table, config);
    for (const std::uint64_t cores : {std::uint64_t{1}, std::uint64_t{4}}) {
      SCOPED_TRACE(cores);
      config.physical_cores = cores;
      const Model model = train(table, config);
      const GradientBoostedTrees* booster = model.gradient_boosted_trees();
      ASSERT_NE(booster, nullptr);
      EXPECT_EQ(bits(booster->base_score), bits(reference.base_score));
      EXPECT_EQ(booster->feature_preprocessing, build_feature_preprocessing(table, false));
      // Also checks that both sides stopped in the same round when a canary won. It is fatal
      // because the loop below indexes both lists.
      ASSERT_EQ(booster->trees.size(), reference.trees.size());
      for (std::size_t t = 0; t < reference.trees.size(); ++t) {
        // A copy, so that the reference tree stays as it was for the second core count.
        tree::DecisionTreeRegressor expected = reference.trees[t];
        expected.feature_preprocessing = booster->feature_preprocessing;  // members keep the booster's
        ASSERT_NE(booster->trees[t].regressor(), nullptr);
        EXPECT_TRUE(*booster->trees[t].regressor() == expected) << "tree " << t;
      }
      // The reference summed these values while training, so this ties the booster's prediction
      // path to the training-time updates: base score first, then each scaled tree in order.
      const std::vector<double> raw = booster->raw_scores(table);
      ASSERT_EQ(raw.size(), reference.predictions.size());
      for (std::size_t i = 0; i < raw.size(); ++i) {
        ASSERT_EQ(bits(raw[i]), bits(reference.predictions[i])) << "row " << i;
      }
    }
  }
}

// Trains each member on its own through the single-model entry point, on its bootstrap rows, then
// works out the out-of-bag score and the averaged predictions from those members by hand. The
// forest must give the same trees, score and predictions with 1 and with 4 cores.
TEST(EnsembleReference, ForestEqualsTheDirectMembersAndOutOfBagScore) {
  struct Case {
    const char* name;
    Task task;
    TreeType tree_type;
    std::size_t canaries;
    MaxFeatures max_features;
    // Empty means the forest uses its default seed. The members then rely on the fallback below,
    // while the forest is still expected to report its seed as unset.
    std::optional<std::uint64_t> seed;
    bool sparse = false;
    Criterion criterion = Criterion::Auto;
  };
  const Case cases[] = {
      {"sparse classification cart", Task::Classification, TreeType::Cart, 1, MaxFeatures::all(), 3, true},
      {"sparse regression randomized", Task::Regression, TreeType::Randomized, 0, MaxFeatures::sqrt(), 4, true},
      {"classification cart", Task::Classification, TreeType::Cart, 2, MaxFeatures::automatic(), 5},
      {"classification randomized", Task::Classification, TreeType::Randomized, 0, MaxFeatures::all(), {}},
      {"classification oblivious", Task::Classification, TreeType::Oblivious, 1, MaxFeatures::of_count(2), 9},
      {"classification c45", Task::Classification, TreeType::C45, 2, MaxFeatures::sqrt(), 9},
      {"regression cart", Task::Regression, TreeType::Cart, 2, MaxFeatures::automatic(), 11},
      {"regression oblivious", Task::Regression, TreeType::Oblivious, 0, MaxFeatures::third(), {}},
      {"regression median", Task::Regression, TreeType::Randomized, 1, MaxFeatures::all(), 8, false, Criterion::Median},
      {"classification id3 gini", Task::Classification, TreeType::Id3, 1, MaxFeatures::sqrt(), 8, false, Criterion::Gini},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three classes with about 40 rows each: every bootstrap sample holds them all.
    const auto table =
        c.sparse ? sparse_binary_table(120, 6, c.canaries, c.task == Task::Classification ? 3 : 0)
                 : training_fixtures::make_table(120, 5, c.task == Task::Classification, 3, c.canaries);
    TrainConfig config;
    config.algorithm = TrainAlgorithm::Rf;
    config.task = c.task;
    config.tree_type = c.tree_type;
    config.n_trees = 9;
    config.max_depth = 5;
    config.max_features = c.max_features;
    config.seed = c.seed;
    config.compute_oob = true;
    config.criterion = c.criterion;

    const std::uint64_t seed = c.seed.value_or(0x5EEDF0E57ull);
    // Members are trained and scored without the canary columns, although the forest gets the full
    // table. The cases with canaries thus check that the copies leave the forest unchanged.
    const RealColumns real(table);
    // Counted over real columns only: for 5 features, Auto gives 2 for classification and 1 for
    // regression. Counting canaries too would widen the choice at each split.
    const std::size_t k = resolve(c.max_features, c.task, real.binned_feature_count());
    // Resolves Auto before the members are trained: the mean for regression, entropy for C45 and
    // Id3, Gini for the other classifiers.
    const Criterion criterion = c.criterion != Criterion::Auto ? c.criterion
                                : c.task == Task::Regression ? Criterion::Mean
                                : c.tree_type == TreeType::C45 || c.tree_type == TreeType::Id3 ? Criterion::Entropy
                                                                : Criterion::Gini;
    std::vector<Model> members;
    std::vector<std::vector<std::size_t>> oob_rows;
    for (std::size_t t = 0; t < 9; ++t) {
      const std::uint64_t s = member_seed(seed, t);
      auto [draws, oob] = bootstrap(table.n_rows(), s);
      const RowView view(draws, real);
      // The fields are set by position, so inserting or reordering one in SingleModelConfig would
      // shift these values. They have to agree with the forest config above, or the members would
      // be grown under other limits.
      const SingleModelConfig single{k, 1, 5, 2, 1, criterion, c.tree_type, c.task, s};
      members.push_back(training::train_single_model_with_feature_subset(view, single));
      oob_rows.push_back(oob);
    }

    // Out-of-bag score as the members vote on their own out-of-bag rows.
    const std::size_t n = table.n_rows();
    std::optional<double> expected_oob;
    if (c.task == Task::Regression) {
      // Targets and votes enter as differences from the targets' centre.
      std::vector<double> all_targets(n);
      for (std::size_t r = 0; r < n; ++r) all_targets[r] = table.target_value(r);
      // In exact arithmetic the shift would cancel out of the score, but it changes the rounding.
      // It has to be subtracted from votes and targets at these same points for the bits to agree.
      const double centre = gravelwick_core::tree::regressor::target_centre(all_targets).value;
      std::vector<double> sums(n, 0.0);
      std::vector<std::size_t> counts(n, 0);
      for (std::size_t t = 0; t < members.size(); ++t) {
        if (oob_rows[t].empty()) continue;
        const auto values = members[t].predict_table(RowView(oob_rows[t], real));
        for (std::size_t i = 0; i < values.size(); ++i) {
          // Position i in the prediction belongs to row oob_rows[t][i] of the table; the sums are
          // kept by table row so that votes from different members meet.
          sums[oob_rows[t][i]] += values[i] - centre;
          counts[oob_rows[t][i]] += 1;
        }
      }
      double total = 0.0;
      std::size_t voted = 0;
      // A row that was in the bag of all nine members has no vote. It is left out of this mean and
      // of both sums below, so the score covers the same rows throughout.
      for (std::size_t r = 0; r < n; ++r) {
        if (counts[r] > 0) {
          total += table.target_value(r) - centre;
          ++voted;
        }
      }
      const double mean = total / static_cast<double>(voted);
      double ss_res = 0.0;
      double ss_tot = 0.0;
      for (std::size_t r = 0; r < n; ++r) {
        if (counts[r] == 0) continue;
        const double y = table.target_value(r) - centre;
        ss_res += (y - sums[r] / static_cast<double>(counts[r])) * (y - sums[r] / static_cast<double>(counts[r]));
        ss_tot += (y - mean) * (y - mean);
      }
      // The coefficient of determination: 1 when the averaged votes hit every target, 0 when they
      // do no better than the mean of the voted rows.
      expected_oob = 1.0 - ss_res / ss_tot;
    } else {
      // The first member's labels serve for all votes. Adding up column j across members makes
      // sense only if each member saw the same classes in the same order.
      const std::vector<double> labels = *members[0].class_labels();
      std::vector<std::vector<double>> votes(n, std::vector<double>(labels.size(), 0.0));
      std::vector<std::size_t> counts(n, 0);
      for (std::size_t t = 0; t < members.size(); ++t) {
        if (oob_rows[t].empty()) continue;
        const auto probabilities = members[t].predict_proba_table(RowView(oob_rows[t], real));
        for (std::size_t i = 0; i < probabilities.size(); ++i) {
          for (std::size_t j = 0; j < std::min(labels.size(), probabilities[i].size()); ++j) {
            votes[oob_rows[t][i]][j] += probabilities[i][j];
          }
          counts[oob_rows[t][i]] += 1;
        }
      }
      std::size_t voted = 0;
      std::size_t correct = 0;
      for (std::size_t r = 0; r < n; ++r) {
        if (counts[r] == 0) continue;
        // The comparison is strict, so a tie goes to the lowest class index: votes of 1, 1 and 0
        // choose class 0. The votes are not divided by their count, which would not matter for
        // finding the largest.
        std::size_t best = 0;
        for (std::size_t j = 1; j < labels.size(); ++j) {
          if (total_key(votes[r][j]) > total_key(votes[r][best])) best = j;
        }
        ++voted;
        if (bits(labels[best]) == bits(table.target_value(r))) ++correct;
      }
      expected_oob = static_cast<double>(correct) / static_cast<double>(voted);
    }

    for (const std::uint64_t cores : {std::uint64_t{1}, std::uint64_t{4}}) {
      SCOPED_TRACE(cores);
      config.physical_cores = cores;
      const Model model = train(table, config);
      const RandomForest* forest = model.random_forest();
      ASSERT_NE(forest, nullptr);
      // The forest reports the resolved column count, not the setting it was given.
      EXPECT_EQ(forest->max_features, k);
      EXPECT_EQ(forest->feature_preprocessing, build_feature_preprocessing(real, false));
      EXPECT_EQ(forest->seed, c.seed);
      ASSERT_EQ(forest->trees.size(), members.size());
      for (std::size_t t = 0; t < members.size(); ++t) {
        // classifier() gives null for a regression member, which sends those to the other branch.
        if (const auto* classifier = members[t].classifier()) {
          tree::DecisionTreeClassifier expected = *classifier;
          ASSERT_EQ(expected.class_labels.size(), 3u);
          expected.feature_preprocessing = forest->feature_preprocessing;
          ASSERT_NE(forest->trees[t].classifier(), nullptr);
          EXPECT_TRUE(*forest->trees[t].classifier() == expected) << "member " << t;
        } else {
          tree::DecisionTreeRegressor expected = *members[t].regressor();
          expected.feature_preprocessing = forest->feature_preprocessing;
          ASSERT_NE(forest->trees[t].regressor(), nullptr);
          EXPECT_TRUE(*forest->trees[t].regressor() == expected) << "member " << t;
        }
      }
      ASSERT_TRUE(forest->oob_score.has_value());
      EXPECT_EQ(bits(*forest->oob_score), bits(*expected_oob));

      // Prediction: the members' values (or probability rows) summed in tree
      // order, then divided by the member count.
      const auto predictions = model.predict_table(table);
      if (c.task == Task::Regression) {
        // Starts from the first member's values and not from zero, so a sum of negative zeros
        // keeps its sign. The 9.0 below is the tree count set in the config and has to change with
        // it.
        std::vector<double> sums = members[0].predict_table(table);
        for (std::size_t t = 1; t < members.size(); ++t) {
          const auto values = members[t].predict_table(table);
          for (std::size_t i = 0; i < n; ++i) sums[i] += values[i];
        }
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bits(predictions[i]), bits(sums[i] / 9.0)) << i;
      } else {
        std::vector<std::vector<double>> sums = nested_rows(members[0].predict_proba_table(table));
        for (std::size_t t = 1; t < members.size(); ++t) {
          const auto rows = members[t].predict_proba_table(table);
          for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < sums[i].size(); ++j) sums[i][j] += rows[i][j];
          }
        }
        const auto probabilities = model.predict_proba_table(table);
        const auto labels = *members[0].class_labels();
        for (std::size_t i = 0; i < n; ++i) {
          std::size_t best = 0;
          // Division and search share one loop. When class j is compared, the best so far has an
          // index of at most j and is already divided, so both sides are on the same scale.
          for (std::size_t j = 0; j < sums[i].size(); ++j) {
            sums[i][j] /= 9.0;
            EXPECT_EQ(bits(probabilities[i][j]), bits(sums[i][j]));
            if (total_key(sums[i][j]) > total_key(sums[i][best])) best = j;
          }
          EXPECT_EQ(bits(predictions[i]), bits(labels[best])) << i;
        }
      }
    }
  }
}

// The reported row must be the table's own index, not a position in some bootstrap sample. A
// single tree may never draw the bad row, and members on several cores may meet the bad rows in
// any order, yet the message has to stay the same.
TEST(EnsembleReference, ForestTargetErrorsNameTheTableRowWhateverTheSeedAndTreeCount) {
  struct Case {
    const char* name;
    Task task;
    // At most 22, because a second bad target is written 7 rows further on and the table has 30
    // rows.
    std::size_t bad_row;
    double bad_value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"classification NaN", Task::Classification, 17, nan},
      {"classification inf", Task::Classification, 22, inf},
      {"regression NaN", Task::Regression, 17, nan},
      {"regression -inf", Task::Regression, 3, -inf},
      {"regression inf in the first row", Task::Regression, 0, inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (std::size_t r = 0; r < 30; ++r) {
      rows.push_back({static_cast<double>(r % 7), static_cast<double>(r)});
      targets.push_back(r == c.bad_row ? c.bad_value : static_cast<double>(r % 3));
    }
    // A second bad target after the first: the first in row order is named.
    targets[c.bad_row + 7] = nan;
    const auto table = training_fixtures::table_of(rows, targets, 1);
    const std::string expected = std::string(c.task == Task::Regression ? "Regression" : "Classification") +
                                 " targets must be finite values. Found " +
                                 gravelwick_data::float_text(c.bad_value) + " at row " + std::to_string(c.bad_row) + ".";
    TrainConfig config;
    config.algorithm = TrainAlgorithm::Rf;
    config.task = c.task;
    config.compute_oob = true;
    // Three seeds, three tree counts and two core counts give 18 runs per case, all held to one
    // message.
    for (const std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{21}, std::uint64_t{977}}) {
      for (const std::uint64_t trees : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{12}}) {
        for (const std::uint64_t cores : {std::uint64_t{1}, std::uint64_t{4}}) {
          config.seed = seed;
          config.n_trees = trees;
          config.physical_cores = cores;
          EXPECT_EQ(training_fixtures::message_of<TrainError>([&] { train(table, config); }), expected)
              << "seed " << seed << " trees " << trees << " cores " << cores;
        }
      }
    }
    // Reuses the config with the last values of the loops, so the check runs once for each case
    // and covers both tasks.
    const auto empty = training_fixtures::table_of({}, {});
    EXPECT_EQ(training_fixtures::message_of<TrainError>([&] { train(empty, config); }),
              "Cannot train on an empty target vector.");
  }
}

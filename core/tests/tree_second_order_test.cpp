#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "../src/tree/histogram_columns.hpp"
#include "gravelwick/core/ensemble/bootstrap.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/data/table.hpp"
#include "regression_fixture_table.hpp"

namespace {

using gravelwick_core::Criterion;
using gravelwick_core::tree::GrowthTuning;
using gravelwick_core::tree::ObliviousLevelSplit;
using gravelwick_core::tree::RegressionNode;
using gravelwick_core::tree::RegressionTreeKind;
using gravelwick_core::tree::RegressionTreeStructure;
using gravelwick_core::tree::SecondOrderRegressionTreeError;
using gravelwick_core::tree::SecondOrderTreeOptions;
using gravelwick_core::tree::second_order::SecondOrderTreeResult;
using gravelwick_core::tree::second_order::train_second_order_regressor;
using regression_fixture::canary_of;
using regression_fixture::Column;
using regression_fixture::FixtureTable;
using regression_fixture::numeric;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SecondOrderTreeOptions options_with(std::size_t max_depth, double lambda = 0.0, double min_gain = 0.0,
                                    std::optional<std::size_t> max_features = std::nullopt) {
  SecondOrderTreeOptions options;
  options.max_features = max_features;
  options.max_depth = max_depth;
  options.min_samples_split = 2;
  options.min_samples_leaf = 1;
  options.seed = 17;
  options.l2_regularization = lambda;
  options.min_sum_hessian_in_leaf = 0.0;
  options.min_gain_to_split = min_gain;
  return options;
}

SecondOrderTreeResult grow(const gravelwick_data::TableAccess& table, const std::vector<double>& gradients,
                           const std::vector<double>& hessians, RegressionTreeKind kind,
                           const SecondOrderTreeOptions& options, std::size_t threads = 1) {
  tbb::task_arena arena(static_cast<int>(threads));
  return arena.execute(
      [&] { return train_second_order_regressor(table, gradients, hessians, kind, threads, options); });
}

const RegressionTreeStructure::Standard& standard(const SecondOrderTreeResult& r) {
  return std::get<RegressionTreeStructure::Standard>(r.tree.structure);
}
const RegressionTreeStructure::Oblivious& oblivious(const SecondOrderTreeResult& r) {
  return std::get<RegressionTreeStructure::Oblivious>(r.tree.structure);
}

// Random rows for the growth tests: row r's features are feature(f) for
// f = 0 .. n_features-1, then row(r, features, target, g, h) sets its target
// (zero unless set), gradient and hessian; both draw from the caller's
// generators, row by row in that order.
struct RandomRows {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets, g, h;
};
template <typename Feature, typename Row>
RandomRows random_rows(std::size_t n, std::size_t n_features, Feature&& feature, Row&& row) {
  RandomRows out{std::vector<std::vector<double>>(n, std::vector<double>(n_features)), std::vector<double>(n),
                 std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < n_features; ++f) out.rows[r][f] = feature(f);
    row(r, static_cast<const std::vector<double>&>(out.rows[r]), out.targets[r], out.g[r], out.h[r]);
  }
  return out;
}

// Rows whose features are rounded normal draws times `scale`, except every
// feature f with f % boolean_every == 1, which is 0 or 1; a row's gradient is
// -linear(features) plus a normal draw and its hessian 0.25, 0.75 or 1.25.
template <typename Linear>
RandomRows boolean_and_rounded_rows(std::mt19937_64& gen, std::normal_distribution<double>& normal, std::size_t n,
                                    std::size_t n_features, std::size_t boolean_every, double scale,
                                    Linear&& linear) {
  return random_rows(
      n, n_features,
      [&](std::size_t f) {
        return f % boolean_every == 1 ? static_cast<double>(gen() % 2) : std::round(normal(gen) * scale);
      },
      [&](std::size_t, const std::vector<double>& x, double&, double& gr, double& hr) {
        gr = -linear(x) + normal(gen);
        hr = 0.25 + 0.5 * static_cast<double>(gen() % 3);
      });
}

// ---------------------------------------------------------------------------
// Validation

struct ValidationCase {
  const char* name;
  std::size_t rows;
  std::vector<double> gradients;
  std::vector<double> hessians;
  double lambda;
  double min_hessian;
  double min_gain;
  SecondOrderRegressionTreeError::Kind kind;
  std::string message;
};

TEST(SecondOrderValidation, FirstFailureInTheFixedOrder) {
  using Kind = SecondOrderRegressionTreeError::Kind;
  const std::string tiny = "-0." + std::string(299, '0') + "1";
  const std::vector<ValidationCase> cases = {
      {"empty table with empty slices", 0, {}, {}, 0.0, 0.0, 0.0, Kind::EmptyTable, "Cannot train on an empty table."},
      {"empty table before lengths", 0, {1.0}, {}, -1.0, 0.0, 0.0, Kind::EmptyTable,
       "Cannot train on an empty table."},
      {"gradient length before options", 3, {1, 2}, {1, 1, 1}, -1.0, kNaN, 0.0, Kind::GradientLengthMismatch,
       "Gradient length mismatch: expected 3 values, found 2."},
      {"hessian length before options", 3, {1, 2, 3}, {1, 1, 1, 1}, -1.0, 0.0, 0.0, Kind::HessianLengthMismatch,
       "Hessian length mismatch: expected 3 values, found 4."},
      {"l2 before gradient values", 3, {kNaN, 2, 3}, {1, 1, 1}, -1e-300, 0.0, 0.0, Kind::InvalidL2Regularization,
       "l2_regularization must be finite and non-negative. Found " + tiny + "."},
      {"l2 infinite", 1, {1}, {1}, kInf, 0.0, 0.0, Kind::InvalidL2Regularization,
       "l2_regularization must be finite and non-negative. Found inf."},
      {"min hessian NaN before min gain", 1, {1}, {1}, 0.0, kNaN, -1.0, Kind::InvalidMinSumHessianInLeaf,
       "min_sum_hessian_in_leaf must be finite and non-negative. Found NaN."},
      {"min gain negative", 1, {1}, {1}, -0.0, 0.0, -2.5, Kind::InvalidMinGainToSplit,
       "min_gain_to_split must be finite and non-negative. Found -2.5."},
      {"NaN gradient before any hessian problem", 3, {1, kNaN, -kInf}, {-1, kNaN, 1}, 0.0, 0.0, 0.0,
       Kind::NonFiniteGradient, "Gradients must be finite values. Found NaN at row 1."},
      {"infinite gradient", 2, {-kInf, 1}, {1, 1}, 0.0, 0.0, 0.0, Kind::NonFiniteGradient,
       "Gradients must be finite values. Found -inf at row 0."},
      {"negative hessian before a later NaN", 6, {0, 0, 0, 0, 0, 0}, {1, 1, -1, 1, 1, kNaN}, 0.0, 0.0, 0.0,
       Kind::NegativeHessian, "Hessians must be non-negative. Found -1 at row 2."},
      {"NaN hessian before a later negative", 3, {0, 0, 0}, {1, kNaN, -2}, 0.0, 0.0, 0.0, Kind::NonFiniteHessian,
       "Hessians must be finite values. Found NaN at row 1."},
      {"tiny negative hessian", 2, {0, 0}, {1, -1e-310}, 0.0, 0.0, 0.0, Kind::NegativeHessian,
       "Hessians must be non-negative. Found -0." + std::string(309, '0') + "1 at row 1."},
  };
  for (const ValidationCase& c : cases) {
    std::vector<Column> columns = {numeric(std::vector<std::uint16_t>(c.rows, 0))};
    const FixtureTable table(columns, std::vector<double>(c.rows, 0.0));
    SecondOrderTreeOptions options = options_with(3, c.lambda, c.min_gain);
    options.min_sum_hessian_in_leaf = c.min_hessian;
    try {
      grow(table, c.gradients, c.hessians, RegressionTreeKind::Cart, options);
      ADD_FAILURE() << c.name << ": expected an error";
    } catch (const SecondOrderRegressionTreeError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

// Tables large enough to be checked in several row blocks on the workers: the
// first offending row is still the one named, whichever block holds it.
TEST(SecondOrderValidation, FirstFailureOfALargeTableOnSeveralWorkers) {
  using Kind = SecondOrderRegressionTreeError::Kind;
  constexpr std::size_t n = 200000;
  struct Bad {
    bool gradient;
    std::size_t row;
    double value;
  };
  struct Case {
    const char* name;
    std::vector<Bad> bad;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"NaN gradient in the last block", {{true, n - 1, kNaN}}, Kind::NonFiniteGradient,
       "Gradients must be finite values. Found NaN at row 199999."},
      {"gradient before an earlier hessian", {{false, 5, -1.0}, {true, 150000, kInf}}, Kind::NonFiniteGradient,
       "Gradients must be finite values. Found inf at row 150000."},
      {"earliest of two hessians in other blocks", {{false, 140000, kNaN}, {false, 70000, -2.0}},
       Kind::NegativeHessian, "Hessians must be non-negative. Found -2 at row 70000."},
      {"infinite hessian in a middle block", {{false, 100001, kInf}}, Kind::NonFiniteHessian,
       "Hessians must be finite values. Found inf at row 100001."},
  };
  const FixtureTable table({numeric(std::vector<std::uint16_t>(n, 0))}, std::vector<double>(n, 0.0));
  for (const Case& c : cases) {
    std::vector<double> g(n, 0.5);
    std::vector<double> h(n, 1.0);
    for (const Bad& bad : c.bad) (bad.gradient ? g : h)[bad.row] = bad.value;
    try {
      grow(table, g, h, RegressionTreeKind::Cart, options_with(3), 4);
      ADD_FAILURE() << c.name << ": expected an error";
    } catch (const SecondOrderRegressionTreeError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

TEST(SecondOrderValidation, NegativeZeroPasses) {
  const FixtureTable table({numeric({0, 1})}, {0.0, 0.0});
  SecondOrderTreeOptions options = options_with(3, -0.0, -0.0);
  options.min_sum_hessian_in_leaf = -0.0;
  const auto result = grow(table, {-1.0, 1.0}, {-0.0, 1.0}, RegressionTreeKind::Cart, options);
  EXPECT_FALSE(result.canary_won_root);
}

// ---------------------------------------------------------------------------
// Node trees

TEST(SecondOrderTree, AllZeroHessiansMakeTheRootALeaf) {
  const FixtureTable table({numeric({0, 1, 2, 3})}, {0, 0, 0, 0});
  const std::vector<double> g = {1.0, 2.0, 3.0, 4.0};
  const std::vector<double> h = {0.0, 0.0, 0.0, 0.0};
  struct Case {
    double lambda;
    double value;
  };
  for (const Case c : {Case{1.0, -10.0}, Case{0.0, 0.0}}) {
    const auto result = grow(table, g, h, RegressionTreeKind::Cart, options_with(8, c.lambda));
    const auto& s = standard(result);
    ASSERT_EQ(s.nodes.size(), 1u);
    EXPECT_EQ(std::get<RegressionNode::Leaf>(s.nodes[0]), (RegressionNode::Leaf{c.value, 4, std::nullopt}));
  }
}

TEST(SecondOrderTree, DepthZeroIsOneLeaf) {
  const FixtureTable table({numeric({0, 1, 2, 3})}, {0, 0, 0, 0});
  const std::vector<double> g = {-1.0, -1.0, 1.0, 1.0};
  const std::vector<double> h = {1.0, 1.0, 1.0, 1.0};
  const auto node = grow(table, g, h, RegressionTreeKind::Cart, options_with(0, 1.0));
  ASSERT_EQ(standard(node).nodes.size(), 1u);
  EXPECT_EQ(std::get<RegressionNode::Leaf>(standard(node).nodes[0]).value, -0.0);
  const auto obl = grow(table, g, h, RegressionTreeKind::Oblivious, options_with(0, 1.0));
  EXPECT_TRUE(oblivious(obl).levels.empty());
  EXPECT_EQ(oblivious(obl).leaf_sample_counts, (std::vector<std::size_t>{4}));
  EXPECT_EQ(oblivious(obl).leaf_variances, (std::vector<std::optional<double>>{std::nullopt}));
}

// A node scores a numeric column against the sums of its histogram (bin by
// bin), an oblivious level against each leaf's own sums (row by row). With
// gradients 1e16, 1, -1e16, 1 those differ: bin 0 sums to 0 and bin 1 to 2,
// while the rows in order sum to 1 (1e16 + 1 rounds back to 1e16).
TEST(SecondOrderTree, NodeScoresUseHistogramTotalsLevelsUseLeafSums) {
  const FixtureTable table({numeric({0, 1, 0, 1})}, {0, 0, 0, 0});
  const std::vector<double> g = {1e16, 1.0, -1e16, 1.0};
  const std::vector<double> h = {1.0, 1.0, 1.0, 1.0};
  struct Case {
    RegressionTreeKind kind;
    double gain;      // s(GL, HL) + s(G - GL, HR) - s(G, H) at bin 0
    double impurity;  // node: s(G, H) of the rows in order; level: sum over the two new leaves
  };
  const std::vector<Case> cases = {
      {RegressionTreeKind::Cart, 0.5, 0.125},        // G = 2 from the bins: 0 + 1 - 0.5
      {RegressionTreeKind::Oblivious, 0.125, 1.0},   // G = 1 from the leaf: 0 + 0.25 - 0.125
  };
  for (const Case& c : cases) {
    const auto result = grow(table, g, h, c.kind, options_with(1));
    if (c.kind == RegressionTreeKind::Oblivious) {
      ASSERT_EQ(oblivious(result).levels.size(), 1u);
      EXPECT_EQ(oblivious(result).levels[0].threshold_bin, 0);
      EXPECT_EQ(oblivious(result).levels[0].gain, c.gain);
      EXPECT_EQ(oblivious(result).levels[0].impurity, c.impurity);
    } else {
      const auto& s = standard(result);
      const auto& root = std::get<RegressionNode::Binary>(s.nodes.at(s.root));
      EXPECT_EQ(root.threshold_bin, 0);
      EXPECT_EQ(root.gain, c.gain);
      EXPECT_EQ(root.impurity, c.impurity);
    }
  }
}

TEST(SecondOrderTree, SingleBinColumnNeverSplits) {
  const FixtureTable table({numeric({5, 5, 5, 5})}, {0, 0, 0, 0});
  const std::vector<double> g = {-3.0, -1.0, 1.0, 3.0};
  const std::vector<double> h = {1.0, 1.0, 1.0, 1.0};
  for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized}) {
    const auto result = grow(table, g, h, kind, options_with(4));
    EXPECT_EQ(standard(result).nodes.size(), 1u);
  }
}

TEST(SecondOrderTree, EqualThresholdGainsCartLowerObliviousHigher) {
  // Thresholds 0 and 1 split {-1 | 0, 1} and {-1, 0 | 1}: both gain 0.75.
  const FixtureTable table({numeric({0, 1, 2})}, {0, 0, 0});
  const std::vector<double> g = {-1.0, 0.0, 1.0};
  const std::vector<double> h = {1.0, 1.0, 1.0};
  const auto cart = grow(table, g, h, RegressionTreeKind::Cart, options_with(1));
  const auto& root = std::get<RegressionNode::Binary>(standard(cart).nodes.back());
  EXPECT_EQ(root.threshold_bin, 0);
  EXPECT_EQ(root.gain, 0.75);
  EXPECT_EQ(root.impurity, 0.0);
  EXPECT_EQ(root.variance, std::nullopt);
  const auto obl = grow(table, g, h, RegressionTreeKind::Oblivious, options_with(1));
  ASSERT_EQ(oblivious(obl).levels.size(), 1u);
  EXPECT_EQ(oblivious(obl).levels[0], (ObliviousLevelSplit{0, 3, 0.75, 0.75, 1}));
}

// Rows 0-3 have negative gradients, rows 4-7 positive. Column 0 separates
// them (gain 49); column 1 splits each half a little; the canary column 2
// (a copy of column 0's kind) splits each half better than column 1.
FixtureTable canary_table(bool with_canary, std::vector<std::uint16_t> canary_bins) {
  std::vector<Column> columns = {numeric({0, 0, 0, 0, 1, 1, 1, 1}), numeric({0, 1, 1, 1, 0, 0, 0, 0})};
  if (with_canary) columns.push_back(canary_of(0, std::move(canary_bins)));
  return FixtureTable(columns, std::vector<double>(8, 0.0));
}
const std::vector<double> kCanaryGradients = {-4, -4, -3, -3, 3, 3, 4, 4};
const std::vector<double> kUnitHessians(8, 1.0);

TEST(SecondOrderTree, CanaryAtTheRootSetsTheFlagAndKeepsOneLeaf) {
  // The canary separates the halves exactly like column 0 and comes later: it wins.
  const FixtureTable table = canary_table(true, {0, 0, 1, 1, 2, 2, 3, 3});
  for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Oblivious}) {
    const auto result = grow(table, kCanaryGradients, kUnitHessians, kind, options_with(4));
    EXPECT_TRUE(result.canary_won_root);
    if (kind == RegressionTreeKind::Cart) {
      EXPECT_EQ(standard(result).nodes.size(), 1u);
    } else {
      EXPECT_TRUE(oblivious(result).levels.empty());
    }
  }
  // The gain test comes first: with a minimum gain above every gain the root is
  // a leaf and the canary never counts as the winner.
  const auto blocked = grow(table, kCanaryGradients, kUnitHessians, RegressionTreeKind::Cart, options_with(4, 0.0, 100.0));
  EXPECT_FALSE(blocked.canary_won_root);
  EXPECT_EQ(standard(blocked).nodes.size(), 1u);
}

TEST(SecondOrderTree, CanaryBelowTheRootOnlyStopsThatNode) {
  const FixtureTable with = canary_table(true, {0, 0, 1, 1, 0, 0, 1, 1});
  const auto result = grow(with, kCanaryGradients, kUnitHessians, RegressionTreeKind::Cart, options_with(4));
  EXPECT_FALSE(result.canary_won_root);
  const auto& s = standard(result);
  ASSERT_EQ(s.nodes.size(), 3u);
  EXPECT_EQ(std::get<RegressionNode::Binary>(s.nodes[2]).feature, 0u);
  EXPECT_EQ(std::get<RegressionNode::Binary>(s.nodes[2]).gain, 49.0);
  // Without the canary, column 1 splits the left half.
  const FixtureTable without = canary_table(false, {});
  const auto plain = grow(without, kCanaryGradients, kUnitHessians, RegressionTreeKind::Cart, options_with(4));
  EXPECT_GT(standard(plain).nodes.size(), 3u);
}

TEST(SecondOrderTree, ObliviousCanaryAtLevelTwoKeepsTheFirstTwoLevels) {
  const FixtureTable table({numeric({0, 0, 0, 0, 1, 1, 1, 1}), numeric({0, 0, 1, 1, 0, 0, 1, 1}),
                            canary_of(0, {0, 1, 0, 1, 0, 1, 0, 1})},
                           std::vector<double>(8, 0.0));
  const std::vector<double> g = {-8, -7, -4, -3, 3, 4, 7, 8};
  const auto result = grow(table, g, kUnitHessians, RegressionTreeKind::Oblivious, options_with(3));
  EXPECT_FALSE(result.canary_won_root);
  const auto& o = oblivious(result);
  ASSERT_EQ(o.levels.size(), 2u);
  EXPECT_EQ(o.levels[0].feature, 0u);
  EXPECT_EQ(o.levels[0].gain, 121.0);
  EXPECT_EQ(o.levels[1].feature, 1u);
  EXPECT_EQ(o.levels[1].gain, 16.0);
  EXPECT_EQ(o.leaf_values, (std::vector<double>{7.5, 3.5, -3.5, -7.5}));
  EXPECT_EQ(o.leaf_sample_counts, (std::vector<std::size_t>{2, 2, 2, 2}));
}

TEST(SecondOrderTree, EmptyObliviousLeaves) {
  // Level 0 splits on column 0, level 1 on column 1, whose rows of the right
  // leaf all take bit 1: leaf 2 is empty.
  const FixtureTable table({numeric({0, 0, 1, 1}), numeric({0, 1, 1, 1})}, {0, 0, 0, 0});
  const std::vector<double> g = {-1.0, 1.0, 10.0, 10.0};
  const std::vector<double> h = {1.0, 1.0, 1.0, 1.0};
  for (const double lambda : {1.0, 0.0}) {
    const auto result = grow(table, g, h, RegressionTreeKind::Oblivious, options_with(2, lambda));
    const auto& o = oblivious(result);
    ASSERT_EQ(o.levels.size(), 2u);
    EXPECT_EQ(o.leaf_sample_counts, (std::vector<std::size_t>{1, 1, 0, 2}));
    EXPECT_EQ(o.leaf_values[2], 0.0);
    EXPECT_EQ(std::signbit(o.leaf_values[2]), lambda > 0.0);
    EXPECT_EQ(result.tree.predict_row(table, 3), o.leaf_values[3]);
  }
}

TEST(SecondOrderTree, ObliviousLevelCountIsCapped) {
  std::vector<std::uint16_t> bins(30);
  std::vector<double> g(30), h(30, 1.0);
  for (std::size_t i = 0; i < 30; ++i) {
    bins[i] = static_cast<std::uint16_t>(i);
    g[i] = -static_cast<double>(i * i);
  }
  const FixtureTable table({numeric(bins)}, std::vector<double>(30, 0.0), 32);
  const auto result = grow(table, g, h, RegressionTreeKind::Oblivious, options_with(1000));
  EXPECT_EQ(oblivious(result).levels.size(), gravelwick_core::tree::kMaxObliviousLevels);
}

TEST(SecondOrderTree, TreeKeepsTheSingleTreeOptionsAndRecordsMean) {
  const FixtureTable table({numeric({0, 1, 2, 3})}, {0, 0, 0, 0});
  const SecondOrderTreeOptions options = options_with(3, 1.0, 0.0, 1);
  const auto result = grow(table, {-1, -1, 1, 1}, {1, 1, 1, 1}, RegressionTreeKind::Randomized, options);
  EXPECT_EQ(result.tree.options, options.tree_options());
  EXPECT_EQ(result.tree.criterion, Criterion::Mean);
  EXPECT_EQ(result.tree.tree_type, RegressionTreeKind::Randomized);
  EXPECT_EQ(result.tree.feature_preprocessing.size(), 1u);
}

TEST(SecondOrderTree, GivenPreprocessingIsKeptInsteadOfTheCapture) {
  const FixtureTable table({numeric({0, 1, 2, 3})}, {0, 0, 0, 0});
  const std::vector<double> g = {-2.0, -1.0, 1.0, 2.0};
  const std::vector<double> h(4, 1.0);
  const SecondOrderTreeOptions options = options_with(3, 1.0);
  const auto captured = train_second_order_regressor(table, g, h, RegressionTreeKind::Cart, 1, options);
  const std::vector<gravelwick_core::FeaturePreprocessing> given = {
      gravelwick_core::FeaturePreprocessing::Numeric{{gravelwick_core::NumericBinBoundary{0, -7.5}}}};
  const auto kept = train_second_order_regressor(table, g, h, RegressionTreeKind::Cart, 1, options, given);
  EXPECT_EQ(kept.tree.feature_preprocessing, given);
  EXPECT_EQ(kept.tree.structure, captured.tree.structure);
  EXPECT_NE(captured.tree.feature_preprocessing, given);
}

TEST(SecondOrderTree, EverySplitIsTheBestRealSplitOfItsRows) {
  std::mt19937_64 gen(8);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t n = 500;
  auto [rows, targets, g, h] = random_rows(
      n, 4, [&](std::size_t f) { return f == 3 ? static_cast<double>(gen() % 2) : std::round(normal(gen) * 6.0); },
      [&](std::size_t r, const std::vector<double>& x, double&, double& gr, double& hr) {
        gr = -(x[0] + 2.0 * x[3]) + normal(gen);
        hr = 0.5 + 0.25 * static_cast<double>(r % 3);
      });
  const gravelwick_data::Table table = gravelwick_data::Table::with_options(rows, targets, 1, std::nullopt);
  const SecondOrderTreeOptions options = options_with(7, 1.0);
  const auto result = grow(table, g, h, RegressionTreeKind::Cart, options);
  const auto& s = standard(result);
  // Rows reaching each node.
  std::vector<std::vector<std::size_t>> node_rows(s.nodes.size());
  for (std::size_t row = 0; row < n; ++row) {
    std::size_t index = s.root;
    while (true) {
      node_rows[index].push_back(row);
      const auto* split = std::get_if<RegressionNode::Binary>(&s.nodes[index]);
      if (split == nullptr) break;
      index = table.binned_value(split->feature, row) <= split->threshold_bin ? split->left : split->right;
    }
  }
  using gravelwick_core::tree::second_order::score;
  std::size_t splits = 0;
  for (std::size_t i = 0; i < s.nodes.size(); ++i) {
    const auto* split = std::get_if<RegressionNode::Binary>(&s.nodes[i]);
    const std::vector<std::size_t>& node = node_rows[i];
    double G = 0.0, H = 0.0;
    for (const std::size_t r : node) {
      G += g[r];
      H += h[r];
    }
    if (split == nullptr) {
      EXPECT_NEAR(std::get<RegressionNode::Leaf>(s.nodes[i]).value, -G / (H + 1.0), 1e-9);
      continue;
    }
    ++splits;
    EXPECT_NEAR(split->impurity, score(G, H, 1.0), 1e-9 * (1.0 + split->impurity));
    double best_real = -1e300;
    double best_canary = -1e300;
    for (std::size_t c = 0; c < table.binned_feature_count(); ++c) {
      for (std::uint16_t t = 0; t < 128; ++t) {
        double gl = 0.0, hl = 0.0;
        std::size_t nl = 0;
        for (const std::size_t r : node) {
          if (table.binned_value(c, r) <= t) {
            gl += g[r];
            hl += h[r];
            ++nl;
          }
        }
        if (nl == 0 || nl == node.size()) continue;
        const double gain = score(gl, hl, 1.0) + score(G - gl, H - hl, 1.0) - score(G, H, 1.0);
        double& best = table.is_canary_binned_feature(c) ? best_canary : best_real;
        best = std::max(best, gain);
      }
    }
    EXPECT_NEAR(split->gain, best_real, 1e-9 * (1.0 + best_real));
    EXPECT_LE(best_canary, split->gain + 1e-9 * (1.0 + best_real));
  }
  EXPECT_GT(splits, 5u);
}

// A direct, unoptimised oblivious growth of the second-order trees, level by
// level over every column, for comparison with the learner.
RegressionTreeStructure::Oblivious naive_oblivious(const gravelwick_data::TableAccess& table,
                                                   const std::vector<double>& g, const std::vector<double>& h,
                                                   const SecondOrderTreeOptions& o) {
  using gravelwick_core::tree::second_order::score;
  const double lambda = o.l2_regularization;
  struct Leaf {
    std::size_t start, end;
    double G, H;
  };
  std::vector<std::size_t> rows(table.n_rows());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  auto sums = [&](std::size_t a, std::size_t b) {
    Leaf leaf{a, b, 0.0, 0.0};
    for (std::size_t i = a; i < b; ++i) {
      leaf.G += g[rows[i]];
      leaf.H += h[rows[i]];
    }
    return leaf;
  };
  auto allowed = [&](double nl, double nr, double hl, double hr) {
    return hr >= o.min_sum_hessian_in_leaf && nl >= static_cast<double>(o.min_samples_leaf) &&
           nr >= static_cast<double>(o.min_samples_leaf) && hl >= o.min_sum_hessian_in_leaf;
  };
  std::vector<Leaf> leaves{sums(0, rows.size())};
  RegressionTreeStructure::Oblivious out;
  const std::size_t cap = table.numeric_bin_cap();
  for (std::size_t level = 0; level < o.max_depth; ++level) {
    bool any = false;
    for (const Leaf& l : leaves) any = any || l.end - l.start >= o.min_samples_split;
    if (!any) break;
    std::optional<std::pair<std::size_t, std::pair<double, std::uint16_t>>> best;  // column, (gain, bin)
    for (std::size_t c = 0; c < table.binned_feature_count(); ++c) {
      std::optional<std::pair<double, std::uint16_t>> choice;
      if (table.is_binary_binned_feature(c)) {
        double total = 0.0;
        bool any_leaf = false;
        for (const Leaf& l : leaves) {
          double gl = 0.0, hl = 0.0, nl = 0.0;
          for (std::size_t i = l.start; i < l.end; ++i) {
            if (!*table.binned_boolean_value(c, rows[i])) {
              gl += g[rows[i]];
              hl += h[rows[i]];
              nl += 1.0;
            }
          }
          const double hr = l.H - hl;
          if (!allowed(nl, static_cast<double>(l.end - l.start) - nl, hl, hr)) continue;
          total += score(gl, hl, lambda) + score(l.G - gl, hr, lambda) - score(l.G, l.H, lambda);
          any_leaf = true;
        }
        if (any_leaf && total > o.min_gain_to_split) choice = std::make_pair(total, std::uint16_t{0});
      } else {
        std::vector<double> totals(cap, 0.0);
        std::vector<bool> valid(cap, false);
        bool any_leaf = false;
        for (const Leaf& l : leaves) {
          std::vector<double> bg(cap, 0.0), bh(cap, 0.0);
          std::vector<std::size_t> bc(cap, 0);
          for (std::size_t i = l.start; i < l.end; ++i) {
            const std::uint16_t b = table.binned_value(c, rows[i]);
            bg[b] += g[rows[i]];
            bh[b] += h[rows[i]];
            bc[b] += 1;
          }
          std::size_t observed = 0;
          for (std::size_t b = 0; b < cap; ++b) observed += bc[b] != 0 ? 1 : 0;
          if (observed < 2) continue;
          any_leaf = true;
          // Each leaf is scored against its own sums.
          const double G = l.G, H = l.H;
          double gl = 0.0, hl = 0.0;
          std::size_t nl = 0;
          for (std::size_t b = 0; b < cap; ++b) {
            if (bc[b] == 0) continue;
            gl += bg[b];
            hl += bh[b];
            nl += bc[b];
            const double hr = H - hl;
            if (!allowed(static_cast<double>(nl), static_cast<double>(l.end - l.start - nl), hl, hr)) continue;
            valid[b] = true;
            totals[b] += score(gl, hl, lambda) + score(G - gl, hr, lambda) - score(G, H, lambda);
          }
        }
        if (any_leaf) {
          for (std::size_t b = 0; b < cap; ++b) {
            if (!valid[b] || !(totals[b] > o.min_gain_to_split)) continue;
            if (!choice || !gravelwick_core::tree::total_greater(choice->first, totals[b])) {
              choice = std::make_pair(totals[b], static_cast<std::uint16_t>(b));
            }
          }
        }
      }
      if (choice && (!best || !gravelwick_core::tree::total_greater(best->second.first, choice->first))) {
        best = std::make_pair(c, *choice);
      }
    }
    if (!best || !(best->second.first > o.min_gain_to_split) || table.is_canary_binned_feature(best->first)) break;
    const auto view = table.binned_column_view(best->first);
    std::vector<Leaf> next;
    for (const Leaf& l : leaves) {
      const std::size_t w = l.start + gravelwick_core::tree::partition_rows_by_threshold(
                                          view, std::span<std::size_t>(rows).subspan(l.start, l.end - l.start),
                                          best->second.second);
      next.push_back(sums(l.start, w));
      next.push_back(sums(w, l.end));
    }
    leaves = next;
    double impurity = -0.0;
    for (const Leaf& l : leaves) impurity += score(l.G, l.H, lambda);
    out.levels.push_back(ObliviousLevelSplit{best->first, table.n_rows(), impurity, best->second.first,
                                             best->second.second});
  }
  for (const Leaf& l : leaves) {
    out.leaf_values.push_back(gravelwick_core::tree::second_order::leaf_value(l.G, l.H, lambda));
    out.leaf_sample_counts.push_back(l.end - l.start);
    out.leaf_variances.push_back(std::nullopt);
  }
  return out;
}

TEST(SecondOrderTree, ObliviousGrowthMatchesADirectLevelScan) {
  std::mt19937_64 gen(12);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::size_t levels = 0;
  for (int trial = 0; trial < 6; ++trial) {
    const std::size_t n = 150 + 40 * static_cast<std::size_t>(trial);
    auto [rows, targets, g, h] = random_rows(
        n, 4,
        [&](std::size_t f) { return f == 1 ? static_cast<double>(gen() % 2) : std::round(normal(gen) * (3.0 + trial)); },
        [&](std::size_t, const std::vector<double>& x, double&, double& gr, double& hr) {
          gr = -(x[0] * x[2] + 3.0 * x[1]) + normal(gen);
          hr = trial % 2 == 0 ? 1.0 : 0.2 + static_cast<double>(gen() % 5) * 0.2;
        });
    const gravelwick_data::Table table =
        gravelwick_data::Table::with_options(rows, targets, trial % 3 == 0 ? 0 : 1, std::nullopt);
    SecondOrderTreeOptions options = options_with(5, trial % 2 == 0 ? 1.0 : 0.0);
    options.min_samples_leaf = 1 + static_cast<std::size_t>(trial % 3);
    options.min_sum_hessian_in_leaf = trial == 5 ? 1.5 : 0.0;
    const auto result = grow(table, g, h, RegressionTreeKind::Oblivious, options, trial % 2 == 0 ? 1 : 4);
    EXPECT_EQ(oblivious(result), naive_oblivious(table, g, h, options)) << "trial " << trial;
    levels += oblivious(result).levels.size();
  }
  EXPECT_GE(levels, 12u);
}

// The leaf rows of a growth list every row once, grouped by leaf, and each
// row's range carries the value the tree predicts for it (empty oblivious
// leaves included, a canary stop at the root leaving one range).
TEST(SecondOrderTree, LeafRowsGiveEveryRowItsPredictedValue) {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t n = 400;
  auto [rows, targets, g, h] = random_rows(
      n, 4, [&](std::size_t f) { return f == 1 ? static_cast<double>(gen() % 2) : std::round(normal(gen) * 5.0); },
      [&](std::size_t, const std::vector<double>& x, double&, double& gr, double& hr) {
        gr = -(x[0] + 4.0 * x[1]) + normal(gen);
        hr = 1.0;
      });
  const gravelwick_data::Table table = gravelwick_data::Table::with_options(rows, targets, 0, std::nullopt);
  const FixtureTable canary_root = canary_table(true, {0, 0, 1, 1, 2, 2, 3, 3});
  struct Case {
    const gravelwick_data::TableAccess* table;
    std::vector<double> g, h;
    RegressionTreeKind kind;
    std::size_t depth;
  };
  const Case cases[] = {
      {&table, g, h, RegressionTreeKind::Cart, 5},
      {&table, g, h, RegressionTreeKind::Randomized, 5},
      {&table, g, h, RegressionTreeKind::Oblivious, 6},
      {&canary_root, kCanaryGradients, kUnitHessians, RegressionTreeKind::Cart, 4},
      {&canary_root, kCanaryGradients, kUnitHessians, RegressionTreeKind::Oblivious, 4},
  };
  for (const Case& c : cases) {
    const auto result = grow(*c.table, c.g, c.h, c.kind, options_with(c.depth, c.table == &table ? 1.0 : 0.0), 4);
    const auto& leaf_rows = result.leaf_rows;
    const std::size_t n_rows = c.table->n_rows();
    ASSERT_EQ(leaf_rows.rows.size(), n_rows);
    std::vector<int> seen(n_rows, 0);
    std::size_t expected_begin = 0;
    for (const auto& range : leaf_rows.leaves) {
      EXPECT_EQ(range.begin, expected_begin);
      ASSERT_LE(range.end, n_rows);
      for (std::size_t p = range.begin; p < range.end; ++p) {
        const std::size_t row = leaf_rows.rows[p];
        ++seen[row];
        EXPECT_EQ(range.value, result.tree.predict_row(*c.table, row)) << static_cast<int>(c.kind) << " row " << row;
      }
      expected_begin = range.end;
    }
    EXPECT_EQ(expected_begin, n_rows);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(n_rows));
  }
}

TEST(SecondOrderTree, SameTreeForOneAndManyThreads) {
  std::mt19937_64 gen(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t n = 900;
  auto [rows, targets, g, h] = random_rows(
      n, 6, [&](std::size_t f) { return f == 2 ? static_cast<double>(gen() % 2) : std::round(normal(gen) * 10.0); },
      [&](std::size_t r, const std::vector<double>& x, double& target, double& gr, double& hr) {
        target = x[0] + 3.0 * x[2];
        gr = -target + normal(gen);
        hr = r % 5 == 0 ? 0.0 : 1.0 + 0.1 * (r % 3);
      });
  const gravelwick_data::Table table = gravelwick_data::Table::with_options(rows, targets, 2, std::nullopt);
  for (const RegressionTreeKind kind :
       {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
    for (const std::optional<std::size_t> mf : {std::optional<std::size_t>{}, std::optional<std::size_t>{5}}) {
      SecondOrderTreeOptions options = options_with(6, 1.0, 0.0, mf);
      options.min_sum_hessian_in_leaf = 0.001;
      const auto one = grow(table, g, h, kind, options, 1);
      const auto many = grow(table, g, h, kind, options, 8);
      EXPECT_EQ(one.tree, many.tree) << static_cast<int>(kind);
      EXPECT_EQ(one.canary_won_root, many.canary_won_root);
    }
  }
}

// Nodes with tens of thousands of rows take the workers' paths (the root's
// sums beside its histograms, values gathered in row blocks, parallel
// partitions, levels scored column by column on the workers); the trees stay
// those of one worker.
TEST(SecondOrderTree, SameTreeForOneAndManyThreadsOnLargeNodes) {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t n = 90000;
  auto [rows, targets, g, h] = random_rows(
      n, 3, [&](std::size_t) { return std::round(normal(gen) * 20.0); },
      [&](std::size_t, const std::vector<double>& x, double& target, double& gr, double& hr) {
        target = x[0] - 0.5 * x[1];
        gr = -target + normal(gen);
        hr = 0.25 + 0.5 * static_cast<double>(gen() % 3);
      });
  const gravelwick_data::Table table = gravelwick_data::Table::with_options(rows, targets, 2, std::nullopt);
  for (const RegressionTreeKind kind :
       {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
    const SecondOrderTreeOptions options = options_with(6, 1.0);
    const auto one = grow(table, g, h, kind, options, 1);
    const auto many = grow(table, g, h, kind, options, 8);
    EXPECT_EQ(one.tree, many.tree) << static_cast<int>(kind);
    EXPECT_EQ(one.leaf_rows.rows, many.leaf_rows.rows) << static_cast<int>(kind);
    for (const std::size_t workers : {std::size_t{2}, std::size_t{3}}) {
      const auto some = grow(table, g, h, kind, options, workers);
      EXPECT_EQ(one.tree, some.tree) << static_cast<int>(kind) << ", " << workers << " workers";
      EXPECT_EQ(one.leaf_rows.rows, some.leaf_rows.rows) << static_cast<int>(kind) << ", " << workers << " workers";
    }
    // The comparison covers grown trees, not a root leaf.
    if (kind == RegressionTreeKind::Oblivious) {
      EXPECT_EQ(std::get<RegressionTreeStructure::Oblivious>(one.tree.structure).levels.size(), 6u);
    } else {
      EXPECT_GT(standard(one).nodes.size(), 1u);
    }
    // Each leaf's value comes from its rows' sums added in the leaf's row
    // order (the values move with the rows through every partition).
    for (const auto& range : many.leaf_rows.leaves) {
      double gradient = 0.0;
      double hessian = 0.0;
      for (std::size_t p = range.begin; p < range.end; ++p) {
        gradient += g[many.leaf_rows.rows[p]];
        hessian += h[many.leaf_rows.rows[p]];
      }
      EXPECT_EQ(range.value, gravelwick_core::tree::second_order::leaf_value(gradient, hessian, options.l2_regularization))
          << static_cast<int>(kind) << " leaf at " << range.begin;
    }
  }  // Rows without weight: the root's sums make it a leaf, whose histograms
  // the workers may have started on.
  const std::vector<double> no_weight(n, 0.0);
  const auto one = grow(table, g, no_weight, RegressionTreeKind::Cart, options_with(6, 1.0), 1);
  ASSERT_EQ(standard(one).nodes.size(), 1u);
  for (const std::size_t workers : {std::size_t{2}, std::size_t{3}, std::size_t{8}}) {
    const auto some = grow(table, g, no_weight, RegressionTreeKind::Cart, options_with(6, 1.0), workers);
    EXPECT_EQ(one.tree, some.tree) << workers << " workers";
    EXPECT_EQ(one.leaf_rows.leaves.size(), some.leaf_rows.leaves.size()) << workers << " workers";
  }
}

// On several workers the learner's row-major copy is stored in column
// groups (about one per worker), built from the table or copied from the
// whole table's copy through the sampled rows: trees on enough columns and
// rows for the groups and the workers' paths stay those of one worker. The
// partitions read the split column through each source there is: the
// row-major copy built through the sample's row map (the reference), the
// copied bins column by column (copied on one worker) and the grouped copy.
TEST(SecondOrderTree, SameTreeOnEveryWorkerCountWithTheCopyInColumnGroups) {
  std::mt19937_64 gen(23);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t n = 30000;
  const std::size_t n_features = 13;
  auto [rows, targets, g, h] = boolean_and_rounded_rows(gen, normal, n, n_features, 4, 20.0, [](const auto& x) {
    return x[0] + 5.0 * x[5] - 0.5 * x[12];
  });
  const gravelwick_data::Table table = gravelwick_data::Table::with_options(rows, targets, 0, std::nullopt);
  // A sample in a scattered order, as a boosting round hands it over.
  std::vector<std::size_t> sample(n);
  std::iota(sample.begin(), sample.end(), std::size_t{0});
  std::shuffle(sample.begin(), sample.end(), gen);
  sample.resize(n * 2 / 3);
  const gravelwick_core::SampledTable view(sample, table);
  std::vector<double> sample_g(sample.size()), sample_h(sample.size());
  for (std::size_t i = 0; i < sample.size(); ++i) {
    sample_g[i] = g[sample[i]];
    sample_h[i] = h[sample[i]];
  }
  const gravelwick_core::tree::RowMajorBins base = gravelwick_core::tree::second_order::second_order_row_major(table, false);
  {
    namespace detail = gravelwick_core::tree::detail;
    const auto columns = detail::read_histogram_columns(view);
    EXPECT_FALSE(detail::histogram_row_major(columns, view.n_rows(), false).has_column_bins());
    EXPECT_TRUE(detail::histogram_row_major(columns, view.n_rows(), false, 1, &base, sample).has_column_bins());
  }
  for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized}) {
    const SecondOrderTreeOptions options = options_with(5, 1.0);
    const auto reference = grow(view, sample_g, sample_h, kind, options, 1);
    EXPECT_GT(standard(reference).nodes.size(), 20u);
    for (const std::size_t workers : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{8}}) {
      const auto built = grow(view, sample_g, sample_h, kind, options, workers);
      EXPECT_EQ(built.tree, reference.tree) << static_cast<int>(kind) << " workers " << workers;
      EXPECT_EQ(built.leaf_rows.rows, reference.leaf_rows.rows) << static_cast<int>(kind) << " workers " << workers;
      tbb::task_arena arena(static_cast<int>(workers));
      const auto gathered = arena.execute([&] {
        return train_second_order_regressor(view, sample_g, sample_h, kind, workers, options,
                                            reference.tree.feature_preprocessing,
                                            gravelwick_core::tree::second_order::SampledRowMajor{&base, sample});
      });
      EXPECT_EQ(gathered.tree, reference.tree) << static_cast<int>(kind) << " gathered, workers " << workers;
      EXPECT_EQ(gathered.leaf_rows.rows, reference.leaf_rows.rows) << static_cast<int>(kind) << " workers " << workers;
    }
  }
}

// A booster that trains every round on every row (in each round's order)
// hands its growths the same buffers with same_rows: the first growth keeps
// the root's counts per bin there and later ones take them instead of
// counting. Trees over other orders and other values, with a minimum leaf
// size that makes the counts decide splits, stay those of fresh growths.
TEST(SecondOrderTree, GrowthsOverTheSameRowsReuseTheRootCounts) {
  std::mt19937_64 gen(53);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t n = 12000;
  const std::size_t n_features = 7;
  auto [rows, targets, g, h] = boolean_and_rounded_rows(gen, normal, n, n_features, 3, 25.0, [](const auto& x) {
    return x[0] - 1.5 * x[1] + 0.2 * x[3];
  });
  const gravelwick_data::Table table = gravelwick_data::Table::with_options(rows, targets, 0, std::nullopt);
  const gravelwick_core::tree::RowMajorBins base =
      gravelwick_core::tree::second_order::second_order_row_major(table, false);
  for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized}) {
    SecondOrderTreeOptions options = options_with(6, 1.0);
    options.min_samples_leaf = 40;
    for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
      tbb::task_arena arena(static_cast<int>(workers));
      gravelwick_core::tree::GrowthBuffers buffers;
      for (int round = 0; round < 3; ++round) {
        // Every row once, in a new order, with new values.
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::shuffle(order.begin(), order.end(), gen);
        std::vector<double> order_g(n), order_h(n);
        for (std::size_t i = 0; i < n; ++i) {
          order_g[i] = g[order[i]] * (1.0 + 0.1 * round) + 0.01 * normal(gen);
          order_h[i] = h[order[i]];
        }
        const gravelwick_core::SampledTable view(order, table);
        const auto reference = grow(view, order_g, order_h, kind, options, 1);
        ASSERT_GT(standard(reference).nodes.size(), 20u);
        // The growth starts from the values in the buffers, as a booster's does.
        buffers.first = order_g;
        buffers.second = order_h;
        const auto reused = arena.execute([&] {
          return train_second_order_regressor(
              view, buffers.first, buffers.second, kind, workers, options, reference.tree.feature_preprocessing,
              gravelwick_core::tree::second_order::SampledRowMajor{&base, order, &buffers, false, true});
        });
        const std::string where =
            "kind " + std::to_string(static_cast<int>(kind)) + " workers " + std::to_string(workers) + " round " +
            std::to_string(round);
        EXPECT_EQ(reused.tree.structure, reference.tree.structure) << where;
        EXPECT_EQ(reused.leaf_rows.rows, reference.leaf_rows.rows) << where;
        // The kept counts cover every column's bins, n rows each.
        const std::size_t stride = buffers.row_list_counts.size() / n_features;
        ASSERT_EQ(buffers.row_list_counts.size(), stride * n_features) << where;
        for (std::size_t c = 0; c < n_features; ++c) {
          const auto first = buffers.row_list_counts.begin() + static_cast<std::ptrdiff_t>(c * stride);
          EXPECT_EQ(std::accumulate(first, first + static_cast<std::ptrdiff_t>(stride), std::uint64_t{0}), n)
              << where << " column " << c;
        }
      }
    }
  }
}

// On several workers the nodes below the cut-off grow as whole subtrees, one
// worker each, side by side, and are spliced into the node list afterwards.
// With the cut-off lowered, trees of tens of thousands of rows defer many
// subtrees at several depths (beside upper nodes that stay on every worker):
// nodes, row order and leaf ranges stay those of one worker, for fresh
// growths and for growths that reuse a booster's buffers. (The reference's
// partitions read the table's columns; those of a booster's growth on one
// worker the copied bins column by column, on several the grouped copy.)
TEST(SecondOrderTree, SubtreesGrownOnSingleWorkersKeepTheSequentialTree) {
  std::mt19937_64 gen(41);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t n = 24000;
  const std::size_t n_features = 9;
  auto [rows, targets, g, h] = random_rows(
      n, n_features,
      [&](std::size_t f) { return f % 3 == 2 ? static_cast<double>(gen() % 2) : std::round(normal(gen) * 30.0); },
      [&](std::size_t r, const std::vector<double>& x, double&, double& gr, double& hr) {
        gr = -(x[0] - 2.0 * x[2] + 0.3 * x[4] * x[5]) + 4.0 * normal(gen);
        // Some rows without weight: nodes of only those are pure.
        hr = r % 11 == 0 ? 0.0 : 0.25 + 0.5 * static_cast<double>(gen() % 3);
      });
  const gravelwick_data::Table table = gravelwick_data::Table::with_options(rows, targets, 0, std::nullopt);
  const gravelwick_core::tree::RowMajorBins base = gravelwick_core::tree::second_order::second_order_row_major(table, false);
  std::vector<std::size_t> identity(n);
  std::iota(identity.begin(), identity.end(), std::size_t{0});
  const gravelwick_core::SampledTable all_rows(identity, table);

  struct Case {
    const char* name;
    RegressionTreeKind kind;
    std::size_t max_depth;
    GrowthTuning tuning;
    std::optional<std::size_t> max_features;
    std::size_t min_samples_split;
  };
  // Every case but the last two partitions its large nodes over row blocks
  // on every processor (a parallel partition cut-off of 0); the last two do
  // so only with the growth's first node, which no other node grows beside.
  const std::vector<Case> cases = {
      {"cart, subtrees from depth 3", RegressionTreeKind::Cart, 8, {3000, 1.5, 4, 0}, std::nullopt, 2},
      // Large nodes side by side on 2 and 3 workers too, and never on 8.
      {"large nodes side by side", RegressionTreeKind::Cart, 8, {3000, 1.5, 2, 0}, std::nullopt, 2},
      {"large nodes one at a time", RegressionTreeKind::Cart, 8, {3000, 1.5, 1000, 0}, std::nullopt, 2},
      {"cart, small subtrees", RegressionTreeKind::Cart, 8, {400, 1.5, 4, 0}, std::nullopt, 2},
      {"randomized", RegressionTreeKind::Randomized, 7, {2000, 1.5, 4, 0}, std::nullopt, 2},
      {"column subsets", RegressionTreeKind::Cart, 7, {2000, 1.5, 4, 0}, 4, 2},
      // Children too small to split stay leaves of the upper tree.
      {"large minimum split", RegressionTreeKind::Cart, 8, {5000, 1.5, 4, 0}, std::nullopt, 1000},
      // Two subtrees, the root's children.
      {"no share limit", RegressionTreeKind::Cart, 6, {n, 8.0, 4, 0}, std::nullopt, 2},
      // Large nodes side by side, each partitioned on its own worker where
      // the carrying swap trades blocks of rows.
      {"side by side, partitions on one worker", RegressionTreeKind::Cart, 8, {3000, 1.5, 2, n}, std::nullopt, 2},
      {"default tuning", RegressionTreeKind::Cart, 6, GrowthTuning{}, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SecondOrderTreeOptions options = options_with(c.max_depth, 1.0, 0.0, c.max_features);
    options.min_samples_split = c.min_samples_split;
    const GrowthTuning& tuning = c.tuning;
    const auto reference = grow(table, g, h, c.kind, options, 1);
    ASSERT_GT(standard(reference).nodes.size(), 60u) << c.name;
    gravelwick_core::tree::GrowthBuffers buffers;
    for (const std::size_t workers : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8}}) {
      tbb::task_arena arena(static_cast<int>(workers));
      const auto fresh = arena.execute(
          [&] { return train_second_order_regressor(table, g, h, c.kind, workers, options, tuning); });
      // Through the same buffers round after round, as a booster's rounds
      // use them: first in storage of the growth's own, then in lent storage
      // that starts out as NaN (a booster's gradient pairs, two doubles a
      // row), then in lent storage too short for the values' second buffer
      // on several workers (their own again), and for all columns on one.
      std::vector<double> lent(2 * n);
      for (int round = 0; round < 3; ++round) {
        std::fill(lent.begin(), lent.end(), std::numeric_limits<double>::quiet_NaN());
        const std::size_t lent_size = round == 1 ? 2 * n : round == 2 ? n / 2 : 0;
        buffers.lent = std::as_writable_bytes(std::span<double>(lent.data(), lent_size));
        const auto reused = arena.execute([&] {
          return train_second_order_regressor(
              all_rows, g, h, c.kind, workers, options, reference.tree.feature_preprocessing,
              gravelwick_core::tree::second_order::SampledRowMajor{&base, identity, &buffers}, tuning);
        });
        EXPECT_EQ(reused.tree.structure, reference.tree.structure) << c.name << ", workers " << workers;
        EXPECT_EQ(reused.leaf_rows.rows, reference.leaf_rows.rows) << c.name << ", workers " << workers;
        EXPECT_EQ(reused.leaf_rows.leaves.size(), reference.leaf_rows.leaves.size()) << c.name;
        if (round == 1 || (round == 2 && workers == 1)) {
          // The partitions' gathers, or the bins column by column, went there.
          EXPECT_TRUE(std::any_of(lent.begin(), lent.end(), [](double v) { return !std::isnan(v); }))
              << c.name << ", workers " << workers << " round " << round;
        }
      }
      buffers.lent = {};
      EXPECT_EQ(fresh.tree, reference.tree) << c.name << ", workers " << workers;
      EXPECT_EQ(fresh.leaf_rows.rows, reference.leaf_rows.rows) << c.name << ", workers " << workers;
      ASSERT_EQ(fresh.leaf_rows.leaves.size(), reference.leaf_rows.leaves.size()) << c.name << ", workers " << workers;
      for (std::size_t i = 0; i < fresh.leaf_rows.leaves.size(); ++i) {
        const auto& got = fresh.leaf_rows.leaves[i];
        const auto& want = reference.leaf_rows.leaves[i];
        EXPECT_TRUE(got.begin == want.begin && got.end == want.end && got.value == want.value)
            << c.name << ", workers " << workers << ", leaf " << i << ": [" << got.begin << ", " << got.end
            << ") against [" << want.begin << ", " << want.end << ")";
      }
    }
  }
}

}  // namespace

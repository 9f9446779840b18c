/*
 * Checks the regression side of the decision tree learner in three ways: against numbers worked
 * out by hand on tiny tables, against slow direct reimplementations, and against itself on
 * different worker counts. A test builds a table, trains through `grow`, then reads the result
 * through `standard`, `oblivious` or `root_split`, depending on the structure the kind produces.
 * Many comparisons use exact equality of doubles, so the order of additions, the order of rows
 * within a node and the tie rules all count as behaviour. The reference growers therefore repeat
 * the learner's arithmetic and its row partitioning step by step. The last group skips training
 * and exports mostly hand-built trees, comparing the JSON text character by character.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <tbb/task_arena.h>

#include "gravelwick/core/ir/write.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/data/table.hpp"
#include "regression_fixture_table.hpp"

namespace {

using gravelwick_core::Criterion;
using gravelwick_core::FeaturePreprocessing;
using gravelwick_core::NumericBinBoundary;
using gravelwick_core::tree::DecisionTreeRegressor;
using gravelwick_core::tree::ObliviousLevelSplit;
using gravelwick_core::tree::RegressionNode;
using gravelwick_core::tree::RegressionTreeKind;
using gravelwick_core::tree::RegressionTreeStructure;
using gravelwick_core::tree::SplitChoice;
using gravelwick_core::tree::TargetError;
using gravelwick_core::tree::TreeTrainingOptions;
using gravelwick_core::tree::regressor::RegressionBin;
using regression_fixture::boolean;
using regression_fixture::canary_of;
using regression_fixture::FixtureTable;
using regression_fixture::numeric;
namespace regressor = gravelwick_core::tree::regressor;

// Depth comes first here because nearly every test sets it, while `TreeTrainingOptions` is filled
// by position with `max_features` first. The defaults let a node split from two rows, allow leaves
// of one row and leave the candidate columns unlimited.
TreeTrainingOptions options_with(std::size_t max_depth, std::size_t min_split = 2, std::size_t min_leaf = 1,
                                 std::optional<std::size_t> max_features = std::nullopt, std::uint64_t seed = 0) {
  return TreeTrainingOptions{max_features, max_depth, min_split, min_leaf, seed};
}

// Trains inside an arena of exactly `threads` slots and passes the same number to the trainer, so
// the concurrency TBB can deliver matches the worker count the trainer plans for. Tests compare
// the results of several counts, which would mean little if the two disagreed.
DecisionTreeRegressor grow(const gravelwick_data::TableAccess& table, RegressionTreeKind kind, Criterion criterion,
                           const TreeTrainingOptions& options, std::size_t threads = 1) {
  tbb::task_arena arena(static_cast<int>(threads));
  return arena.execute([&] { return regressor::train_regressor(table, kind, criterion, threads, options); });
}

// `std::get` throws `std::bad_variant_access` when the tree holds the other structure, so calling
// the wrong accessor ends the test with an exception and doesn't read wrong data. The reference
// points into `tree`, which must outlive it.
const RegressionTreeStructure::Standard& standard(const DecisionTreeRegressor& tree) {
  return std::get<RegressionTreeStructure::Standard>(tree.structure);
}
const RegressionTreeStructure::Oblivious& oblivious(const DecisionTreeRegressor& tree) {
  return std::get<RegressionTreeStructure::Oblivious>(tree.structure);
}
// Follows the stored root index, because children are stored before their parent and the root is
// not node 0 once there is a split. It throws on a tree that is a single leaf, so it also asserts
// that a split took place.
const RegressionNode::Binary& root_split(const DecisionTreeRegressor& tree) {
  const auto& s = standard(tree);
  return std::get<RegressionNode::Binary>(s.nodes.at(s.root));
}

// Lists rows 0 to n-1 in ascending order, the starting order for the direct computations. With n =
// 0 it returns an empty list, which the loss tests use for the empty case.
std::vector<std::size_t> all_rows(std::size_t n) {
  std::vector<std::size_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = i;
  return rows;
}

// ---------------------------------------------------------------------------
// Losses and the median

struct LossCase {
  std::vector<double> targets;
  double median;
  // The sum of squared differences from the mean, not divided by the count. For {1, 2, 10} the
  // squares sum to 105 and 13 * 13 / 3 is 169/3, which leaves 146/3 = 438/9.
  double mean_loss;
  // The sum of absolute differences from the median, again undivided: {1, 2, 10} has median 2 and
  // gives 1 + 0 + 8 = 9.
  double median_loss;
};

TEST(RegressionLoss, MedianAndLossesOfSmallSets) {
  // The cases cover an odd count, an even count whose median is the midpoint of the two middle
  // values, a skewed set, the empty set and a negative zero. The empty set has to give 0 for all
  // three numbers and not divide by its count.
  const std::vector<LossCase> cases = {
      {{3, 1, 2}, 2.0, 2.0, 2.0},
      {{4, 1, 3, 2}, 2.5, 5.0, 4.0},
      {{1, 2, 10}, 2.0, 438.0 / 9.0, 9.0},
      {{}, 0.0, 0.0, 0.0},
      {{-0.0, 5.0, -3.0}, -0.0, 294.0 / 9.0, 8.0},
  };
  for (const LossCase& c : cases) {
    const std::vector<std::size_t> rows = all_rows(c.targets.size());
    // Equality treats -0.0 and 0.0 as the same value, so the last case checks only the magnitude
    // here; the sign has its own test below.
    EXPECT_EQ(regressor::median(rows, c.targets), c.median);
    // The mean loss may involve thirds that binary doubles can't hold, so it is compared within a
    // few units in the last place. The median losses in these cases are exact and are compared
    // with plain equality.
    EXPECT_DOUBLE_EQ(regressor::regression_loss(rows, c.targets, Criterion::Mean), c.mean_loss);
    EXPECT_EQ(regressor::regression_loss(rows, c.targets, Criterion::Median), c.median_loss);
  }
}

// The median sorts by the IEEE total order: every -0.0 comes before every
// +0.0, so the middle element's sign follows the counts of each zero, not the
// order of the rows.
TEST(RegressionLoss, MedianOrdersSignedZerosByTotalOrder) {
  struct Case {
    std::vector<double> targets;
    double median;
  };
  // The five-element case sorts to -2, -0, +0, +0, 1, so the middle is +0. In the even case the
  // middle pair is -0 and +0, and their average is +0 under IEEE addition.
  const std::vector<Case> cases = {
      {{0.0, -0.0, 0.0}, 0.0},
      {{-0.0, 0.0, -0.0}, -0.0},
      {{0.0, -0.0, -0.0}, -0.0},
      {{1.0, 0.0, -0.0, -2.0, 0.0}, 0.0},
      {{-0.0, -0.0, 0.0, 0.0}, 0.0},
      {{-0.0, 5.0, -0.0, 0.0, -1.0, -0.0, 3.0}, -0.0},
  };
  for (const Case& c : cases) {
    const std::vector<std::size_t> rows = all_rows(c.targets.size());
    const double m = regressor::median(rows, c.targets);
    // The sign bit is compared separately because `==` can't tell the two zeros apart.
    EXPECT_EQ(std::signbit(m), std::signbit(c.median)) << "first target " << c.targets[0];
    EXPECT_EQ(m, c.median);
    // Median growth obtains its medians from these ranks, not from a fresh sort, so both routes
    // must agree down to the sign of zero.
    regressor::MedianNodeRanks ranks;
    ranks.assign(rows, c.targets);
    EXPECT_EQ(std::signbit(ranks.median()), std::signbit(c.median)) << "first target " << c.targets[0];
  }
}

// The same rule gives the leaf values of median trees, node and oblivious alike.
TEST(RegressionTree, MedianLeafValuesTakeTheSignOfTheTotalOrderMiddle) {
  struct Case {
    RegressionTreeKind kind;
    std::vector<double> targets;
    bool negative;
  };
  const std::vector<Case> cases = {
      {RegressionTreeKind::Cart, {0.0, -0.0, 0.0}, false},
      {RegressionTreeKind::Cart, {-0.0, 0.0, -0.0}, true},
      {RegressionTreeKind::Randomized, {-0.0, 0.0, -0.0}, true},
      {RegressionTreeKind::Oblivious, {0.0, -0.0, 0.0}, false},
      {RegressionTreeKind::Oblivious, {-0.0, 0.0, -0.0}, true},
  };
  for (const Case& c : cases) {
    // All targets compare equal, since -0.0 == 0.0, so no split has a gain and the tree remains
    // one leaf despite the allowed depth of 3. That leaf's value is then the median of all three
    // rows.
    const FixtureTable table({numeric({0, 1, 2})}, c.targets);
    const auto tree = grow(table, c.kind, Criterion::Median, options_with(3));
    const double value =
        c.kind == RegressionTreeKind::Oblivious
            ? oblivious(tree).leaf_values.at(0)
            : std::get<RegressionNode::Leaf>(standard(tree).nodes.at(standard(tree).root)).value;
    EXPECT_EQ(std::signbit(value), c.negative) << "kind " << static_cast<int>(c.kind) << " first " << c.targets[0];
  }
}

// Regression knows only the mean and median losses. Passing a classification criterion has to
// throw and not return a number that a caller could mistake for a loss.
TEST(RegressionLoss, OtherCriterionIsAnInternalError) {
  const std::vector<double> targets = {1.0};
  const std::vector<std::size_t> rows = {0};
  EXPECT_THROW(regressor::regression_loss(rows, targets, Criterion::Gini), gravelwick_data::InternalError);
}

// The ranked slice gives the same median as sorting, and its order-statistics
// splits give the same losses as recomputing each side from scratch.
TEST(RegressionLoss, RankedSplitsMatchDirectLosses) {
  // The generator has a fixed seed, so a failing trial fails again on the next run.
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> value(-5.0, 5.0);
  std::uniform_int_distribution<int> bin(0, 5);
  for (int trial = 0; trial < 30; ++trial) {
    // Sizes run 1, 4, 7 and so on up to 88. The first trial covers a node of one row, which has no
    // possible split.
    const std::size_t n = 1 + static_cast<std::size_t>(trial) * 3;
    std::vector<double> targets(2 * n);
    // Every third trial rounds its targets to whole numbers between -5 and 5, which forces many
    // ties; the others are practically free of them. Ranks and order statistics must cope with
    // both.
    for (double& t : targets) t = trial % 3 == 0 ? std::round(value(gen)) : value(gen);
    // The subset takes the odd row numbers in descending order: with n = 4 the rows are 7, 5, 3,
    // 1. Code that mixed up a row's number with its position in the node would read the wrong
    // target.
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < 2 * n; i += 2) rows.push_back(2 * n - 1 - i);  // a shuffled subset
    // Bins are aligned with positions in `rows`, not with row numbers: `bins[i]` belongs to row
    // `rows[i]`. The left and right lists below rely on the same pairing.
    std::vector<std::uint16_t> bins(rows.size());
    for (auto& b : bins) b = static_cast<std::uint16_t>(bin(gen));

    // Order matters here: the ranks are assigned from the node's rows first, then the column
    // scratch is prepared from those ranks and the column's bins, and only then can thresholds be
    // evaluated.
    regressor::MedianNodeRanks ranks;
    ranks.assign(rows, targets);
    EXPECT_EQ(ranks.median(), regressor::median(rows, targets));
    EXPECT_EQ(ranks.loss(), regressor::regression_loss(rows, targets, Criterion::Median));

    regressor::MedianColumnScratch scratch;
    scratch.prepare(ranks, bins);
    // The distinct bins are copied into their own vector, so the list passed to `evaluate` doesn't
    // depend on the scratch's storage.
    const std::vector<std::uint16_t> thresholds(scratch.distinct().begin(), scratch.distinct().end());
    std::size_t checked = 0;
    for (const auto& r : scratch.evaluate(thresholds, 1)) {
      std::vector<std::size_t> left, right;
      for (std::size_t i = 0; i < rows.size(); ++i) (bins[i] <= r.threshold ? left : right).push_back(rows[i]);
      // Exact equality holds the incremental losses to the same rounding as a direct computation
      // over the side's rows. A tolerance here would hide differences that could later flip a tie
      // between two splits.
      EXPECT_EQ(r.left_loss, regressor::regression_loss(left, targets, Criterion::Median));
      EXPECT_EQ(r.right_loss, regressor::regression_loss(right, targets, Criterion::Median));
      ++checked;
    }
    // The highest distinct bin sends every row left and yields no result, so there is one result
    // fewer than there are distinct bins. Counting them also catches an evaluation that returns
    // nothing, for which the loop above would pass without checking anything.
    EXPECT_EQ(checked, thresholds.empty() ? 0 : thresholds.size() - 1);
  }
}

// ---------------------------------------------------------------------------
// Split scoring

// Targets 1 and 1 in bin 0, 5 in bin 1, 5 in bin 2.
FixtureTable small_fixture() { return FixtureTable({numeric({0, 0, 1, 2})}, {1.0, 1.0, 5.0, 5.0}); }

// The overall mean and median are both 3. The squared loss is 4 * 4 = 16 and the absolute loss 4 *
// 2 = 8, and threshold 0 removes all of it by separating {1, 1} from {5, 5}.
TEST(RegressionScoring, MeanAndMedianCartChooseTheFirstBinOfTheSmallFixture) {
  const FixtureTable table = small_fixture();
  struct Case {
    Criterion criterion;
    double gain;
  };
  for (const Case c : {Case{Criterion::Mean, 16.0}, Case{Criterion::Median, 8.0}}) {
    const DecisionTreeRegressor tree = grow(table, RegressionTreeKind::Cart, c.criterion, options_with(1));
    const auto& root = root_split(tree);
    EXPECT_EQ(root.feature, 0u);
    EXPECT_EQ(root.threshold_bin, 0);
    EXPECT_EQ(root.gain, c.gain);
    EXPECT_EQ(root.impurity, c.gain);  // both children are pure
    EXPECT_EQ(root.sample_count, 4u);
    // Variance is the mean squared difference from the mean, 16 / 4 = 4, under both criteria. Only
    // the impurity and the gain change with the criterion.
    EXPECT_EQ(root.variance, 4.0);
  }
}

TEST(RegressionScoring, MeanCartGainsPerThreshold) {
  // The small fixture's histogram: threshold 0 gains 16, threshold 1 gains 16/3.
  std::vector<RegressionBin> bins(4);
  // A bin holds the sum, the sum of squares and the count of its targets, so two rows of target 1
  // give {2, 2, 2}. Bin 3 keeps a count of 0 and must not be offered as a threshold.
  bins[0] = {2.0, 2.0, 2};
  bins[1] = {5.0, 25.0, 1};
  bins[2] = {5.0, 25.0, 1};
  // The arguments after the histogram are the column index, the node's row count and the minimum
  // leaf size. The column index is only passed through to the result: 3 comes back as the feature,
  // beside gain 16 and threshold bin 0.
  EXPECT_EQ(regressor::score_mean_cart(bins, 3, 4, 1), (SplitChoice{3, 16.0, 0}));
  // With min_samples_leaf 2 only bin 1 leaves two rows on each side
  // ({1, 5} | {5, 1}); its gain is 0 and it is still the column's choice.
  bins[0] = {1.0, 1.0, 1};
  bins[3] = {1.0, 1.0, 1};
  // The targets are now 1, 5, 5, 1 with loss 52 - 144/4 = 16, and each half {1, 5} or {5, 1} has
  // loss 8, so the gain is exactly 0. The scorer still reports it; refusing a split without a
  // positive gain is left to the growth step.
  EXPECT_EQ(regressor::score_mean_cart(bins, 0, 4, 2), (SplitChoice{0, 0.0, 1}));
}

TEST(RegressionScoring, EqualGainsMeanKeepsLowerBinMedianTakesHigher) {
  // Thresholds 0 and 1 split {0 | 5, 10} and {0, 5 | 10}: equal gains under both criteria.
  const FixtureTable table({numeric({0, 1, 2})}, {0.0, 5.0, 10.0});
  // The mean loss of {0, 5, 10} is 50, and either threshold leaves a pair five apart with loss
  // 12.5, so both gain 37.5. The first threshold is kept.
  const auto mean = grow(table, RegressionTreeKind::Cart, Criterion::Mean, options_with(1));
  EXPECT_EQ(root_split(mean).threshold_bin, 0);
  EXPECT_EQ(root_split(mean).gain, 37.5);
  // The median loss is 10 and the remaining pair costs 2.5 + 2.5 = 5, so both thresholds gain 5,
  // and here the later one replaces the earlier. This difference between the criteria is visible
  // in grown trees, so a scan can't change its tie rule without changing models.
  const auto med = grow(table, RegressionTreeKind::Cart, Criterion::Median, options_with(1));
  EXPECT_EQ(root_split(med).threshold_bin, 1);
  EXPECT_EQ(root_split(med).gain, 5.0);
}

// In each case every threshold leaves a side that is empty or smaller than the minimum, so the
// column offers nothing and the root must stay a leaf. Randomized trees are included because their
// drawn threshold has to pass the same limits.
TEST(RegressionScoring, ColumnsWithoutAValidSplitYieldNone) {
  struct Case {
    const char* name;
    FixtureTable table;
    std::size_t min_leaf;
  };
  const std::vector<Case> cases = {
      {"one shared bin", FixtureTable({numeric({3, 3, 3, 3})}, {1, 2, 3, 4}), 1},
      {"boolean column with one false row, min leaf 2", FixtureTable({boolean({0, 1, 1, 1})}, {1, 2, 3, 4}), 2},
      {"boolean column all true", FixtureTable({boolean({1, 1, 1})}, {1, 2, 3}), 1},
  };
  for (const Case& c : cases) {
    for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
      for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized}) {
        const auto tree = grow(c.table, kind, criterion, options_with(3, 2, c.min_leaf));
        EXPECT_EQ(standard(tree).nodes.size(), 1u) << c.name;
      }
    }
  }
}

// False is bin 0 and true is bin 1, so threshold 0 sends the false rows left. They hold 1 and 3,
// the true rows 7 and 9, and for a pair the mean equals the median: 2 and 8 under either
// criterion.
TEST(RegressionScoring, BooleanColumnSplitsFalseLeft) {
  const FixtureTable table({boolean({1, 0, 1, 0})}, {7.0, 1.0, 9.0, 3.0});
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    const auto tree = grow(table, RegressionTreeKind::Cart, criterion, options_with(1));
    const auto& s = standard(tree);
    const auto& root = root_split(tree);
    EXPECT_EQ(root.threshold_bin, 0);
    EXPECT_EQ(std::get<RegressionNode::Leaf>(s.nodes[root.left]).value, 2.0);
    EXPECT_EQ(std::get<RegressionNode::Leaf>(s.nodes[root.right]).value, 8.0);
  }
}

TEST(RegressionScoring, DerivedHistogramIgnoresResidueBinsWhenListingObservedBins) {
  // Parent bin 1 summed in one order, the child's same rows in another: the
  // sibling's bin 1 keeps count 0 and a non-zero residue in its sum.
  std::vector<RegressionBin> parent(3), child(3);
  parent[0] = {4.0, 16.0, 1};
  // The same three numbers are grouped differently here and in the child, and floating-point
  // addition isn't associative. The two sums differ in the last bit, so their difference is tiny
  // but not zero.
  parent[1] = {(0.1 + 0.2) + 0.3, 0.14, 3};
  parent[2] = {8.0, 64.0, 1};
  child[1] = {0.1 + (0.2 + 0.3), 0.14, 3};
  // The subtraction works in place: afterwards `parent` holds the sibling's histogram and the
  // parent's own is gone. The caller must be finished with the parent's values by then.
  regressor::subtract_regression_histograms(parent, child);
  EXPECT_EQ(parent[1].count, 0u);
  EXPECT_NE(parent[1].sum, 0.0);
  // Only bins 0 and 2 are observed: the one threshold is bin 0.
  const auto choice = regressor::score_mean_cart(parent, 0, 2, 1);
  ASSERT_TRUE(choice.has_value());
  // The count decides whether a bin is observed, never the sum. Taking the residue for data would
  // add bin 1 as a second threshold that separates the same two rows as bin 0.
  EXPECT_EQ(choice->threshold_bin, 0);
}

TEST(RegressionScoring, RandomizedDrawDependsOnRowsAndTheirOrder) {
  // One column with bins 0..7; the draw picks a bin from the column index and
  // the node's rows. The highest bin leaves no right rows: no split.
  std::vector<RegressionBin> bins(8);
  // Bin b holds a single row with target b, so every bin is observed and a position among the
  // observed bins is the same number as the bin itself. The comparison with the drawn index below
  // relies on that.
  for (std::size_t b = 0; b < 8; ++b) bins[b] = {static_cast<double>(b), static_cast<double>(b * b), 1};
  std::vector<std::size_t> rows = all_rows(8);
  std::size_t splits = 0;
  std::size_t nones = 0;
  for (std::size_t rotation = 0; rotation < 8; ++rotation) {
    // The test repeats the seed derivation from the column index, a fixed constant and the row
    // list, then makes the draw itself. It can then predict the scorer's choice without
    // hard-coding values from the generator.
    const std::uint64_t seed = gravelwick_core::tree::randomized_threshold_seed(
        2, gravelwick_core::tree::kRegressorThresholdSeed, rows);
    const std::size_t index = gravelwick_core::tree::draw_randomized_index(seed, 8);
    const auto choice = regressor::score_mean_randomized(bins, 2, 8, 1, seed);
    // Index 7 would put all eight rows on the left, so the scorer must return nothing. It doesn't
    // draw again, which would alter the distribution of thresholds and the match with the
    // reference.
    if (index == 7) {
      EXPECT_FALSE(choice.has_value());
      ++nones;
    } else {
      ASSERT_TRUE(choice.has_value());
      EXPECT_EQ(choice->threshold_bin, index);
      ++splits;
    }
    // Rotating by one keeps the set of rows and changes only their order, so each round passes a
    // different list to the seed while the histogram stays the same.
    std::rotate(rows.begin(), rows.begin() + 1, rows.end());
  }
  // Without this check the loop would also pass if every draw hit the highest bin and no split was
  // ever compared.
  EXPECT_GT(splits, 0u);
}

// ---------------------------------------------------------------------------
// Standard growth

TEST(RegressionTree, TargetErrors) {
  const FixtureTable empty({numeric({})}, {});
  try {
    grow(empty, RegressionTreeKind::Cart, Criterion::Mean, options_with(3));
    // `FAIL` returns from the test, so a training run that doesn't throw can't slip through as a
    // pass.
    FAIL() << "expected TargetError";
  } catch (const TargetError& e) {
    EXPECT_EQ(e.kind(), TargetError::Kind::Empty);
    EXPECT_STREQ(e.what(), "Cannot train on an empty target vector.");
  }
  const double inf = std::numeric_limits<double>::infinity();
  // Rows 1 and 3 are both bad. The error must name the first one in row order, so the message
  // doesn't depend on how the check is carried out.
  const FixtureTable bad({numeric({0, 1, 2, 3})}, {1.0, inf, 2.0, std::nan("")});
  // Standard and oblivious growth are both tried because the target check has to come before
  // either of them starts.
  for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Oblivious}) {
    try {
      grow(bad, kind, Criterion::Median, options_with(3));
      FAIL() << "expected TargetError";
    } catch (const TargetError& e) {
      EXPECT_EQ(e.kind(), TargetError::Kind::NonFinite);
      EXPECT_EQ(e.row(), 1u);
      EXPECT_STREQ(e.what(), "Regression targets must be finite values. Found inf at row 1.");
    }
  }
}

TEST(RegressionTree, StopRules) {
  const FixtureTable constant({numeric({0, 1, 2, 3})}, {2.0, 2.0, 2.0, 2.0});
  const auto pure = grow(constant, RegressionTreeKind::Cart, Criterion::Mean, options_with(5));
  ASSERT_EQ(standard(pure).nodes.size(), 1u);
  EXPECT_EQ(standard(pure).root, 0u);
  // A leaf lists its value, row count and variance. Equal targets stop growth at once, although
  // the column has four bins and depth 5 is allowed.
  EXPECT_EQ(std::get<RegressionNode::Leaf>(standard(pure).nodes[0]), (RegressionNode::Leaf{2.0, 4, 0.0}));

  const FixtureTable table({numeric({0, 1, 2, 3})}, {1.0, 2.0, 3.0, 10.0});
  // The root holds four rows and a split needs five, so it stays a leaf even though its targets
  // differ.
  const auto too_few = grow(table, RegressionTreeKind::Cart, Criterion::Mean, options_with(5, 5));
  EXPECT_EQ(standard(too_few).nodes.size(), 1u);

  const auto depth_one = grow(table, RegressionTreeKind::Cart, Criterion::Mean, options_with(1));
  const auto& s = standard(depth_one);
  // One split gives three nodes, with the left child stored first, then the right child, then the
  // root at index 2.
  ASSERT_EQ(s.nodes.size(), 3u);
  EXPECT_EQ(s.root, 2u);
  EXPECT_EQ(root_split(depth_one).left, 0u);
  EXPECT_EQ(root_split(depth_one).right, 1u);
  EXPECT_TRUE(std::holds_alternative<RegressionNode::Leaf>(s.nodes[0]));
  EXPECT_TRUE(std::holds_alternative<RegressionNode::Leaf>(s.nodes[1]));

  // Deep enough: every leaf is pure or a single row; nodes are in post-order.
  const auto deep = grow(table, RegressionTreeKind::Cart, Criterion::Mean, options_with(10, 2));
  const auto& d = standard(deep);
  // The root comes last and both children of a split have lower indices than the split. A pass
  // over the list from front to back therefore meets children before their parents, and the
  // exporter tests rely on the same layout.
  EXPECT_EQ(d.root, d.nodes.size() - 1);
  for (std::size_t i = 0; i < d.nodes.size(); ++i) {
    if (const auto* split = std::get_if<RegressionNode::Binary>(&d.nodes[i])) {
      EXPECT_LT(split->left, i);
      EXPECT_LT(split->right, i);
    }
  }
  // The four targets are distinct and lie in distinct bins, so growth ends with one row per leaf
  // and each prediction returns that row's target exactly.
  for (std::size_t row = 0; row < 4; ++row) EXPECT_EQ(deep.predict_row(table, row), table.target_value(row));
}

TEST(RegressionTree, CanaryWinningANodeMakesItALeaf) {
  // The real column's best split gains 25; the canary's gains 48.
  const FixtureTable table({numeric({0, 0, 1, 1}), canary_of(0, {0, 0, 0, 1})}, {1.0, 2.0, 3.0, 10.0});
  // The medians lead to the same order: the loss is 10, the real column leaves 1 + 7 and gains 2,
  // and the canary leaves 2 + 0 and gains 8. Growth must stop at that point and not fall back to
  // the real column.
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    const auto tree = grow(table, RegressionTreeKind::Cart, criterion, options_with(4));
    EXPECT_EQ(standard(tree).nodes.size(), 1u);
    const auto obl = grow(table, RegressionTreeKind::Oblivious, criterion, options_with(4));
    // An oblivious tree has no single node to turn into a leaf. A winning canary ends the growth
    // of levels, which at the root means no levels at all.
    EXPECT_TRUE(oblivious(obl).levels.empty());
  }
}

TEST(RegressionTree, EqualGainsGoToTheLaterColumnForAnyThreadCount) {
  // The three columns are identical, so their best gains are equal bit for bit and only the tie
  // rule can separate them. The highest index, 2, must win whichever worker finishes its column
  // first.
  const FixtureTable table({numeric({0, 0, 1, 1}), numeric({0, 0, 1, 1}), numeric({0, 0, 1, 1})},
                           {1.0, 2.0, 6.0, 7.0});
  for (const std::size_t threads : {1u, 4u}) {
    for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
      const auto tree = grow(table, RegressionTreeKind::Cart, criterion, options_with(1), threads);
      EXPECT_EQ(root_split(tree).feature, 2u);
      const auto obl = grow(table, RegressionTreeKind::Oblivious, criterion, options_with(1), threads);
      EXPECT_EQ(oblivious(obl).levels.at(0).feature, 2u);
    }
  }
}

// Builds a reproducible table of at least two columns, since the target formula reads columns 0
// and 1. The draws come from one generator in a fixed row by column order, so moving a draw
// changes all the values after it.
gravelwick_data::Table random_table(std::size_t n_rows, std::size_t n_features, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(n_features));
  std::vector<double> targets(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < n_features; ++f) {
      // Column 1 is 0 or 1 and so becomes boolean. The others are rounded to quarters, which makes
      // repeated values common and gives the binning real ties to handle.
      rows[r][f] = f == 1 ? static_cast<double>(gen() % 2) : std::round(normal(gen) * 20.0) / 4.0;
    }
    // The target follows column 0 most strongly, with a weaker effect of column 1, a bounded sine
    // of column 2 when it exists, and small noise that keeps nodes from becoming pure early.
    targets[r] = rows[r][0] * 2.0 + rows[r][1] + (n_features > 2 ? std::sin(rows[r][2]) : 0.0) + normal(gen) * 0.1;
  }
  return gravelwick_data::Table::with_options(std::move(rows), std::move(targets), 2, std::nullopt);
}

TEST(RegressionTree, SameTreeForOneAndManyThreads) {
  const gravelwick_data::Table table = random_table(700, 5, 11);
  for (const RegressionTreeKind kind :
       {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
    for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
      // With a limit of 4 the candidate columns come from a seed built from the node's rows, so
      // this setting also checks that parallel partitioning keeps the rows in the same order.
      // Without a limit that dependence would stay hidden for the cart trees.
      for (const std::optional<std::size_t> max_features : {std::optional<std::size_t>{}, std::optional<std::size_t>{4}}) {
        const TreeTrainingOptions options = options_with(6, 2, 3, max_features, 99);
        const auto one = grow(table, kind, criterion, options, 1);
        const auto many = grow(table, kind, criterion, options, 8);
        EXPECT_EQ(one, many) << static_cast<int>(kind) << " " << static_cast<int>(criterion);
        // Every 37th row is enough here, since the trees were already compared as a whole; this
        // only confirms that both predict alike.
        for (std::size_t row = 0; row < table.n_rows(); row += 37) {
          EXPECT_EQ(one.predict_row(table, row), many.predict_row(table, row));
        }
      }
    }
  }
}

// Nodes of tens of thousands of rows take the workers' paths (partitions
// over row blocks, values gathered into a second buffer, nodes below reading
// either buffer); the trees stay those of one worker: the mean criterion
// through its row-major bins, the median criterion through its column views.
TEST(RegressionTree, SameTreeForOneAndManyThreadsOnLargeNodes) {
  const gravelwick_data::Table table = random_table(80000, 3, 29);
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    const TreeTrainingOptions options = options_with(6, 2, 1, std::nullopt, 7);
    const auto one = grow(table, RegressionTreeKind::Cart, criterion, options, 1);
    // Makes sure the comparison covers a tree of some size; two single leaves would also be equal.
    EXPECT_GT(standard(one).nodes.size(), 32u);
    // The counts include 3, which doesn't divide 80000 evenly, so row blocks of unequal size are
    // covered too.
    for (const std::size_t workers : {2, 3, 8}) {
      EXPECT_EQ(one, grow(table, RegressionTreeKind::Cart, criterion, options, workers))
          << static_cast<int>(criterion) << ", " << workers << " workers";
    }
  }
}

// On several workers the nodes below the cut-off grow as whole subtrees, one
// worker each, side by side, spliced into the node list afterwards, and the
// larger nodes grow side by side on all workers: with the cut-offs lowered,
// many subtrees at several depths, and the nodes stay those of one worker.
// (The median criterion keeps every node on all workers.)
TEST(RegressionTree, SubtreesGrownOnSingleWorkersKeepTheSequentialTree) {
  const gravelwick_data::Table table = random_table(30000, 5, 53);
  struct Case {
    const char* name;
    RegressionTreeKind kind;
    Criterion criterion;
    std::size_t max_depth;
    // Nodes below this many rows are meant to grow as single-worker subtrees. Lower values here
    // make the handover happen at more places in a table of 30000 rows.
    std::size_t subtree_rows;
    std::size_t min_samples_leaf;
    // The case that sets 1000 asks for more workers than any run provides, which keeps the large
    // nodes growing one at a time. Cases that leave the field out use 4.
    std::size_t side_by_side_workers = 4;
  };
  const std::vector<Case> cases = {
      {"mean cart, subtrees from depth 3", RegressionTreeKind::Cart, Criterion::Mean, 8, 4000, 1},
      {"mean cart, small subtrees", RegressionTreeKind::Cart, Criterion::Mean, 8, 300, 5},
      {"mean cart, large nodes side by side from 2 workers", RegressionTreeKind::Cart, Criterion::Mean, 8, 4000, 1, 2},
      {"mean cart, large nodes one at a time", RegressionTreeKind::Cart, Criterion::Mean, 8, 4000, 1, 1000},
      {"mean randomized", RegressionTreeKind::Randomized, Criterion::Mean, 7, 2500, 1},
      {"median cart", RegressionTreeKind::Cart, Criterion::Median, 6, 2500, 1},
  };
  for (const Case& c : cases) {
    const TreeTrainingOptions options = options_with(c.max_depth, 2, c.min_samples_leaf, std::nullopt, 5);
    const auto one = grow(table, c.kind, c.criterion, options, 1);
    // A small tree would hand over few or no subtrees, so the case stops here if the setup no
    // longer gives enough nodes.
    ASSERT_GT(standard(one).nodes.size(), 60u) << c.name;
    for (const std::size_t workers : {std::size_t{2}, std::size_t{3}, std::size_t{8}}) {
      tbb::task_arena arena(static_cast<int>(workers));
      // Large nodes are partitioned over row blocks on every processor.
      const gravelwick_core::tree::GrowthTuning tuning{c.subtree_rows, 1.5, c.side_by_side_workers, 0};
      // Calls the trainer directly because `grow` has no parameter for the tuning. The arena again
      // has the same number of slots as the worker count passed in.
      const auto many = arena.execute([&] {
        return regressor::train_regressor(table, c.kind, c.criterion, workers, options, nullptr, tuning);
      });
      // Root, size and single nodes are compared before the whole trees, so a failure names the
      // first node that differs. The size check is an assertion because the loop indexes both
      // lists and would run past the shorter one.
      EXPECT_EQ(standard(many).root, standard(one).root) << c.name << ", " << workers << " workers";
      ASSERT_EQ(standard(many).nodes.size(), standard(one).nodes.size()) << c.name << ", " << workers << " workers";
      for (std::size_t i = 0; i < standard(one).nodes.size(); ++i) {
        EXPECT_EQ(standard(many).nodes[i], standard(one).nodes[i]) << c.name << ", " << workers << " workers, node " << i;
      }
      EXPECT_EQ(many, one) << c.name << ", " << workers << " workers";
    }
  }
}

// Rows of `table` that reach each node of a standard tree.
std::vector<std::vector<std::size_t>> rows_per_node(const DecisionTreeRegressor& tree,
                                                    const gravelwick_data::TableAccess& table) {
  // Each row walks from the root to its leaf and is recorded at every node on the way, so a
  // split's list is the union of its children's lists. Rows enter in ascending order, which may
  // differ from the learner's own order; sums over these lists need a tolerance.
  const auto& s = standard(tree);
  std::vector<std::vector<std::size_t>> out(s.nodes.size());
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    std::size_t index = s.root;
    while (true) {
      out[index].push_back(row);
      const auto* split = std::get_if<RegressionNode::Binary>(&s.nodes[index]);
      if (split == nullptr) break;
      // A bin equal to the threshold goes left, the same rule that the partitioning and the
      // scorers use.
      index = table.binned_value(split->feature, row) <= split->threshold_bin ? split->left : split->right;
    }
  }
  return out;
}

// Four rows 1, 2, 3, 4 and four rows offset + 1 .. offset + 4, told apart by a
// boolean column. The tree's first centre sits with neither group (or far
// from both): each child takes a centre of its own, so its variance is that
// of 1, 2, 3, 4 exactly, where sums of squares about a far centre would round
// away most of it.
struct FarGroupCase {
  double offset;
  RegressionTreeKind kind;
  Criterion criterion;
};

TEST(RegressionTree, GroupsFarFromTheFirstCentreGetTheirOwnVariance) {
  std::vector<FarGroupCase> cases;
  // With offset 1e12 a squared difference is about 1e24, where neighbouring doubles lie more than
  // 1e8 apart, while the group's own squares sum to only 5. At -3e15 the spacing of doubles is one
  // half, so values such as o + 2.5 are still exact.
  for (const double offset : {1e9, 1e12, -3e15}) {
    for (const RegressionTreeKind kind :
         {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
      for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) cases.push_back({offset, kind, criterion});
    }
  }
  for (const FarGroupCase& c : cases) {
    const double o = c.offset;
    const FixtureTable table({boolean({0, 1, 0, 1, 0, 1, 0, 1})}, {1.0, o + 1.0, 2.0, o + 2.0, 3.0, o + 3.0, 4.0, o + 4.0});
    const auto tree = grow(table, c.kind, c.criterion, options_with(3));
    // Both layouts are reduced to value, count and variance per leaf, in storage order. The false
    // group goes left and so comes first in either layout, even when the offset is negative.
    std::vector<std::tuple<double, std::size_t, std::optional<double>>> leaves;
    if (c.kind == RegressionTreeKind::Oblivious) {
      const auto& ob = oblivious(tree);
      for (std::size_t i = 0; i < ob.leaf_values.size(); ++i) {
        leaves.emplace_back(ob.leaf_values[i], ob.leaf_sample_counts[i], ob.leaf_variances[i]);
      }
    } else {
      for (const RegressionNode& node : standard(tree).nodes) {
        if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&node)) {
          leaves.emplace_back(leaf->value, leaf->sample_count, leaf->variance);
        }
      }
    }
    // The differences from 2.5 are 1.5, 0.5, 0.5 and 1.5, whose squares average 1.25. Depth 3 is
    // allowed, but the only column is boolean and used up after one split, so exactly two leaves
    // remain.
    const std::vector<std::tuple<double, std::size_t, std::optional<double>>> expected = {
        {2.5, 4, 1.25}, {o + 2.5, 4, 1.25}};
    EXPECT_EQ(leaves, expected) << "offset " << o << " kind " << static_cast<int>(c.kind) << " criterion "
                                << static_cast<int>(c.criterion);
  }
}

// Histograms handed down and derived by subtraction must score the same splits
// as losses recomputed from each node's rows.
TEST(RegressionTree, NodeStatisticsMatchTheRowsThatReachEachNode) {
  // Checks the statistics stored in a grown tree against values recomputed from the rows that
  // reach each node. This catches errors that build up down the tree, which two learner runs
  // compared with each other would share.
  const gravelwick_data::Table table = random_table(400, 4, 5);
  std::vector<double> targets(table.n_rows());
  for (std::size_t r = 0; r < targets.size(); ++r) targets[r] = table.target_value(r);
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    const auto tree = grow(table, RegressionTreeKind::Cart, criterion, options_with(12, 2, 1));
    const auto& s = standard(tree);
    const auto node_rows = rows_per_node(tree, table);
    std::size_t splits = 0;
    for (std::size_t i = 0; i < s.nodes.size(); ++i) {
      const std::vector<std::size_t>& rows = node_rows[i];
      if (const auto* split = std::get_if<RegressionNode::Binary>(&s.nodes[i])) {
        ++splits;
        EXPECT_LT(split->feature, table.n_features());  // never a canary
        EXPECT_EQ(split->sample_count, rows.size());
        const double parent = regressor::regression_loss(rows, targets, criterion);
        // The tolerance grows with the size of the loss and has a floor of 1e-9 for losses near
        // zero. The recomputation adds the same numbers in another order, so the last bits may
        // differ.
        EXPECT_NEAR(split->impurity, parent, 1e-9 * (1.0 + parent));
        const double children = regressor::regression_loss(node_rows[split->left], targets, criterion) +
                                regressor::regression_loss(node_rows[split->right], targets, criterion);
        EXPECT_NEAR(split->gain, parent - children, 1e-9 * (1.0 + parent));
        EXPECT_GT(split->gain, 0.0);
        // Brute force over every column and threshold: the split is the best
        // one of the real columns, and no canary column beats it.
        double best_real = -1e300;
        // Starts far below any possible gain, so if no canary column has a usable threshold the
        // later comparison holds by itself.
        double best_canary = -1e300;
        // This count includes the canary columns, while `n_features` counts just the real ones, so
        // canaries are scored here and sorted into their own maximum.
        for (std::size_t c = 0; c < table.binned_feature_count(); ++c) {
          std::vector<std::uint16_t> thresholds;
          for (const std::size_t r : rows) thresholds.push_back(table.binned_value(c, r));
          std::sort(thresholds.begin(), thresholds.end());
          thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
          for (const std::uint16_t t : thresholds) {
            std::vector<std::size_t> left, right;
            for (const std::size_t r : rows) (table.binned_value(c, r) <= t ? left : right).push_back(r);
            // The highest observed bin leaves nothing on the right and is no split. Without this
            // line its gain of 0 would be counted as a candidate.
            if (left.empty() || right.empty()) continue;
            const double gain = parent - (regressor::regression_loss(left, targets, criterion) +
                                          regressor::regression_loss(right, targets, criterion));
            (table.is_canary_binned_feature(c) ? best_canary : best_real) =
                std::max(table.is_canary_binned_feature(c) ? best_canary : best_real, gain);
          }
        }
        EXPECT_NEAR(split->gain, best_real, 1e-9 * (1.0 + parent));
        EXPECT_LE(best_canary, split->gain + 1e-9 * (1.0 + parent));
      } else {
        const auto& leaf = std::get<RegressionNode::Leaf>(s.nodes[i]);
        EXPECT_EQ(leaf.sample_count, rows.size());
        double mean = 0.0;
        for (const std::size_t r : rows) mean += targets[r];
        mean /= static_cast<double>(rows.size());
        const double expected = criterion == Criterion::Mean ? mean : regressor::median(rows, targets);
        EXPECT_NEAR(leaf.value, expected, 1e-9 * (1.0 + std::fabs(expected)));
      }
    }
    // Shows that the checks for splits were actually reached several times under each criterion.
    EXPECT_GT(splits, 10u);
  }
}

TEST(RegressionTree, SparseBinaryTableGrowsTheSameTreeForAnyThreadCount) {
  // Every value 0 or 1: the table is sparse and every column is boolean.
  std::mt19937_64 gen(21);
  std::vector<std::vector<double>> rows(300, std::vector<double>(4));
  std::vector<double> targets(300);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (double& v : rows[r]) v = static_cast<double>(gen() % 2);
    // Feature 0 adds 3, features 1 and 2 together take away 2 only when both are set, and the
    // noise is at most 0.2. The direction of feature 0's effect is therefore clear in the
    // predictions.
    targets[r] = 3.0 * rows[r][0] - 2.0 * rows[r][1] * rows[r][2] + static_cast<double>(gen() % 3) * 0.1;
  }
  const gravelwick_data::Table table = gravelwick_data::Table::with_options(rows, targets, 1, std::nullopt);
  // Stops the test if the table is stored densely, since the runs below would then no longer cover
  // the sparse columns.
  ASSERT_TRUE(table.is_sparse());
  for (const RegressionTreeKind kind :
       {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
    // Boolean columns have a single threshold, so the three kinds differ here mainly in how they
    // build the tree. Each must give the same result on one and on eight workers.
    for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
      const auto one = grow(table, kind, criterion, options_with(4), 1);
      const auto many = grow(table, kind, criterion, options_with(4), 8);
      EXPECT_EQ(one, many);
      // Feature 0 carries the strongest signal: rows with it set predict more.
      double with = 0.0, without = 0.0;
      std::size_t n_with = 0;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const double p = one.predict_row(table, r);
        if (rows[r][0] == 1.0) {
          with += p;
          ++n_with;
        } else {
          without += p;
        }
      }
      // Compares average predictions and not single rows, because the interaction of features 1
      // and 2 can pull down an individual row that has feature 0 set.
      EXPECT_GT(with / static_cast<double>(n_with), without / static_cast<double>(rows.size() - n_with));
    }
  }
}

// The rule of a node's own centre: every target of its rows, ranked by the
// total order.
double own_centre(std::span<const std::size_t> rows, const std::vector<double>& y) {
  std::vector<double> v;
  for (const std::size_t r : rows) v.push_back(y[r]);
  // The total order gives one definite sequence even with mixed zeros, so the centre doesn't
  // depend on the order in which the rows arrive.
  std::sort(v.begin(), v.end(), gravelwick_core::tree::total_less);
  return regressor::centre_of_sorted(v);
}

// Adds up the differences of the rows' targets from `centre`. The first difference, or 0 for no
// rows, is handed over at the start as the reference for whether all differences are equal.
regressor::CentredSums sums_about(std::span<const std::size_t> rows, const std::vector<double>& y, double centre) {
  regressor::CentredSums sums(rows.empty() ? 0.0 : y[rows[0]] - centre);
  for (const std::size_t r : rows) sums.add(y[r] - centre);
  return sums;
}

// A node's centre and its differences' sums: about `start`, or about the
// rows' own centre when that differs and the differences from `start` are
// far, or equal while the targets are not (with `move_equal`, equal and not
// 0), or their squares overflow while those about the own centre do not.
struct Centred {
  double centre;
  regressor::CentredSums sums;
};
// Repeats the learner's decision about which centre a node uses. Both reference growers call it,
// the median one with `move_equal` off and the oblivious one with it on.
Centred centred_sums(std::span<const std::size_t> rows, const std::vector<double>& y, double start,
                     bool move_equal) {
  Centred out{start, sums_about(rows, y, start)};
  // Equality is tested on the targets as well as on the differences, because rounding can merge
  // them: 0.25 and 0.5 both lie exactly -1e17 from a centre of 1e17. Such a node looks constant
  // about that centre although it isn't.
  bool equal_targets = true;
  for (const std::size_t r : rows) equal_targets = equal_targets && y[r] == y[rows[0]];
  const regressor::CentredSums& s = out.sums;
  // With `move_equal`, targets that all equal 5 about a start of 3 have equal differences of 2,
  // and moving to their own centre makes those differences exactly 0. Later sums over the leaf
  // then carry no rounding at all.
  const bool take = s.far(rows.size()) || (s.equal && (!equal_targets || (move_equal && s.first != 0.0)));
  if (take || !std::isfinite(s.sum_of_squares)) {
    const double own = own_centre(rows, y);
    const Centred about_own{own, sums_about(rows, y, own)};
    // The new centre is used only if it really differs. When overflow was the sole reason, it must
    // also give a finite sum of squares; otherwise the node keeps its starting centre.
    if (own != start && (take || std::isfinite(about_own.sums.sum_of_squares))) out = about_own;
  }
  return out;
}

// A direct recursive median tree: per node every candidate column's
// thresholds scored from row lists, the randomized draw made from the rows.
struct NaiveMedianTree {
  const gravelwick_data::TableAccess& table;
  std::vector<double> y;
  bool randomized;
  TreeTrainingOptions o;
  // Filled in post-order, so indices and contents can be compared directly with the learner's node
  // list.
  std::vector<RegressionNode> nodes;

  // Grows the subtree for `rows` and returns the index of its top node. The span is reordered in
  // place by each split, and that order feeds the seeds of the nodes below, so the partitioning
  // has to be the learner's own function.
  std::size_t grow(std::span<std::size_t> rows, std::size_t depth) {
    using gravelwick_core::tree::total_greater;
    const std::size_t n = rows.size();
    const double value = regressor::median(rows, y);
    // The variance is summed about the tree's first centre, or about the
    // node's own centre when the differences from the first are far.
    const regressor::CentredSums sums = centred_sums(rows, y, regressor::target_centre(y).value, false).sums;
    const std::optional<double> variance =
        n > 0 ? std::optional<double>(regressor::centred_variance(sums.sum, sums.sum_of_squares, n, sums.equal))
              : std::nullopt;
    auto leaf = [&] {
      nodes.push_back(RegressionNode::Leaf{value, n, variance});
      return nodes.size() - 1;
    };
    // Purity uses `==`, so a node holding only zeros of both signs counts as pure and becomes a
    // leaf.
    bool pure = true;
    for (const std::size_t r : rows) pure = pure && y[r] == y[rows[0]];
    if (n == 0 || depth >= o.max_depth || n < o.min_samples_split || pure) return leaf();
    const double parent = regressor::regression_loss(rows, y, Criterion::Median);
    std::vector<std::size_t> candidates;
    // The node seed combines the tree's seed, the depth and the rows in their current order. A
    // partition that kept the same rows on each side but in a different order would lead to
    // different candidates further down.
    gravelwick_core::tree::candidate_columns(
        table.binned_feature_count(), o.max_features,
        gravelwick_core::tree::node_seed(o.seed, depth, gravelwick_core::tree::kRegressorNodeSeed, rows), candidates);
    std::optional<SplitChoice> best;
    for (const std::size_t c : candidates) {
      std::vector<std::uint16_t> thresholds;
      for (const std::size_t r : rows) thresholds.push_back(table.binned_value(c, r));
      std::sort(thresholds.begin(), thresholds.end());
      thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
      // A boolean column has threshold 0 only, and a randomized tree makes no draw for it. If all
      // its rows share one value, the leaf size check below rejects the split.
      if (table.is_binary_binned_feature(c)) {
        thresholds = {0};
      } else if (randomized) {
        const std::uint64_t seed = gravelwick_core::tree::randomized_threshold_seed(
            c, gravelwick_core::tree::kRegressorThresholdSeed, rows);
        // The draw is an index into the sorted distinct bins, not a bin number: with bins 2, 5 and
        // 9 present, index 1 means threshold 5.
        thresholds = {thresholds[gravelwick_core::tree::draw_randomized_index(seed, thresholds.size())]};
      }
      std::optional<SplitChoice> column_best;
      for (const std::uint16_t t : thresholds) {
        std::vector<std::size_t> left, right;
        for (const std::size_t r : rows) (table.binned_value(c, r) <= t ? left : right).push_back(r);
        if (left.size() < o.min_samples_leaf || right.size() < o.min_samples_leaf) continue;
        const double gain = parent - (regressor::regression_loss(left, y, Criterion::Median) +
                                      regressor::regression_loss(right, y, Criterion::Median));
        // Replaces the best choice unless that one is strictly greater, so of equal gains the
        // highest bin wins. The comparison between columns below works the same way, in the order
        // of the candidates.
        if (!column_best || !total_greater(column_best->gain, gain)) column_best = SplitChoice{c, gain, t};
      }
      if (column_best && (!best || !total_greater(best->gain, column_best->gain))) best = column_best;
    }
    // A winning canary or a gain that isn't positive ends the branch. The negated comparison also
    // turns away a NaN gain.
    if (!best || table.is_canary_binned_feature(best->feature) || !(best->gain > 0.0)) return leaf();
    const std::size_t k = gravelwick_core::tree::partition_rows_by_threshold(table.binned_column_view(best->feature),
                                                                            rows, best->threshold_bin);
    // The left side is grown completely before the right one, and the split itself is added last,
    // which gives the post-order. Only indices are kept across these calls, because the node
    // vector may move its storage as it grows.
    const std::size_t left = grow(rows.subspan(0, k), depth + 1);
    const std::size_t right = grow(rows.subspan(k), depth + 1);
    nodes.push_back(RegressionNode::Binary{best->feature, best->threshold_bin, left, right, n, parent, best->gain,
                                           variance});
    return nodes.size() - 1;
  }
};

TEST(RegressionTree, MedianTreesMatchADirectRecursiveGrowth) {
  const gravelwick_data::Table table = random_table(260, 5, 17);
  std::vector<double> y(table.n_rows());
  for (std::size_t r = 0; r < y.size(); ++r) y[r] = table.target_value(r);
  std::size_t total_nodes = 0;
  for (const bool randomized : {false, true}) {
    for (const std::optional<std::size_t> max_features : {std::optional<std::size_t>{}, std::optional<std::size_t>{3}}) {
      const TreeTrainingOptions options = options_with(7, 4, 2, max_features, 5);
      NaiveMedianTree naive{table, y, randomized, options, {}};
      // The row list is rebuilt for every setting because the reference growth leaves it
      // reordered, and a different starting order would change the seeds.
      std::vector<std::size_t> rows = all_rows(table.n_rows());
      const std::size_t root = naive.grow(rows, 0);
      // Randomized trees run on four workers and cart trees on one, so the reference also confirms
      // a parallel run.
      const auto tree = grow(table, randomized ? RegressionTreeKind::Randomized : RegressionTreeKind::Cart,
                             Criterion::Median, options, randomized ? 4 : 1);
      EXPECT_EQ(standard(tree).root, root);
      EXPECT_EQ(standard(tree).nodes, naive.nodes) << "randomized " << randomized;
      total_nodes += naive.nodes.size();
    }
  }
  EXPECT_GT(total_nodes, 40u);
}

// ---------------------------------------------------------------------------
// Oblivious growth

TEST(ObliviousRegressionTree, DepthZeroIsOneLeafOfAllRows) {
  const FixtureTable table({numeric({0, 1, 2, 3})}, {1.0, 2.0, 3.0, 10.0});
  // The leaf value follows the criterion, mean 4 or median 2.5, but the variance is 12.5 for both:
  // 9 + 4 + 1 + 36 = 50 over four rows. Taken about the median it would be 14.75.
  const auto mean = grow(table, RegressionTreeKind::Oblivious, Criterion::Mean, options_with(0));
  EXPECT_EQ(oblivious(mean), (RegressionTreeStructure::Oblivious{{}, {4.0}, {4}, {12.5}}));
  const auto med = grow(table, RegressionTreeKind::Oblivious, Criterion::Median, options_with(0));
  EXPECT_EQ(oblivious(med), (RegressionTreeStructure::Oblivious{{}, {2.5}, {4}, {12.5}}));
  EXPECT_EQ(mean.predict_row(table, 3), 4.0);
}

TEST(ObliviousRegressionTree, SecondLevelOnTheSameColumnLeavesAnEmptySibling) {
  // Level 0 splits {0, 1 | 10, 10} at bin 1; level 1 at bin 0 improves only the
  // left leaf and sends all of the right leaf's rows right.
  const FixtureTable table({numeric({0, 1, 2, 3})}, {0.0, 1.0, 10.0, 10.0});
  const auto tree = grow(table, RegressionTreeKind::Oblivious, Criterion::Mean, options_with(2));
  const auto& o = oblivious(tree);
  ASSERT_EQ(o.levels.size(), 2u);
  // A level lists its feature, row count, remaining impurity, gain and threshold bin. The total
  // loss is 201 - 441/4 = 90.75; the split leaves 0.5 for {0, 1} and 0 for {10, 10}, so the gain
  // is 90.25.
  EXPECT_EQ(o.levels[0], (ObliviousLevelSplit{0, 4, 0.5, 90.25, 1}));
  EXPECT_EQ(o.levels[1], (ObliviousLevelSplit{0, 4, 0.0, 0.5, 0}));
  // The first level's bit is the more significant one, so the right half owns leaves 2 and 3. Leaf
  // 2 receives no rows and keeps its parent's value of 10, while its variance is absent and not 0.
  EXPECT_EQ(o.leaf_values, (std::vector<double>{0.0, 1.0, 10.0, 10.0}));
  EXPECT_EQ(o.leaf_sample_counts, (std::vector<std::size_t>{1, 1, 0, 2}));
  EXPECT_EQ(o.leaf_variances, (std::vector<std::optional<double>>{0.0, 0.0, std::nullopt, 0.0}));
  // A row on the threshold bin takes bit 0.
  EXPECT_EQ(tree.predict_row(table, 1), 1.0);
  EXPECT_EQ(tree.predict_row(table, 2), 10.0);
}

// A direct, unoptimised oblivious regression growth (every column, every
// threshold, losses recomputed from row lists), for comparison with the learner.
RegressionTreeStructure::Oblivious naive_oblivious(const gravelwick_data::TableAccess& table, Criterion criterion,
                                                   const TreeTrainingOptions& o) {
  using regressor::regression_loss;
  using regressor::sse;
  const std::size_t n = table.n_rows();
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) y[r] = table.target_value(r);
  // Each leaf's squared errors and variance are summed over the differences
  // of its targets from its own centre: yc[r] is row r's difference from the
  // centre of its leaf. A leaf starts from its parent's centre (the first
  // centre for the root).
  std::vector<double> yc(n);
  std::vector<std::size_t> rows = all_rows(n);
  // A leaf is the half-open range from `start` to `end` in `rows`. The ranges stay adjacent and in
  // leaf order, so splitting a leaf only rearranges rows within its own range.
  struct Leaf {
    std::size_t start, end;
    double value, centre, sum, sq;
    bool equal;
    std::optional<double> variance;
  };
  // Creates a leaf from its range. An empty range returns at once with the parent's value and
  // centre, since there is nothing to average and a later prediction may still arrive there.
  auto make = [&](std::size_t a, std::size_t b, double parent_centre, double parent_value) {
    Leaf l{a, b, parent_value, parent_centre, 0.0, 0.0, true, std::nullopt};
    if (a == b) return l;
    const std::vector<std::size_t> lr(rows.begin() + static_cast<std::ptrdiff_t>(a),
                                      rows.begin() + static_cast<std::ptrdiff_t>(b));
    const Centred c = centred_sums(lr, y, parent_centre, true);
    l.centre = c.centre;
    l.sum = c.sums.sum;
    l.sq = c.sums.sum_of_squares;
    l.equal = c.sums.equal;
    // Has to follow the choice of centre and run for each new leaf. The next level scores columns
    // from these differences, and old ones from the parent's centre wouldn't fit the leaf's new
    // sums.
    for (const std::size_t r : lr) yc[r] = y[r] - l.centre;
    // When all differences are equal the value is the centre plus that one difference, which
    // avoids the rounding of a sum and a division. Medians are taken from the original targets and
    // need no centre.
    l.value = criterion == Criterion::Median ? regressor::median(lr, y)
              : l.equal                      ? l.centre + c.sums.first
                                             : l.centre + l.sum / static_cast<double>(b - a);
    l.variance = regressor::centred_variance(l.sum, l.sq, b - a, l.equal);
    return l;
  };
  auto leaf_rows = [&](const Leaf& l) {
    return std::vector<std::size_t>(rows.begin() + static_cast<std::ptrdiff_t>(l.start),
                                     rows.begin() + static_cast<std::ptrdiff_t>(l.end));
  };
  const std::size_t L = o.min_samples_leaf;
  // General scan over thresholds: total = (total + loss(leaf)) - (loss(left) + loss(right)).
  auto general = [&](std::size_t c, const std::vector<Leaf>& leaves,
                      const std::vector<std::uint16_t>& thresholds) -> std::optional<std::pair<double, std::uint16_t>> {
    std::optional<std::pair<double, std::uint16_t>> best;
    for (const std::uint16_t t : thresholds) {
      double total = 0.0;
      for (const Leaf& l : leaves) {
        std::vector<std::size_t> left, right;
        for (const std::size_t r : leaf_rows(l)) (table.binned_value(c, r) <= t ? left : right).push_back(r);
        // A leaf that can't be divided within the minimum size adds nothing to the score, but it
        // doesn't rule out the threshold for the other leaves. One useful leaf is enough for a
        // level.
        if (left.size() < L || right.size() < L) continue;
        const std::vector<double>& v = criterion == Criterion::Mean ? yc : y;
        // The loss is added before the children's losses are taken away, leaf by leaf. Another
        // grouping of the same terms could round differently and break a tie the other way.
        total = (total + regression_loss(leaf_rows(l), v, criterion)) -
                (regression_loss(left, v, criterion) + regression_loss(right, v, criterion));
      }
      if (!(total > 0.0)) continue;
      if (!best || !gravelwick_core::tree::total_greater(best->first, total)) best = std::make_pair(total, t);
    }
    return best;
  };
  std::vector<Leaf> leaves{make(0, n, regressor::target_centre(y).value, 0.0)};
  RegressionTreeStructure::Oblivious out;
  const std::size_t cap = table.numeric_bin_cap();
  for (std::size_t level = 0; level < o.max_depth; ++level) {
    bool any = false;
    // One leaf with enough rows keeps growth going, and the chosen split is then applied to all
    // leaves, including those below `min_samples_split`.
    for (const Leaf& l : leaves) any = any || l.end - l.start >= o.min_samples_split;
    if (!any) break;
    std::optional<std::pair<std::size_t, std::pair<double, std::uint16_t>>> best;
    for (std::size_t c = 0; c < table.binned_feature_count(); ++c) {
      std::optional<std::pair<double, std::uint16_t>> choice;
      if (table.is_binary_binned_feature(c)) {
        if (criterion == Criterion::Mean) {
          double total = 0.0;
          bool valid = false;
          for (const Leaf& l : leaves) {
            std::size_t c0 = 0;
            double a = 0.0, b = 0.0;
            for (const std::size_t r : leaf_rows(l)) {
              // Only the false rows are summed. The true side is derived as the leaf's totals
              // minus these sums, which matches a subtraction in rounding, not a fresh sum.
              if (table.binned_value(c, r) == 0) {
                ++c0;
                a += yc[r];
                b += yc[r] * yc[r];
              }
            }
            const std::size_t cnt = l.end - l.start;
            if (c0 < L || cnt - c0 < L) continue;
            total += sse(static_cast<double>(cnt), l.sum, l.sq) -
                     (sse(static_cast<double>(c0), a, b) + sse(static_cast<double>(cnt - c0), l.sum - a, l.sq - b));
            valid = true;
          }
          if (valid && total > 0.0) choice = std::make_pair(total, std::uint16_t{0});
        }
        // If the quick path found no positive score, the column is scanned again with losses
        // recomputed from its rows. For the median criterion this is the only path a boolean
        // column takes.
        if (!choice) choice = general(c, leaves, {0});
      } else {
        bool decided = false;
        if (criterion == Criterion::Mean) {
          // One score per bin, summed over the leaves, because a level applies the same threshold
          // everywhere.
          std::vector<double> scores(cap, 0.0);
          bool any_leaf = false;
          for (const Leaf& l : leaves) {
            std::vector<RegressionBin> bins(cap);
            for (const std::size_t r : leaf_rows(l)) {
              RegressionBin& h = bins[table.binned_value(c, r)];
              h.count += 1;
              h.sum += yc[r];
              h.sum_of_squares += yc[r] * yc[r];
            }
            std::size_t distinct = 0;
            for (const RegressionBin& h : bins) distinct += h.count != 0 ? 1 : 0;
            // A leaf whose rows share one bin can't be divided by this column and is left out.
            if (distinct < 2) continue;
            any_leaf = true;
            const std::size_t cnt = l.end - l.start;
            std::size_t cl = 0;
            double a = 0.0, b = 0.0;
            for (std::size_t bin = 0; bin < cap; ++bin) {
              // A leaf scores only bins it holds itself: with rows in bins 1 and 4 it adds to the
              // score of bin 1, but not to those of bins 2 and 3. At bin 4 its right side is
              // empty.
              if (bins[bin].count == 0) continue;
              cl += bins[bin].count;
              a += bins[bin].sum;
              b += bins[bin].sum_of_squares;
              // Besides enforcing the leaf size, this keeps both divisors in the next statement
              // above zero as long as the minimum is at least 1.
              if (cl < L || cnt - cl < L) continue;
              scores[bin] += sse(static_cast<double>(cnt), l.sum, l.sq) -
                             ((b - a * a / static_cast<double>(cl)) +
                              ((l.sq - b) - (l.sum - a) * (l.sum - a) / static_cast<double>(cnt - cl)));
            }
          }
          if (any_leaf) {
            for (std::size_t bin = 0; bin < cap; ++bin) {
              if (!(scores[bin] > 0.0)) continue;
              if (!choice || !gravelwick_core::tree::total_greater(choice->first, scores[bin])) {
                choice = std::make_pair(scores[bin], static_cast<std::uint16_t>(bin));
              }
            }
            decided = choice.has_value();
          }
        }
        // Reached by the median criterion, and by the mean when the histogram scores gave nothing
        // positive. The candidates are then the distinct bins over all leaves together, so a
        // threshold may lie between the bins of one particular leaf.
        if (!decided) {
          std::vector<std::uint16_t> thresholds;
          for (const Leaf& l : leaves) {
            for (const std::size_t r : leaf_rows(l)) thresholds.push_back(table.binned_value(c, r));
          }
          std::sort(thresholds.begin(), thresholds.end());
          thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
          choice = general(c, leaves, thresholds);
        }
      }
      if (choice && (!best || !gravelwick_core::tree::total_greater(best->second.first, choice->first))) {
        best = std::make_pair(c, *choice);
      }
    }
    // The checks come before anything is recorded, so a level won by a canary or without a gain
    // leaves both the level list and the leaves as they were.
    if (!best || !(best->second.first > 0.0) || table.is_canary_binned_feature(best->first)) break;
    const auto view = table.binned_column_view(best->first);
    std::vector<Leaf> next;
    for (const Leaf& l : leaves) {
      // The partition returns the number of rows that went left within the leaf's own span, so the
      // leaf's start is added to get a position in `rows`.
      const std::size_t w = l.start + gravelwick_core::tree::partition_rows_by_threshold(
                                          view, std::span<std::size_t>(rows).subspan(l.start, l.end - l.start),
                                          best->second.second);
      // Left is added before right for each leaf in turn, which doubles the list and makes a
      // leaf's index the sequence of its bits, with the first level on top: right then left is
      // index 2.
      next.push_back(make(l.start, w, l.centre, l.value));
      next.push_back(make(w, l.end, l.centre, l.value));
    }
    leaves = next;
    // Empty leaves and leaves of equal differences add nothing.
    double impurity = 0.0;
    for (const Leaf& l : leaves) {
      if (l.end == l.start || (criterion == Criterion::Mean && l.equal)) continue;
      // The squared error comes from a subtraction and may round to slightly below zero for an
      // almost constant leaf, so it is cut off at 0 before it enters the sum.
      impurity += criterion == Criterion::Mean
                      ? std::max(0.0, sse(static_cast<double>(l.end - l.start), l.sum, l.sq))
                      : regression_loss(leaf_rows(l), y, Criterion::Median);
    }
    // The count is that of the whole table, since every row passes through every level.
    out.levels.push_back(ObliviousLevelSplit{best->first, n, impurity, best->second.first, best->second.second});
  }
  for (const Leaf& l : leaves) {
    out.leaf_values.push_back(l.value);
    out.leaf_sample_counts.push_back(l.end - l.start);
    out.leaf_variances.push_back(l.variance);
  }
  return out;
}

// Covers tables of 60 to 235 rows with a growing number of bins per column, cycling the minimum
// leaf size through 1, 2 and 3 and alternating between one and four workers. Each tree must equal
// the reference exactly, statistics included.
TEST(ObliviousRegressionTree, GrowthMatchesADirectLevelScan) {
  std::mt19937_64 gen(31);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::size_t levels = 0;
  for (int trial = 0; trial < 8; ++trial) {
    const std::size_t n = 60 + 25 * static_cast<std::size_t>(trial);
    std::vector<std::vector<double>> rows(n, std::vector<double>(4));
    std::vector<double> targets(n);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t f = 0; f < 4; ++f) {
        rows[r][f] = f == 1 ? static_cast<double>(gen() % 2) : std::round(normal(gen) * (2.0 + trial));
      }
      // Some trials have many tied targets, which makes histogram scores vanish.
      targets[r] = trial % 4 == 3 ? static_cast<double>((gen() % 3) * (rows[r][1] + 1.0))
                                  : rows[r][0] * 0.5 + 2.0 * rows[r][1] - std::fabs(rows[r][2]) + normal(gen);
    }
    const gravelwick_data::Table table =
        gravelwick_data::Table::with_options(rows, targets, trial % 3 == 0 ? 0 : 1, std::nullopt);
    const TreeTrainingOptions options = options_with(5, 2, 1 + static_cast<std::size_t>(trial % 3));
    for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
      const auto tree = grow(table, RegressionTreeKind::Oblivious, criterion, options, trial % 2 == 0 ? 1 : 4);
      EXPECT_EQ(oblivious(tree), naive_oblivious(table, criterion, options))
          << "trial " << trial << " criterion " << static_cast<int>(criterion);
      levels += oblivious(tree).levels.size();
    }
  }
  // Guards the strength of the test: if most trees stopped at the root, the comparisons would pass
  // while covering hardly any level.
  EXPECT_GE(levels, 30u);
}

// Tens of thousands of rows over a few columns score each level's columns on
// the workers and partition the root in blocks; both criteria (histograms and
// the median's rank scan) keep the levels of one worker.
TEST(ObliviousRegressionTree, SameLevelsForOneAndManyWorkersOnLargeTables) {
  const gravelwick_data::Table table = random_table(40000, 4, 17);
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    const TreeTrainingOptions options = options_with(4, 2, 5);
    const auto one = grow(table, RegressionTreeKind::Oblivious, criterion, options, 1);
    const auto many = grow(table, RegressionTreeKind::Oblivious, criterion, options, 4);
    EXPECT_EQ(one, many) << static_cast<int>(criterion);
    // All four allowed levels must be used, which shows that the scoring and partitioning ran
    // repeatedly and not just at the root.
    EXPECT_EQ(oblivious(one).levels.size(), 4u) << static_cast<int>(criterion);
  }
}

// One level on a boolean column leaves every leaf of equal targets: each
// leaf's differences from its own centre are exactly 0, so the level adds no
// impurity and no later level finds a gain in the rounding of sums of equal
// targets far from zero.
struct PureLevelCase {
  std::vector<std::uint16_t> marker;
  double marked;
  double unmarked;
};

TEST(ObliviousRegressionTree, LeavesOfEqualTargetsAddNothingToLaterLevels) {
  const std::vector<PureLevelCase> cases = {
      {{0, 1, 1, 0, 1, 0, 0}, 1e12, 0.0},
      {{1, 1, 1, 0, 0, 0, 0, 1, 0}, 1e12 + 0.1, 0.3},
      {{0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0}, -7e14 - 0.7, 1e-3},
  };
  for (const PureLevelCase& c : cases) {
    const std::size_t n = c.marker.size();
    std::vector<std::uint16_t> noise(n);
    std::vector<double> targets(n);
    for (std::size_t r = 0; r < n; ++r) {
      // For the first seven rows this gives 0, 5, 3, 1, 6, 4, 2, unrelated to the marker. It
      // offers later levels plenty of thresholds, so a false gain caused by rounding would have
      // somewhere to appear.
      noise[r] = static_cast<std::uint16_t>((r * 5) % 7);
      targets[r] = c.marker[r] != 0 ? c.marked : c.unmarked;
    }
    const FixtureTable table({numeric(noise), boolean(c.marker)}, targets);
    for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
      const auto tree = grow(table, RegressionTreeKind::Oblivious, criterion, options_with(4));
      const auto& o = oblivious(tree);
      // Depth 4 is allowed, so stopping after one level is the learner's own decision. Sums of
      // values near 1e12 that left even a tiny positive residue would add a second level.
      ASSERT_EQ(o.levels.size(), 1u) << c.marked << " criterion " << static_cast<int>(criterion);
      EXPECT_EQ(o.levels[0].feature, 1u);
      EXPECT_EQ(o.levels[0].impurity, 0.0);
      // The values must come back exactly, including 1e12 + 0.1, which an average over repeated
      // additions could miss by a rounding step. Unmarked rows are bin 0 and form the first leaf.
      EXPECT_EQ(o.leaf_values, (std::vector<double>{c.unmarked, c.marked}));
      EXPECT_EQ(o.leaf_variances, (std::vector<std::optional<double>>{0.0, 0.0}));
    }
  }
}

TEST(ObliviousRegressionTree, StopsWhenNoLeafCanBeSplit) {
  const FixtureTable table({numeric({0, 1, 2, 3, 4, 5, 6, 7})}, {0, 1, 2, 3, 10, 11, 12, 13});
  // min_samples_split 5: after one level every leaf holds 4 rows.
  const auto tree = grow(table, RegressionTreeKind::Oblivious, Criterion::Median, options_with(5, 5));
  // The best threshold separates 0 to 3 from 10 to 13. Depth 5 would allow more levels, but no
  // leaf reaches five rows any more, so growth ends with two leaves.
  EXPECT_EQ(oblivious(tree).levels.size(), 1u);
  EXPECT_EQ(oblivious(tree).leaf_values.size(), 2u);
}

TEST(ObliviousRegressionTree, SingleBinLeavesGiveNoMeanSplit) {
  // Column 1 holds one bin per leaf of level 0: no level can use it.
  const FixtureTable table({numeric({0, 0, 1, 1}), numeric({2, 2, 5, 5})}, {1.0, 3.0, 10.0, 14.0});
  // Both columns separate {1, 3} from {10, 14}. Afterwards each leaf sees a single bin in either
  // column, so the remaining two levels stay unused although the leaves aren't pure.
  const auto tree = grow(table, RegressionTreeKind::Oblivious, Criterion::Mean, options_with(3));
  const auto& o = oblivious(tree);
  ASSERT_EQ(o.levels.size(), 1u);
  EXPECT_EQ(o.levels[0].feature, 1u);  // equal first-level scores: the later column
}

TEST(ObliviousRegressionTree, LevelCountIsCappedWhateverMaxDepthSays) {
  // 30 rows on 30 bins with targets rising with the bin: every level finds a
  // new useful threshold, so only the level cap stops growth at 2^20 leaves.
  std::vector<std::uint16_t> bins(30);
  std::vector<double> targets(30);
  for (std::size_t i = 0; i < 30; ++i) {
    bins[i] = static_cast<std::uint16_t>(i);
    targets[i] = static_cast<double>(i * i);
  }
  const FixtureTable table({numeric(bins)}, targets, 32);
  const auto tree = grow(table, RegressionTreeKind::Oblivious, Criterion::Mean, options_with(1000));
  const auto& o = oblivious(tree);
  // The leaf list doubles with every level, empty leaves included, so its size depends on the
  // depth and not on the 30 rows. Without the cap, a depth of 1000 would ask for far more leaves
  // than memory can hold.
  EXPECT_EQ(o.levels.size(), gravelwick_core::tree::kMaxObliviousLevels);
  EXPECT_EQ(o.leaf_values.size(), std::size_t{1} << gravelwick_core::tree::kMaxObliviousLevels);
}

// ---------------------------------------------------------------------------
// Export and metadata

DecisionTreeRegressor hand_built_standard() {
  DecisionTreeRegressor tree;
  tree.options = options_with(3, 2, 1, 2);
  // Column 0 has a single boundary, which gives bin 0 the upper bound 3.5; column 1 is boolean.
  // The exporter needs these entries to turn a threshold bin back into a value, or into null when
  // there is none.
  tree.feature_preprocessing = {FeaturePreprocessing::Numeric{{NumericBinBoundary{0, 3.5}}},
                                FeaturePreprocessing::Binary{}};
  // Two leaves followed by their split at index 2, as a grown tree would store them. The second
  // leaf has no variance, so the export of a missing statistic is covered as well.
  tree.structure = RegressionTreeStructure::Standard{
      {RegressionNode::Leaf{1.5, 2, 0.25}, RegressionNode::Leaf{4.0, 3, std::nullopt},
       RegressionNode::Binary{0, 0, 0, 1, 5, 2.0, 1.5, 0.5}},
      2};
  tree.n_features = 2;
  tree.canaries = 2;
  return tree;
}

TEST(RegressionExport, NodeTreeJson) {
  // The whole text is compared, so the order of the keys and the form of the numbers are fixed
  // too. A missing variance leaves its key out and isn't written as null, and depths are worked
  // out from the links between nodes.
  EXPECT_EQ(gravelwick_core::ir::to_json(hand_built_standard().to_ir_tree()),
            R"j({"representation":"node_tree","tree_id":0,"weight":1.0,"root_node_id":2,"nodes":[)j"
            R"j({"kind":"leaf","node_id":0,"depth":1,"leaf":{"prediction_kind":"regression_value","value":1.5},)j"
            R"j("stats":{"sample_count":2,"variance":0.25}},)j"
            R"j({"kind":"leaf","node_id":1,"depth":1,"leaf":{"prediction_kind":"regression_value","value":4.0},)j"
            R"j("stats":{"sample_count":3}},)j"
            R"j({"kind":"binary_branch","node_id":2,"depth":0,"split":{"split_type":"numeric_bin_threshold",)j"
            R"j("feature_index":0,"feature_name":"f0","operator":"<=","threshold_bin":0,"threshold_upper_bound":3.5,)j"
            R"j("comparison_dtype":"uint16"},"children":{"left":0,"right":1},)j"
            R"j("stats":{"sample_count":5,"impurity":2.0,"gain":1.5,"variance":0.5}}]})j");
}

TEST(RegressionExport, SingleLeafTree) {
  DecisionTreeRegressor tree = hand_built_standard();
  // A root that is a leaf gets id 0 and depth 0. The negative zero must keep its sign in the text,
  // because median leaves can really hold it.
  tree.structure = RegressionTreeStructure::Standard{{RegressionNode::Leaf{-0.0, 4, 1.0}}, 0};
  EXPECT_EQ(gravelwick_core::ir::to_json(tree.to_ir_tree()),
            R"j({"representation":"node_tree","tree_id":0,"weight":1.0,"root_node_id":0,"nodes":[)j"
            R"j({"kind":"leaf","node_id":0,"depth":0,"leaf":{"prediction_kind":"regression_value","value":-0.0},)j"
            R"j("stats":{"sample_count":4,"variance":1.0}}]})j");
}

TEST(RegressionExport, ObliviousLevelsJson) {
  DecisionTreeRegressor tree = hand_built_standard();
  tree.tree_type = RegressionTreeKind::Oblivious;
  // The second level uses threshold bin 7, for which column 0 has no boundary, so its upper bound
  // is written as null. Leaf 2 is empty and exports a count of 0 without a variance.
  tree.structure = RegressionTreeStructure::Oblivious{
      {ObliviousLevelSplit{1, 4, 1.0, 2.0, 0}, ObliviousLevelSplit{0, 4, 0.5, 0.5, 7}},
      {1.0, 2.0, 3.0, 4.0},
      {1, 2, 0, 1},
      {0.0, 0.25, std::nullopt, 0.0}};
  // A numeric test that holds gives bit 0 and a boolean test that holds gives bit 1; in both the
  // higher bin leads to 1. The raw strings need their own delimiter because the index formula
  // contains a closing bracket followed by a quote.
  EXPECT_EQ(gravelwick_core::ir::to_json(tree.to_ir_tree()),
            R"j({"representation":"oblivious_levels","tree_id":0,"weight":1.0,"depth":2,"levels":[)j"
            R"j({"level":0,"split":{"split_type":"boolean_test","feature_index":1,"feature_name":"f1",)j"
            R"j("bit_when_false":0,"bit_when_true":1},"stats":{"sample_count":4,"impurity":1.0,"gain":2.0}},)j"
            R"j({"level":1,"split":{"split_type":"numeric_bin_threshold","feature_index":0,"feature_name":"f0",)j"
            R"j("operator":"<=","threshold_bin":7,"threshold_upper_bound":null,"comparison_dtype":"uint16",)j"
            R"j("bit_when_true":0,"bit_when_false":1},"stats":{"sample_count":4,"impurity":0.5,"gain":0.5}}],)j"
            R"j("leaf_indexing":{"bit_order":"msb_first","index_formula":"sum(bit[level] << (depth - 1 - level))"},)j"
            R"j("leaves":[{"leaf_index":0,"leaf":{"prediction_kind":"regression_value","value":1.0},)j"
            R"j("stats":{"sample_count":1,"variance":0.0}},)j"
            R"j({"leaf_index":1,"leaf":{"prediction_kind":"regression_value","value":2.0},)j"
            R"j("stats":{"sample_count":2,"variance":0.25}},)j"
            R"j({"leaf_index":2,"leaf":{"prediction_kind":"regression_value","value":3.0},)j"
            R"j("stats":{"sample_count":0}},)j"
            R"j({"leaf_index":3,"leaf":{"prediction_kind":"regression_value","value":4.0},)j"
            R"j("stats":{"sample_count":1,"variance":0.0}}]})j");

  // Without levels the depth is 0 and one leaf with index 0 remains, while the indexing section is
  // still written.
  tree.structure = RegressionTreeStructure::Oblivious{{}, {5.0}, {3}, {0.5}};
  EXPECT_EQ(gravelwick_core::ir::to_json(tree.to_ir_tree()),
            R"j({"representation":"oblivious_levels","tree_id":0,"weight":1.0,"depth":0,"levels":[],)j"
            R"j("leaf_indexing":{"bit_order":"msb_first","index_formula":"sum(bit[level] << (depth - 1 - level))"},)j"
            R"j("leaves":[{"leaf_index":0,"leaf":{"prediction_kind":"regression_value","value":5.0},)j"
            R"j("stats":{"sample_count":3,"variance":0.5}}]})j");
}

TEST(RegressionExport, TrainingMetadata) {
  DecisionTreeRegressor tree = hand_built_standard();
  tree.tree_type = RegressionTreeKind::Oblivious;
  tree.criterion = Criterion::Median;
  EXPECT_EQ(gravelwick_core::ir::to_json(tree.training_metadata()),
            R"j({"algorithm":"dt","task":"regression","tree_type":"oblivious","criterion":"median","canaries":2,)j"
            R"j("compute_oob":false,"max_depth":3,"min_samples_split":2,"min_samples_leaf":1,"max_features":2})j");
  // An absent limit drops the `max_features` key altogether, unlike the threshold bound above,
  // which is written as null.
  tree.options.max_features.reset();
  tree.tree_type = RegressionTreeKind::Randomized;
  tree.criterion = Criterion::Mean;
  EXPECT_EQ(gravelwick_core::ir::to_json(tree.training_metadata()),
            R"j({"algorithm":"dt","task":"regression","tree_type":"randomized","criterion":"mean","canaries":2,)j"
            R"j("compute_oob":false,"max_depth":3,"min_samples_split":2,"min_samples_leaf":1})j");
}

TEST(RegressionExport, GrownTreeExportsEveryNodeWithItsDepth) {
  const FixtureTable table({numeric({0, 1, 2, 3}), boolean({0, 1, 0, 1})}, {1.0, 4.0, 3.0, 10.0});
  const auto tree = grow(table, RegressionTreeKind::Cart, Criterion::Mean, options_with(5));
  const auto def = std::get<gravelwick_core::ir::TreeDefinition::NodeTree>(tree.to_ir_tree());
  const auto& s = standard(tree);
  // Asserted first because the loop below indexes both lists with the same counter.
  ASSERT_EQ(def.nodes.size(), s.nodes.size());
  EXPECT_EQ(def.root_node_id, s.root);
  // The root is the last node of the exported list as well, and its depth is counted from 0 at the
  // top.
  const auto& root = std::get<gravelwick_core::ir::NodeTreeNode::BinaryBranch>(def.nodes.back());
  EXPECT_EQ(root.depth, 0u);
  for (std::size_t i = 0; i < s.nodes.size(); ++i) {
    // Node ids equal positions in the list, so the child references from training remain valid in
    // the export. The generic lambda reads the id from whichever kind of node is stored.
    const std::uint64_t id = std::visit([](const auto& n) { return n.node_id; }, def.nodes[i]);
    EXPECT_EQ(id, i);
  }
}

}  // namespace

// Classification trees: scoring arithmetic, the learners' rules, prediction,
// export and metadata.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include <tbb/task_arena.h>

#include "gravelwick/core/ensemble/bootstrap.hpp"
#include "gravelwick/core/ir/write.hpp"
#include "gravelwick/core/model/numeric_binning.hpp"
#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/core/tree/sampling.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/data/binning.hpp"
#include "gravelwick/data/table.hpp"
#include "tree_test_tables.hpp"

namespace gc = gravelwick_core;
namespace gt = gravelwick_core::tree;
namespace cl = gravelwick_core::tree::classifier;
using gravelwick_data::BinnedColumnKind;
using gravelwick_test::HandTable;

namespace {

// Arguments run from the most often changed to the least, so max_features comes fourth here
// although it is the first field of the struct built below. Depth, split and leaf sizes share one
// type, so a swapped pair would still compile.
gt::TreeTrainingOptions options(std::size_t max_depth = 8, std::size_t min_split = 2, std::size_t min_leaf = 1,
                                std::optional<std::size_t> max_features = std::nullopt, std::uint64_t seed = 0) {
  return gt::TreeTrainingOptions{max_features, max_depth, min_split, min_leaf, seed};
}

// Works for the node-list trees alone: std::get throws std::bad_variant_access when the structure
// is oblivious. The reference points into the tree passed in, so a temporary tree is fine within a
// single expression but must not be kept through this reference.
const gt::TreeStructure::Standard& standard(const gt::DecisionTreeClassifier& tree) {
  return std::get<gt::TreeStructure::Standard>(tree.structure);
}

// Row ids in ascending order, as a root node over an unsampled table would hold them. The order
// matters beyond the set of rows, because the randomized threshold and the node seeds are derived
// from the rows in sequence.
std::vector<std::size_t> iota_rows(std::size_t n) {
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  return rows;
}

// ---------------------------------------------------------------------------
// Impurity and gain

TEST(ClassificationImpurity, Values) {
  struct Case {
    std::vector<std::size_t> counts;
    gc::Criterion criterion;
    double expected;
    // Kept as its own flag because -0.0 == 0.0 holds, so comparing values alone cannot tell the
    // two zeros apart.
    bool negative_zero;
  };
  // Gini is one minus the sum of squared shares: {1, 3} gives 1 - (1/16 + 9/16) = 0.375. Entropy
  // over four equal classes is 4 * 0.25 * 2 = 2 bits. Classes with a count of 0 must add nothing,
  // since 0 * log2(0) would be NaN.
  const std::vector<Case> cases = {
      {{2, 2}, gc::Criterion::Gini, 0.5, false},
      {{2, 2}, gc::Criterion::Entropy, 1.0, false},
      {{4, 0}, gc::Criterion::Gini, 0.0, false},
      {{4, 0}, gc::Criterion::Entropy, 0.0, true},  // -0.0, not NaN
      {{0, 3}, gc::Criterion::Entropy, 0.0, true},
      {{1, 1, 1, 1}, gc::Criterion::Entropy, 2.0, false},
      {{1, 3}, gc::Criterion::Gini, 0.375, false},
  };
  for (const auto& c : cases) {
    const std::size_t n = std::accumulate(c.counts.begin(), c.counts.end(), std::size_t{0});
    const double value = cl::impurity(std::span<const std::size_t>(c.counts), n, c.criterion);
    // Exact comparison is intended: 0.375, 0.5, 1 and 2 are all representable in binary, and the
    // shares they come from are too.
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(std::signbit(value), c.negative_zero);
  }
  // A regression criterion has no meaning for class counts, so it must raise an internal error and
  // not fall through to some number.
  const std::vector<std::size_t> counts{1, 1};
  EXPECT_THROW(cl::impurity(std::span<const std::size_t>(counts), 2, gc::Criterion::Mean),
               gravelwick_data::InternalError);
}

TEST(ClassificationImpurity, MajorityTiesGoToTheLowestIndex) {
  // Classes 1 and 2 both have 3 rows, and the lower index wins. With all counts at zero, or with
  // no classes at all, the answer is index 0, so a caller that needs a real class has to check for
  // emptiness itself.
  EXPECT_EQ(cl::majority_class(std::span<const std::size_t>(std::vector<std::size_t>{1, 3, 3, 2})), 1u);
  EXPECT_EQ(cl::majority_class(std::span<const std::size_t>(std::vector<std::size_t>{0, 0})), 0u);
  EXPECT_EQ(cl::majority_class(std::span<const std::size_t>(std::vector<std::size_t>{})), 0u);
}

// ---------------------------------------------------------------------------
// Column scoring from histograms

struct ScoringFixture {
  HandTable table;
  // Class index of each table row, addressed by row id and not by position within a node's row
  // list.
  std::vector<std::size_t> classes;
  std::size_t n_classes;

  // Counts are collected per column, bin and class over just the given rows, so the same fixture
  // can serve a parent node and its children.
  cl::ClassificationNodeHistograms histograms(std::span<const std::size_t> rows) const {
    return cl::build_classification_node_histograms(table, classes, rows, n_classes);
  }
  // Runs the steps a node goes through for one column: histograms, the node's class counts, then
  // the binary scorer. Histograms and counts must come from the same rows, because the scorer
  // weighs the two sides of a threshold against the parent's counts. An empty result means that
  // the column offers no admissible split.
  std::optional<gt::SplitChoice> score(std::size_t column, std::span<const std::size_t> rows, gc::TreeType type,
                                       std::size_t min_leaf, gc::Criterion criterion = gc::Criterion::Gini) const {
    const auto h = histograms(rows);
    const auto counts = cl::class_counts(rows, classes, n_classes);
    const cl::ClassificationScoringContext context{n_classes, min_leaf, criterion};
    return cl::score_binary_split_choice_from_hist(context, h.column(column), column, rows, counts, type);
  }
};

ScoringFixture fixture(std::vector<std::vector<std::uint16_t>> columns, std::vector<std::size_t> classes,
                       std::size_t n_classes, std::vector<bool> binary = {}) {
  std::vector<HandTable::Column> cols;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // A binary list shorter than the column list marks the remaining columns as numeric, so most
    // tests can leave it out.
    cols.push_back({columns[i], i < binary.size() && binary[i], BinnedColumnKind::Real(i)});
  }
  // The targets repeat the class indices as doubles, which makes label k equal to class k. They
  // have to be copied here, before classes is moved into the fixture below.
  std::vector<double> targets(classes.begin(), classes.end());
  // Read before the move: the order in which the constructor's arguments are evaluated is
  // unspecified, so calling cols.size() next to std::move(cols) could see an emptied vector.
  const std::size_t n = cols.size();
  return ScoringFixture{HandTable(std::move(cols), std::move(targets), n, 0, 8), std::move(classes), n_classes};
}

TEST(ClassificationScoring, CartRespectsMinSamplesLeaf) {
  // Bins 0 0 0 1 2 2 with classes 0 0 1 | 0 | 1 1. With min_samples_leaf 3
  // only threshold 0 is evaluated, although threshold 1 would gain more.
  const auto f = fixture({{0, 0, 0, 1, 2, 2}}, {0, 0, 1, 0, 1, 1}, 2);
  // The parent is {3, 3} with gini 0.5. Threshold 0 gives {2, 1} and {1, 2}, each 4/9, so the gain
  // is 0.5 - 4/9 = 1/18. Threshold 1 gives {3, 1} and {0, 2}, weighted 4/6 * 0.375 = 0.25, so the
  // gain is 0.25, but its right side has just 2 rows.
  const auto rows = iota_rows(6);
  const auto three = f.score(0, rows, gc::TreeType::Cart, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->threshold_bin, 0);
  EXPECT_NEAR(three->gain, 0.5 - 4.0 / 9.0, 1e-15);
  const auto one = f.score(0, rows, gc::TreeType::Cart, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->threshold_bin, 1);
  // With a minimum of 4, the 3/3 and 4/2 splits both have a side that is too small, so nothing is
  // left to choose.
  EXPECT_FALSE(f.score(0, rows, gc::TreeType::Cart, 4));
}

TEST(ClassificationScoring, CartTieKeepsTheLowerBin) {
  // Thresholds 0 and 1 mirror each other: equal gains.
  const auto f = fixture({{0, 1, 2}}, {0, 1, 0}, 2);
  // Either threshold cuts off one pure row and leaves a {1, 1} pair: 4/9 - 2/3 * 0.5 = 1/9. Within
  // a CART column the first best threshold is kept. This is the reverse of the tie rule between
  // columns, where the later candidate wins, and of the oblivious level rule, where the higher bin
  // wins.
  const auto choice = f.score(0, iota_rows(3), gc::TreeType::Cart, 1);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->threshold_bin, 0);
}

TEST(ClassificationScoring, SingleBinYieldsNothing) {
  // The shared bin is 3 and not 0, so the absence of a split has to follow from there being a
  // single occupied bin, not from the bin's number. For the randomized learner that bin is also
  // the highest one, which yields no split.
  const auto f = fixture({{3, 3, 3, 3}}, {0, 1, 0, 1}, 2);
  for (const auto type : {gc::TreeType::Cart, gc::TreeType::Randomized}) {
    EXPECT_FALSE(f.score(0, iota_rows(4), type, 1));
  }
  EXPECT_FALSE(f.score(0, iota_rows(4), gc::TreeType::Id3, 1));  // not a binary scorer type
}

TEST(ClassificationScoring, RandomizedDrawFollowsTheRowSeed) {
  // Column 3 of four: bins 0..3 with mixed classes. For many row orders, the
  // drawn threshold is the observed bin at the index drawn from the seed of
  // (column, rows in order); the highest bin gives none.
  const std::vector<std::uint16_t> bins{0, 1, 2, 3, 0, 1, 2, 3};
  // All four columns are identical, so asking for column 3 changes nothing but the column number
  // that enters the seed.
  const auto f = fixture({bins, bins, bins, bins}, {0, 1, 0, 1, 1, 0, 1, 0}, 2);
  std::vector<std::size_t> rows = iota_rows(8);
  std::size_t none_seen = 0;
  std::size_t some_seen = 0;
  for (int trial = 0; trial < 40; ++trial) {
    // Starting from the sorted order, each step gives a new arrangement: 40 trials are far fewer
    // than the 8! = 40320 possible ones. The set of rows stays the same, so just the order can
    // move the drawn threshold.
    std::next_permutation(rows.begin(), rows.end());
    // The seed is recomputed with the same helper and salt that the scorer is expected to use.
    // Changing the salt, the column's part in the seed or the row order would change which trees a
    // given seed grows.
    const std::uint64_t seed = gt::randomized_threshold_seed(3, gt::kClassifierThresholdSeed, rows);
    // Draws a position among the 4 occupied bins. Here the bins are 0 to 3 without gaps, so
    // position and bin number coincide and the index can be compared with threshold_bin directly.
    const std::size_t index = gt::draw_randomized_index(seed, 4);
    const auto choice = f.score(3, rows, gc::TreeType::Randomized, 1);
    if (index == 3) {
      // A threshold at the highest occupied bin would send every row to the left. The draw is not
      // repeated in that case; the column simply has no candidate.
      EXPECT_FALSE(choice);
      ++none_seen;
    } else {
      ASSERT_TRUE(choice);
      EXPECT_EQ(choice->threshold_bin, index);
      ++some_seen;
    }
  }
  // Both outcomes must turn up among the trials; otherwise one branch of the loop would have
  // checked nothing.
  EXPECT_GT(none_seen, 0u);
  EXPECT_GT(some_seen, 0u);
}

TEST(ClassificationScoring, RandomizedKeepsANegativeOrZeroGain) {
  // Classes independent of the bins: any drawn split has gain <= 0 but counts.
  const auto f = fixture({{0, 0, 1, 1}}, {0, 1, 0, 1}, 2);
  // Each bin holds one row of either class, so both children have gini 0.5 like the parent and the
  // gain is 0. CART looks for the best threshold, while the randomized scorer reports the one it
  // drew whatever its gain; refusing splits without gain is left to the training step.
  std::vector<std::size_t> rows = iota_rows(4);
  bool found = false;
  // Some orders draw bin 1, the highest, and give no choice. The 24 steps run through all 4!
  // orders of the rows, so the loop looks for any order that draws bin 0.
  for (int trial = 0; trial < 24 && !found; ++trial) {
    std::next_permutation(rows.begin(), rows.end());
    const auto choice = f.score(0, rows, gc::TreeType::Randomized, 1);
    if (choice) {
      EXPECT_EQ(choice->threshold_bin, 0);
      EXPECT_LE(choice->gain, 0.0);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(ClassificationScoring, BooleanColumn) {
  const auto all_false = fixture({{0, 0, 0, 0}}, {0, 1, 0, 1}, 2, {true});
  // All rows fall on the false side, so the true side would be empty and there is nothing to
  // split.
  EXPECT_FALSE(all_false.score(0, iota_rows(4), gc::TreeType::Cart, 1));
  // The false side is {2, 0} and the true side {1, 2}. A boolean column has just one possible cut,
  // so the randomized learner has nothing to draw and must agree with CART.
  const auto f = fixture({{0, 0, 1, 1, 1}}, {0, 0, 1, 1, 0}, 2, {true});
  for (const auto type : {gc::TreeType::Cart, gc::TreeType::Randomized}) {
    // The false side has 2 rows, fewer than the required 3, which rules out the column's single
    // cut.
    EXPECT_FALSE(f.score(0, iota_rows(5), type, 3));
    const auto choice = f.score(0, iota_rows(5), type, 1);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->threshold_bin, 0);
    // Parent gini 1 - (9 + 4) / 25; false side pure; true side 1 - (1 + 4) / 9.
    EXPECT_NEAR(choice->gain, (1.0 - 13.0 / 25.0) - 0.6 * (1.0 - 5.0 / 9.0), 1e-15);
  }
  // The same node expressed as bare counts: parent {3, 2}, false side {2, 0} with 2 rows, true
  // side {1, 2} with 3 rows. The feature number 7 is arbitrary and has to come back unchanged.
  const std::vector<std::size_t> parent{3, 2}, fc{2, 0}, tc{1, 2};
  const auto direct = cl::score_binary_cart_split_choice_from_counts(1, gc::Criterion::Gini, 7, parent, fc, 2, tc, 3);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->feature, 7u);
  // Compared without tolerance: scoring from counts and scoring from a histogram must do the
  // arithmetic in the same way, as a difference in the last bit could turn a tie between columns
  // and with it the tree.
  EXPECT_EQ(direct->gain, f.score(0, iota_rows(5), gc::TreeType::Cart, 1)->gain);
  EXPECT_FALSE(cl::score_binary_cart_split_choice_from_counts(3, gc::Criterion::Gini, 7, parent, fc, 2, tc, 3));
}

// Checks the shortcut by which a node's second child gets its histograms as parent minus first
// child, without another pass over its rows.
TEST(ClassificationScoring, SubtractedHistogramsEqualBuiltOnes) {
  std::mt19937 gen(11);
  std::vector<std::vector<std::uint16_t>> columns(4, std::vector<std::uint16_t>(300));
  for (auto& column : columns) {
    for (auto& b : column) b = static_cast<std::uint16_t>(gen() % 8);
  }
  // Column 3 is declared boolean below, so its bins are reduced to 0 and 1.
  for (auto& b : columns[3]) b = static_cast<std::uint16_t>(b % 2);
  std::vector<std::size_t> classes(300);
  for (auto& k : classes) k = gen() % 3;
  const auto f = fixture(columns, classes, 3, {false, false, false, true});
  std::vector<std::size_t> rows = iota_rows(300);
  // Shuffled so that the two children hold interleaved row ids and not two contiguous ranges.
  std::shuffle(rows.begin(), rows.end(), gen);
  const std::span<const std::size_t> all(rows);
  const auto parent = f.histograms(all);
  const auto left = f.histograms(all.first(120));
  // The remaining 180 of the 300 rows, so left and right together make up the parent exactly.
  // Subtraction is valid only under that condition.
  const auto right = f.histograms(all.subspan(120));
  const auto derived = cl::subtract_classification_histograms(parent, left);
  EXPECT_EQ(derived.counts, right.counts);
  // Equal counts are not enough: bins that drop to zero after the subtraction must also leave the
  // list of occupied bins. The randomized draw picks a position in that list, so a stale entry
  // would shift its threshold.
  for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(derived.column(c).observed_bins(), right.column(c).observed_bins());
  // A column whose remaining rows all sit in few bins lists only those.
  const auto one_row = f.histograms(all.first(1));
  EXPECT_EQ(one_row.column(0).observed_bins().size(), 1u);
}

// ---------------------------------------------------------------------------
// Training: targets, labels, stop rules

TEST(ClassifierTraining, TargetErrors) {
  const HandTable empty = HandTable::numeric({{}}, {});
  try {
    cl::train_classifier(empty, gc::TreeType::Cart, gc::Criterion::Gini, 1, options());
    // Reached only if training returned normally. Without it a missing exception would let the
    // test pass unnoticed.
    FAIL() << "expected a target error";
  } catch (const gt::TargetError& e) {
    EXPECT_EQ(e.kind(), gt::TargetError::Kind::Empty);
    EXPECT_STREQ(e.what(), "Cannot train on an empty target vector.");
  }
  const double inf = std::numeric_limits<double>::infinity();
  // Two targets are invalid, the infinity at row 1 and the NaN at row 2. The error must name the
  // first in row order, and an infinity can also be compared with EXPECT_EQ, which a NaN cannot.
  const HandTable bad = HandTable::numeric({{0, 1, 2}}, {1.0, inf, std::nan("")});
  try {
    cl::train_classifier(bad, gc::TreeType::Cart, gc::Criterion::Gini, 1, options());
    FAIL() << "expected a target error";
  } catch (const gt::TargetError& e) {
    EXPECT_EQ(e.kind(), gt::TargetError::Kind::NonFinite);
    EXPECT_EQ(e.row(), 1u);
    EXPECT_EQ(e.value(), inf);
    EXPECT_STREQ(e.what(), "Classification targets must be finite values. Found inf at row 1.");
  }
}

TEST(ClassifierTraining, LabelsInTotalOrder) {
  // Targets 2, -1, 2, 0.5 on a column that separates them all.
  const HandTable table = HandTable::numeric({{3, 0, 3, 1}}, {2.0, -1.0, 2.0, 0.5});
  const auto tree = cl::train_classifier(table, gc::TreeType::Cart, gc::Criterion::Gini, 1, options());
  // Labels are sorted and deduplicated, and a class index is a position in this list. Target 2
  // becomes class 2, -1 class 0 and 0.5 class 1, which gives the root counts {1, 1, 2}.
  EXPECT_EQ(tree.class_labels, (std::vector<double>{-1.0, 0.5, 2.0}));
  const auto& nodes = standard(tree).nodes;
  const auto& root = std::get<gt::TreeNode::Binary>(nodes[standard(tree).root]);
  EXPECT_EQ(root.class_counts, (std::vector<std::size_t>{1, 1, 2}));
  for (std::size_t row = 0; row < 4; ++row) EXPECT_EQ(tree.predict_row(table, row), table.target_value(row));

  // The two zeros compare equal as doubles but are distinct in a total order, with -0.0 first.
  // They therefore form two classes, and a prediction must give back the zero with the sign it was
  // trained on; signbit is what makes that visible.
  const HandTable zeros = HandTable::numeric({{0, 1, 0}}, {0.0, -0.0, 0.0});
  const auto signed_tree = cl::train_classifier(zeros, gc::TreeType::Cart, gc::Criterion::Gini, 1, options());
  ASSERT_EQ(signed_tree.class_labels.size(), 2u);
  EXPECT_TRUE(std::signbit(signed_tree.class_labels[0]));
  EXPECT_FALSE(std::signbit(signed_tree.class_labels[1]));
  EXPECT_TRUE(std::signbit(signed_tree.predict_row(zeros, 1)));
  EXPECT_FALSE(std::signbit(signed_tree.predict_row(zeros, 0)));
}

TEST(ClassifierTraining, OneDistinctTargetIsASingleLeaf) {
  const HandTable table = HandTable::numeric({{0, 1, 2, 3}}, {7.0, 7.0, 7.0, 7.0});
  // The oblivious type is left out because standard() can only read a tree stored as a list of
  // nodes.
  for (const auto type : {gc::TreeType::Cart, gc::TreeType::Randomized, gc::TreeType::Id3, gc::TreeType::C45}) {
    const auto tree = cl::train_classifier(table, type, gc::Criterion::Entropy, 1, options(50));
    ASSERT_EQ(standard(tree).nodes.size(), 1u);
    EXPECT_EQ(standard(tree).root, 0u);
    // With one class the probability vector has one entry, and it holds all the weight.
    EXPECT_EQ(tree.predict_proba_row(table, 2), (std::vector<double>{1.0}));
    EXPECT_EQ(tree.predict_row(table, 2), 7.0);
  }
}

TEST(ClassifierTraining, NoColumnsGiveASingleLeaf) {
  // Three rows and no column at all, neither real nor canary. Growth has no candidate, so the
  // answer is the root's majority: classes {1, 2} give label 1.0 and probabilities 1/3 and 2/3. An
  // oblivious tree without levels has to give the same answer.
  const HandTable table(std::vector<HandTable::Column>{}, {0.0, 1.0, 1.0}, 0, 0);
  for (const auto type : {gc::TreeType::Cart, gc::TreeType::Randomized, gc::TreeType::Id3, gc::TreeType::Oblivious}) {
    const auto tree = cl::train_classifier(table, type, gc::Criterion::Gini, 1, options());
    EXPECT_EQ(tree.predict_row(table, 0), 1.0);
    EXPECT_EQ(tree.predict_proba_row(table, 0), (std::vector<double>{1.0 / 3.0, 2.0 / 3.0}));
  }
}

TEST(ClassifierTraining, DepthOneGivesOneSplitInPostOrder) {
  const HandTable table = HandTable::numeric({{0, 1, 2, 3, 4, 5}}, {0, 1, 0, 1, 1, 1});
  // The best cut is threshold 2: left {2, 1}, right {0, 3}, gain 4/9 - 0.5 * 4/9 = 2/9. The left
  // child is still mixed and could be divided further, so the depth limit is what ends the growth.
  const auto tree = cl::train_classifier(table, gc::TreeType::Cart, gc::Criterion::Gini, 1, options(1));
  const auto& s = standard(tree);
  ASSERT_EQ(s.nodes.size(), 3u);
  // Children are appended before their parent, left before right, so the root comes last. Other
  // tests rely on this when they take nodes.back() as the root.
  EXPECT_EQ(s.root, 2u);
  EXPECT_TRUE(std::holds_alternative<gt::TreeNode::Leaf>(s.nodes[0]));
  EXPECT_TRUE(std::holds_alternative<gt::TreeNode::Leaf>(s.nodes[1]));
  const auto& root = std::get<gt::TreeNode::Binary>(s.nodes[2]);
  EXPECT_EQ(root.left, 0u);
  EXPECT_EQ(root.right, 1u);
  EXPECT_EQ(root.sample_count, 6u);
}

TEST(ClassifierTraining, MinSamplesSplitAndLeaf) {
  const HandTable table = HandTable::numeric({{0, 1, 2, 3, 4, 5}}, {0, 0, 0, 1, 1, 1});
  // The root has 6 rows and a split needs 7, so growth ends before any column matters, even though
  // the data separate perfectly.
  EXPECT_EQ(standard(cl::train_classifier(table, gc::TreeType::Cart, gc::Criterion::Gini, 1, options(8, 7))).nodes.size(),
            1u);
  // min_samples_leaf 4 leaves no valid threshold for 6 rows.
  EXPECT_EQ(
      standard(cl::train_classifier(table, gc::TreeType::Cart, gc::Criterion::Gini, 1, options(8, 2, 4))).nodes.size(),
      1u);
  const auto tree = cl::train_classifier(table, gc::TreeType::Cart, gc::Criterion::Gini, 1, options(8, 2, 3));
  const auto& s = standard(tree);
  ASSERT_EQ(s.nodes.size(), 3u);
  // Threshold 2 puts 3 rows on each side, the only cut that satisfies a minimum of 3, and it is
  // also the perfect one.
  EXPECT_EQ(std::get<gt::TreeNode::Binary>(s.nodes[2]).threshold_bin, 2);
}

// A table whose column 1 is a canary copy of column 0 that happens to split
// better than the real column.
HandTable canary_table() {
  std::vector<HandTable::Column> cols;
  // The real column leaves {3, 1} and {1, 3}: gini falls from 0.5 to 0.375, a gain of 0.125. The
  // canary below separates the classes completely, for a gain of 0.5.
  cols.push_back({{0, 0, 0, 1, 1, 1, 0, 1}, false, BinnedColumnKind::Real(0)});
  cols.push_back({{0, 0, 0, 0, 1, 1, 1, 1}, false, BinnedColumnKind::Canary(0, 0)});
  // The last two arguments count one real column and one canary.
  return HandTable(std::move(cols), {0, 0, 0, 0, 1, 1, 1, 1}, 1, 1);
}

TEST(ClassifierTraining, CanaryWinMakesALeafEvenWithAPositiveRealSplit) {
  const auto table = canary_table();
  for (const auto type : {gc::TreeType::Cart, gc::TreeType::Id3, gc::TreeType::C45}) {
    const auto tree = cl::train_classifier(table, type, gc::Criterion::Gini, 1, options());
    // The real column's positive gain must not serve as a fallback. Once a canary scores best, no
    // split is made at that node, so the root stays a leaf.
    EXPECT_EQ(standard(tree).nodes.size(), 1u) << gc::lower_name(type);
  }
  const auto oblivious = cl::train_classifier(table, gc::TreeType::Oblivious, gc::Criterion::Gini, 1, options());
  EXPECT_TRUE(std::get<gt::TreeStructure::Oblivious>(oblivious.structure).levels.empty());
  // Without the canary the real column splits.
  const HandTable real_only = HandTable::numeric({{0, 0, 0, 1, 1, 1, 0, 1}}, {0, 0, 0, 0, 1, 1, 1, 1});
  // Proves that the canary caused the leaves above: the same real column, left alone, has enough
  // gain to split.
  EXPECT_GT(standard(cl::train_classifier(real_only, gc::TreeType::Cart, gc::Criterion::Gini, 1, options())).nodes.size(),
            1u);
}

TEST(ClassifierTraining, CanaryBelowTheRootStopsOnlyWhatItWins) {
  // Level 0 / the root: the real column wins. Below it the canary column
  // separates both halves perfectly and the real column cannot split them.
  std::vector<HandTable::Column> cols;
  // At the root the real column gives {3, 1} and {1, 3}, a gain of 0.125. The canary gives {3, 3}
  // and {1, 1}, a gain of 0, so the real column wins there. Within each half the real column has a
  // single bin left.
  cols.push_back({{0, 0, 0, 0, 1, 1, 1, 1}, false, BinnedColumnKind::Real(0)});
  cols.push_back({{0, 0, 0, 1, 0, 0, 0, 1}, false, BinnedColumnKind::Canary(0, 0)});
  const HandTable table(std::move(cols), {0, 0, 0, 1, 1, 1, 1, 0}, 1, 1);
  const auto oblivious = cl::train_classifier(table, gc::TreeType::Oblivious, gc::Criterion::Gini, 1, options());
  const auto& o = std::get<gt::TreeStructure::Oblivious>(oblivious.structure);
  ASSERT_EQ(o.levels.size(), 1u);  // the canary's level is not kept, growth ends
  EXPECT_EQ(o.levels[0].feature, 0u);
  EXPECT_EQ(o.leaf_sample_counts, (std::vector<std::size_t>{4, 4}));
  const auto cart = cl::train_classifier(table, gc::TreeType::Cart, gc::Criterion::Gini, 1, options());
  const auto& s = standard(cart);
  ASSERT_EQ(s.nodes.size(), 3u);  // both children became leaves
  // The root split made earlier stays: a canary's win ends the growth of the node it wins and does
  // not undo the split above it.
  EXPECT_EQ(std::get<gt::TreeNode::Binary>(s.nodes[2]).feature, 0u);
}

TEST(ClassifierTraining, EqualGainsGoToTheLaterCandidate) {
  // Columns 0 and 2 are identical and perfect; column 1 is useless.
  const std::vector<std::uint16_t> good{0, 0, 1, 1, 0, 1};
  const std::vector<std::uint16_t> noise{0, 1, 0, 1, 1, 0};
  const HandTable table = HandTable::numeric({good, noise, good}, {0, 0, 1, 1, 0, 1});
  for (const auto type : {gc::TreeType::Cart, gc::TreeType::Id3, gc::TreeType::C45, gc::TreeType::Oblivious}) {
    // Workers may finish scoring the columns in any order, so the choice among equal gains has to
    // depend on the candidates' positions and not on which result arrives first.
    for (const std::size_t threads : {1u, 4u}) {
      tbb::task_arena arena(4);
      const auto tree =
          arena.execute([&] { return cl::train_classifier(table, type, gc::Criterion::Gini, threads, options(1)); });
      std::size_t feature = 0;
      if (const auto* s = std::get_if<gt::TreeStructure::Standard>(&tree.structure)) {
        const auto& root = s->nodes[s->root];
        feature = std::visit([](const auto& n) -> std::size_t {
          // A leaf has no feature member and yields 99, which can never equal the expected column
          // 2, so a tree that failed to split is reported and not overlooked.
          if constexpr (requires { n.feature; }) return n.feature;
          return 99;
        }, root);
      } else {
        feature = std::get<gt::TreeStructure::Oblivious>(tree.structure).levels.at(0).feature;
      }
      EXPECT_EQ(feature, 2u) << gc::lower_name(type) << " threads " << threads;
    }
  }
  // With max_features the shuffled candidate order decides.
  std::size_t checked = 0;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    const auto rows = iota_rows(6);
    // Rebuilds the root's seed from the training seed and the full row list, so the test knows
    // which two of the three columns the learner will consider and in which order.
    const std::uint64_t node_seed = gt::node_seed(seed, 0, gt::kClassifierNodeSeed, rows);
    const auto subset = gc::sampling::sample_feature_subset(3, 2, node_seed);
    // Subsets with the useless column 1 contain no tie. What remains is {0, 2} or {2, 0}, two
    // equally perfect columns, where the one listed second must win even if it has the lower
    // number.
    if (std::find(subset.begin(), subset.end(), 1u) != subset.end()) continue;
    const auto tree = cl::train_classifier(table, gc::TreeType::Cart, gc::Criterion::Gini, 1, options(1, 2, 1, 2, seed));
    EXPECT_EQ(std::get<gt::TreeNode::Binary>(standard(tree).nodes.back()).feature, subset[1]) << "seed " << seed;
    ++checked;
  }
  // One of the three possible pairs leaves out column 1, so about a third of the 40 seeds should
  // get past the filter. The bound catches a loop that skipped nearly everything.
  EXPECT_GT(checked, 3u);
}

TEST(ClassifierTraining, SameTreeForOneAndManyWorkers) {
  const auto data = gravelwick_test::synthetic_classification(3000, 6, 2, 3, 5);
  const auto table = gravelwick_data::Table::with_options(data.rows, data.targets, 2, std::nullopt);
  for (const auto type : {gc::TreeType::Cart, gc::TreeType::Randomized, gc::TreeType::Id3, gc::TreeType::C45,
                          gc::TreeType::Oblivious}) {
    for (const auto max_features : {std::optional<std::size_t>{}, std::optional<std::size_t>{5}}) {
      // The seed is fixed because the randomized thresholds and the feature subsets depend on it;
      // the worker count is then the only difference between the two runs.
      const auto opts = options(6, 2, 1, max_features, 42);
      const auto one = cl::train_classifier(table, type, gc::Criterion::Entropy, 1, opts);
      tbb::task_arena arena(8);
      const auto many = arena.execute([&] { return cl::train_classifier(table, type, gc::Criterion::Entropy, 8, opts); });
      EXPECT_TRUE(one == many) << gc::lower_name(type);
      // Two single leaves would also be equal, so the tree must have real splits for the
      // comparison to mean anything. Oblivious trees have no node list to count, and no size is
      // demanded when the columns are subsampled.
      if (type != gc::TreeType::Oblivious && !max_features) {
        EXPECT_GT(standard(one).nodes.size(), 3u);
      }
    }
  }
}

// On several workers a growth sets its nodes aside as subtrees: in binary
// trees the large ones grow side by side on every worker, the small ones
// each on one worker with histograms of its own (dense nodes from the
// columns, thin ones from the row-major bins); in multiway trees the small
// ones. The nodes must come out where the sequential growth puts them.
TEST(ClassifierTraining, SubtreesGrownApartKeepTheSequentialTree) {
  const auto data = gravelwick_test::synthetic_classification(40000, 6, 3, 3, 11);
  const auto table = gravelwick_data::Table::with_options(data.rows, data.targets, 2, std::nullopt);
  // Multiway nodes can have one child per occupied bin and so grow wide quickly; a depth of 4 is
  // enough for them where the binary types get 9.
  const std::pair<gc::TreeType, std::size_t> types[] = {
      {gc::TreeType::Cart, 9}, {gc::TreeType::Randomized, 9}, {gc::TreeType::Id3, 4}, {gc::TreeType::C45, 4}};
  for (const auto& [type, depth] : types) {
    const auto opts = options(depth, 2, 3, std::nullopt, 17);
    const auto one = cl::train_classifier(table, type, gc::Criterion::Gini, 1, opts);
    // Requires a tree large enough to be divided into many subtrees. A small one could pass
    // without the subtrees ever being grown apart and put back together.
    ASSERT_GT(standard(one).nodes.size(), 200u) << gc::lower_name(type);
    // Two, three and eight workers divide the work differently, and 3 is not a power of two. Node
    // numbers must not depend on that division, since parents refer to their children by index.
    for (const std::size_t workers : {std::size_t{2}, std::size_t{3}, std::size_t{8}}) {
      tbb::task_arena arena(static_cast<int>(workers));
      const auto many =
          arena.execute([&] { return cl::train_classifier(table, type, gc::Criterion::Gini, workers, opts); });
      // The sizes are asserted first because the loop below uses the same index on both node
      // lists. Comparing node by node then names the position where the trees diverge, which the
      // whole-tree comparison cannot do.
      ASSERT_EQ(standard(many).nodes.size(), standard(one).nodes.size()) << gc::lower_name(type) << ", " << workers;
      for (std::size_t i = 0; i < standard(one).nodes.size(); ++i) {
        EXPECT_EQ(standard(many).nodes[i], standard(one).nodes[i])
            << gc::lower_name(type) << ", " << workers << " workers, node " << i;
      }
      EXPECT_TRUE(many == one) << gc::lower_name(type) << ", " << workers << " workers";
    }
  }
}

// Levels over tens of thousands of rows score their columns on the workers
// and partition the root in blocks; the levels stay those of one worker.
TEST(ObliviousTraining, SameLevelsForOneAndManyWorkersOnLargeTables) {
  const auto data = gravelwick_test::synthetic_classification(40000, 4, 2, 3, 9);
  const auto table = gravelwick_data::Table::with_options(data.rows, data.targets, 2, std::nullopt);
  for (const auto criterion : {gc::Criterion::Gini, gc::Criterion::Entropy}) {
    const auto opts = options(5, 2, 3);
    const auto one = cl::train_classifier(table, gc::TreeType::Oblivious, criterion, 1, opts);
    tbb::task_arena arena(4);
    const auto many = arena.execute([&] { return cl::train_classifier(table, gc::TreeType::Oblivious, criterion, 4, opts); });
    EXPECT_TRUE(one == many) << gc::lower_name(criterion);
    // All five allowed levels must exist, so the comparison covers the large root partition as
    // well as the deeper levels with many leaves.
    EXPECT_EQ(std::get<gt::TreeStructure::Oblivious>(one.structure).levels.size(), 5u) << gc::lower_name(criterion);
  }
}

// Growths over row samples of a table copy their rows' bins from the table's
// base copy and grow the trees they grow reading the sample's columns: over
// a bootstrap-like sample with repeated rows, and over a sample that misses a
// class (its class indices are not the base's, so it reads its columns).
TEST(ClassifierTraining, RowSamplesFromABaseCopyGrowTheSameTrees) {
  const auto data = gravelwick_test::synthetic_classification(3000, 6, 2, 3, 5);
  const auto table = gravelwick_data::Table::with_options(data.rows, data.targets, 0, std::nullopt);
  // The copy is made once from the whole table and shared by all samples below; they refer to it
  // by pointer, so it has to outlive every growth that uses it.
  const gt::RowMajorBins base = cl::classifier_row_major(table, false);
  ASSERT_FALSE(base.empty());
  std::mt19937 gen(4);
  std::vector<std::size_t> drawn(table.n_rows());
  // Drawing with replacement repeats some rows and leaves others out. A repeated row must count
  // once for each time it was drawn.
  for (auto& row : drawn) row = gen() % table.n_rows();
  std::vector<std::size_t> two_classes;
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    // Drops every row of the class that row 0 belongs to. The remaining classes are renumbered
    // within the sample, so class indices stored for the base table would no longer fit.
    if (data.targets[row] != data.targets[0]) two_classes.push_back(row);
  }
  ASSERT_GT(two_classes.size(), 500u);
  for (const auto* rows : {&drawn, &two_classes}) {
    const gc::SampledTable view(*rows, table);
    // Pairs the base copy with the same row list the view was built from. The two must agree in
    // content and order, since position i of the sample has to mean the same table row in both.
    const cl::SampledClassRows sampled{&base, *rows};
    for (const auto type : {gc::TreeType::Cart, gc::TreeType::Randomized, gc::TreeType::Id3, gc::TreeType::C45,
                            gc::TreeType::Oblivious}) {
      for (const std::size_t threads : {1u, 4u}) {
        tbb::task_arena arena(static_cast<int>(threads));
        const auto opts = options(6, 2, 1, std::nullopt, 7);
        // The reference run reads its bins through the view's columns; the second run gets the
        // same view and options plus the base copy. Using the copy may change how the bins are
        // read but not a single field of the tree.
        const auto plain =
            arena.execute([&] { return cl::train_classifier(view, type, gc::Criterion::Gini, threads, opts); });
        const auto copied = arena.execute(
            [&] { return cl::train_classifier(view, type, gc::Criterion::Gini, threads, opts, nullptr, &sampled); });
        EXPECT_TRUE(plain == copied) << gc::lower_name(type) << ", threads " << threads << ", "
                                     << (rows == &drawn ? "drawn rows" : "two classes");
        if (type == gc::TreeType::Cart) {
          EXPECT_GT(standard(plain).nodes.size(), 20u);
        }
      }
    }
  }
  // No copy for a table whose targets the growth would reject.
  std::vector<double> bad_targets = data.targets;
  // One NaN among 3000 targets is enough. The result is an empty copy and not an exception, which
  // leaves the reporting of the bad target to the training call.
  bad_targets[17] = std::numeric_limits<double>::quiet_NaN();
  const auto bad = gravelwick_data::Table::with_options(data.rows, bad_targets, 0, std::nullopt);
  EXPECT_TRUE(cl::classifier_row_major(bad, false).empty());
}

TEST(ClassifierTraining, HistogramPathsAgree) {
  // The same columns under a bin cap of 200 (row-major bins) and of 300
  // (column views only; a byte per bin no longer suffices), 1 and 4 workers,
  // and through a generic view: one tree.
  std::mt19937 gen(23);
  std::vector<std::vector<std::uint16_t>> columns(5, std::vector<std::uint16_t>(1500));
  std::vector<double> targets(1500);
  for (std::size_t r = 0; r < 1500; ++r) {
    // Columns 0 to 3 use bins below 180, so they fit under both caps and the two tables hold
    // identical bins. Column 4 takes just 0 and 1, a numeric column with very few bins.
    for (std::size_t c = 0; c < 5; ++c) columns[c][r] = static_cast<std::uint16_t>(gen() % (c == 4 ? 2 : 180));
    // Mostly learnable with one random bit of noise: bins 130 and 95 with bit 1 give (2 + 1 + 1) %
    // 3 = 1. The noise keeps nodes impure, so the tree keeps growing.
    targets[r] = static_cast<double>((columns[0][r] / 60 + columns[1][r] / 90 + gen() % 2) % 3);
  }
  const HandTable narrow = HandTable::numeric(columns, targets, 200);
  const HandTable wide = HandTable::numeric(columns, targets, 300);
  for (const auto type : {gc::TreeType::Cart, gc::TreeType::Randomized}) {
    // Three of the five columns are considered per node, with a fixed seed, so the comparison also
    // covers the feature draws on each way of reading the bins.
    const auto reference = cl::train_classifier(narrow, type, gc::Criterion::Gini, 1, options(7, 2, 1, 3, 5));
    EXPECT_GT(standard(reference).nodes.size(), 20u);
    tbb::task_arena arena(4);
    for (const std::size_t threads : {1u, 4u}) {
      for (const auto* table : {&narrow, &wide}) {
        // Wraps the table behind the general access interface, so the learner meets something
        // other than the concrete table type and has to get its bins through that interface.
        const gravelwick_test::ForwardingView view(*table);
        // The casts give both pointers one common type, without which the braced list could not be
        // deduced.
        for (const gravelwick_data::TableAccess* access : {static_cast<const gravelwick_data::TableAccess*>(table),
                                                           static_cast<const gravelwick_data::TableAccess*>(&view)}) {
          const auto tree = arena.execute([&] {
            return cl::train_classifier(*access, type, gc::Criterion::Gini, threads, options(7, 2, 1, 3, 5));
          });
          EXPECT_TRUE(standard(tree) == standard(reference)) << gc::lower_name(type) << " threads " << threads;
        }
      }
    }
  }
}

TEST(ClassifierTraining, ManyLabelsAndWideBins) {
  // 300 distinct labels (past the small-vocabulary path) on a table with
  // explicit bins 1000 (two-byte bin columns).
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (int i = 0; i < 600; ++i) {
    rows.push_back({static_cast<double>(i)});
    // Rows 2k and 2k + 1 share a label. Since 7 and 300 have no common factor, k * 7 % 300 takes
    // each value from 0 to 299 once, which gives 300 labels with two rows each: k = 1 gives -143,
    // k = 43 gives 301 % 300 - 150 = -149. The labels are thus far from sorted in row order.
    targets.push_back(static_cast<double>((i / 2) * 7 % 300) - 150.0);
  }
  const auto table = gravelwick_data::Table::with_options(rows, targets, 0, 1000);
  // Telling 300 labels apart takes at least 300 leaves and therefore a depth of 9 or more; 20
  // leaves room for uneven splits.
  const auto tree = cl::train_classifier(table, gc::TreeType::Cart, gc::Criterion::Entropy, 1, options(20));
  ASSERT_EQ(tree.class_labels.size(), 300u);
  EXPECT_TRUE(std::is_sorted(tree.class_labels.begin(), tree.class_labels.end()));
  // Holds only if sorting the labels, numbering the classes and looking the labels up again all
  // agree for the large vocabulary.
  for (std::size_t row = 0; row < 600; ++row) EXPECT_EQ(tree.predict_row(table, row), targets[row]);
}

TEST(ClassifierTraining, BinaryTreeInvariants) {
  const auto data = gravelwick_test::synthetic_classification(2000, 4, 2, 3, 9);
  const auto table = gravelwick_data::Table::with_options(data.rows, data.targets, 1, std::nullopt);
  for (const auto type : {gc::TreeType::Cart, gc::TreeType::Randomized}) {
    // At least 5 rows per leaf, a limit that the loop below checks on each leaf.
    const auto tree = cl::train_classifier(table, type, gc::Criterion::Gini, 1, options(7, 2, 5));
    const auto& s = standard(tree);
    EXPECT_EQ(s.root, s.nodes.size() - 1);
    // Leaf rows add up, children precede parents, counts are sums, no canary splits.
    std::size_t leaf_rows = 0;
    for (std::size_t i = 0; i < s.nodes.size(); ++i) {
      if (const auto* leaf = std::get_if<gt::TreeNode::Leaf>(&s.nodes[i])) {
        leaf_rows += leaf->sample_count;
        EXPECT_GE(leaf->sample_count, 5u);
        continue;
      }
      const auto& b = std::get<gt::TreeNode::Binary>(s.nodes[i]);
      // Children with smaller indices than their parent rule out cycles, so a walk from the root
      // must end.
      EXPECT_LT(b.left, i);
      EXPECT_LT(b.right, i);
      EXPECT_LT(b.feature, table.n_features());
      // Also required of the randomized learner, although its scorer may report a gain of zero or
      // less: such a split must not reach the finished tree.
      EXPECT_GT(b.gain, 0.0);
      auto counts_of = [&](std::size_t j) {
        // One generic visitor serves leaves and branches alike, since both carry class counts.
        return std::visit([](const auto& n) { return n.class_counts; }, s.nodes[j]);
      };
      const auto l = counts_of(b.left), r = counts_of(b.right);
      for (std::size_t k = 0; k < b.class_counts.size(); ++k) EXPECT_EQ(b.class_counts[k], l[k] + r[k]);
    }
    // Each row ends up in exactly one leaf, so the leaf sizes add up to the table. A row lost or
    // counted twice while partitioning would show here.
    EXPECT_EQ(leaf_rows, table.n_rows());
  }
}

// ---------------------------------------------------------------------------
// Multiway trees

TEST(MultiwayScoring, GroupingAndNoChoiceRules) {
  const cl::ClassificationScoringContext context{2, 2, gc::Criterion::Entropy};
  // Bins hold 5, 4 and 1 rows: the single-row branch discards the column.
  const std::vector<std::uint16_t> bins{0, 0, 0, 0, 0, 1, 1, 1, 1, 2};
  const HandTable table = HandTable::numeric({bins}, {0, 0, 0, 0, 1, 1, 1, 1, 0, 1});
  const std::vector<std::size_t> classes{0, 0, 0, 0, 1, 1, 1, 1, 0, 1};
  // Unlike a binary threshold, a multiway split uses all the bins at once. One branch below the
  // minimum therefore discards the whole column and is not merged with a neighbour.
  EXPECT_FALSE(cl::score_multiway_split_choice(table, classes, context, 0, iota_rows(10), false));
  // With a minimum of 1 the single-row branch is allowed, and the choice lists the occupied bins
  // in ascending order, one branch for each.
  const cl::ClassificationScoringContext loose{2, 1, gc::Criterion::Entropy};
  const auto choice = cl::score_multiway_split_choice(table, classes, loose, 0, iota_rows(10), false);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->bins, (std::vector<std::uint16_t>{0, 1, 2}));
  // One bin, or an all-true boolean column: no choice.
  const HandTable flat = HandTable::numeric({{4, 4, 4}}, {0, 1, 0});
  EXPECT_FALSE(cl::score_multiway_split_choice(flat, std::vector<std::size_t>{0, 1, 0}, loose, 0, iota_rows(3), false));
  std::vector<HandTable::Column> cols{{{1, 1, 1}, true, BinnedColumnKind::Real(0)}};
  const HandTable all_true(std::move(cols), {0, 1, 0}, 1, 0);
  // The final argument asks for the gain ratio. With just one branch the split information is 0,
  // so there would be nothing to divide by; the column has to be dropped beforehand.
  EXPECT_FALSE(
      cl::score_multiway_split_choice(all_true, std::vector<std::size_t>{0, 1, 0}, loose, 0, iota_rows(3), true));
}

TEST(MultiwayScoring, Id3AndC45RankDifferently) {
  // Column 0: many small pure branches (large split information).
  // Column 1: two branches, nearly pure.
  const std::vector<std::uint16_t> many{0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<std::uint16_t> two{0, 0, 0, 0, 1, 1, 1, 1};
  const std::vector<double> targets{0, 0, 0, 1, 1, 1, 1, 1};
  const HandTable table = HandTable::numeric({many, two}, targets);
  // The parent {3, 5} has entropy 0.954. Column 0 leaves pure branches, gain 0.954, but its split
  // information is log2(8) = 3, ratio 0.318. Column 1 leaves {3, 1} and {0, 4}, gain 0.954 - 0.406
  // = 0.549, with split information 1 and the same ratio. Plain gain therefore prefers column 0
  // and the ratio column 1.
  const auto id3 = cl::train_classifier(table, gc::TreeType::Id3, gc::Criterion::Entropy, 1, options(1));
  const auto c45 = cl::train_classifier(table, gc::TreeType::C45, gc::Criterion::Entropy, 1, options(1));
  EXPECT_EQ(std::get<gt::TreeNode::Multiway>(standard(id3).nodes.back()).feature, 0u);
  EXPECT_EQ(std::get<gt::TreeNode::Multiway>(standard(c45).nodes.back()).feature, 1u);
  // The C45 gain is the gain ratio.
  const auto& root = std::get<gt::TreeNode::Multiway>(standard(c45).nodes.back());
  const std::vector<std::size_t> classes{0, 0, 0, 1, 1, 1, 1, 1};
  const auto ratio = cl::score_multiway_split_choice(table, classes, {2, 1, gc::Criterion::Entropy}, 1,
                                                     iota_rows(8), true);
  // The value stored in the node is the very score that decided the split, so for C45 it is not
  // comparable with the plain gain of an ID3 node.
  EXPECT_EQ(root.gain, ratio->score);
}

TEST(MultiwayTraining, StructureAndUnmatchedBins) {
  // Bins 1, 4 and 7 with pure classes: a root with three leaves.
  const HandTable table = HandTable::numeric({{4, 1, 7, 4, 1, 7}}, {1, 0, 2, 1, 0, 2});
  const auto tree = cl::train_classifier(table, gc::TreeType::Id3, gc::Criterion::Entropy, 1, options());
  const auto& s = standard(tree);
  ASSERT_EQ(s.nodes.size(), 4u);
  EXPECT_EQ(s.root, 3u);
  const auto& root = std::get<gt::TreeNode::Multiway>(s.nodes[3]);
  // Each pair is a bin and the index of its child. Branches are sorted by bin although bin 4 comes
  // first in the rows, and the children are numbered in that same order.
  EXPECT_EQ(root.branches, (std::vector<std::pair<std::uint16_t, std::size_t>>{{1, 0}, {4, 1}, {7, 2}}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<gt::TreeNode::Leaf>(s.nodes[i]).sample_count, 2u);
  // A row whose bin never occurred at the node: the node's own class and counts.
  const HandTable unseen = HandTable::numeric({{5}}, {0});
  EXPECT_EQ(tree.predict_row(unseen, 0), 0.0);  // tie of three classes: lowest index
  const auto proba = tree.predict_proba_row(unseen, 0);
  ASSERT_EQ(proba.size(), 3u);
  for (const double p : proba) EXPECT_DOUBLE_EQ(p, 1.0 / 3.0);
  // Rows of a branch stay in their former relative order (stable grouping):
  // visible through the node seed of a child, hence through max_features.
  const auto again = cl::train_classifier(table, gc::TreeType::Id3, gc::Criterion::Entropy, 1, options());
  EXPECT_TRUE(again == tree);
}

TEST(MultiwayTraining, ZeroScoreMakesALeafAndTwoRowNodesSplit) {
  // Classes independent of the column: entropy decrease exactly 0.
  const HandTable flat = HandTable::numeric({{0, 0, 1, 1}}, {0, 1, 0, 1});
  EXPECT_EQ(standard(cl::train_classifier(flat, gc::TreeType::Id3, gc::Criterion::Entropy, 1, options())).nodes.size(),
            1u);
  // Two rows just meet the minimum of 2 for a split. Bins 0 and 3 form two pure branches, which
  // makes two leaves and the root.
  const HandTable pair = HandTable::numeric({{0, 3}}, {0, 1});
  const auto tree = cl::train_classifier(pair, gc::TreeType::C45, gc::Criterion::Entropy, 1, options(8, 2, 1));
  EXPECT_EQ(standard(tree).nodes.size(), 3u);
}

// ---------------------------------------------------------------------------
// Oblivious trees

TEST(ObliviousTraining, LevelsLeavesAndMostSignificantFirstLevel) {
  const auto data = gravelwick_test::synthetic_classification(1500, 5, 1, 4, 21);
  const auto table = gravelwick_data::Table::with_options(data.rows, data.targets, 0, std::nullopt);
  const auto tree = cl::train_classifier(table, gc::TreeType::Oblivious, gc::Criterion::Gini, 1, options(3));
  const auto& o = std::get<gt::TreeStructure::Oblivious>(tree.structure);
  ASSERT_EQ(o.levels.size(), 3u);
  // Three levels always address 2^3 = 8 leaves, and the per-leaf lists have that length whether or
  // not rows reach each leaf.
  ASSERT_EQ(o.leaf_class_indices.size(), 8u);
  ASSERT_EQ(o.leaf_sample_counts.size(), 8u);
  ASSERT_EQ(o.leaf_class_counts.size(), 8u);
  std::vector<std::size_t> reached(8, 0);
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    std::size_t leaf = 0;
    for (std::size_t l = 0; l < 3; ++l) {
      // Recomputes the leaf by hand: a bin above the threshold sets the bit, and level 0 supplies
      // the highest one. Bits 1, 0, 1 lead to leaf 4 + 0 + 1 = 5. Predictions and the stored leaf
      // tables both depend on this order.
      const std::size_t bit = table.binned_value(o.levels[l].feature, row) > o.levels[l].threshold_bin ? 1 : 0;
      leaf += bit << (2 - l);
    }
    ++reached[leaf];
    EXPECT_EQ(tree.predict_row(table, row), tree.class_labels[o.leaf_class_indices[leaf]]);
  }
  EXPECT_EQ(reached, o.leaf_sample_counts);
  // A level splits all leaves at once, so each level reports the whole table's row count and the
  // impurity of the undivided root, not that of the leaves it divides.
  const double root_impurity = o.levels[0].impurity;
  for (const auto& level : o.levels) {
    EXPECT_EQ(level.sample_count, table.n_rows());
    EXPECT_EQ(level.impurity, root_impurity);
    EXPECT_GT(level.gain, 0.0);
  }
}

TEST(ObliviousTraining, EmptyLeavesAndEarlyStops) {
  // Level 0 splits column 0 at bin 0; level 1 splits column 1, whose bins only
  // vary in the right leaf, so the left leaf's bit-1 child is empty.
  const HandTable table = HandTable::numeric({{0, 0, 0, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 1, 1}},
                                             {0, 0, 0, 1, 1, 1, 0, 0});
  // Level 0 leaves {3, 0} and {2, 3}; level 1 divides the second into {0, 3} and {2, 0}. In bit
  // order the leaves 00, 01, 10 and 11 hold 3, 0, 3 and 2 rows. Five levels are allowed, but once
  // all leaves are pure no split can gain anything.
  const auto tree = cl::train_classifier(table, gc::TreeType::Oblivious, gc::Criterion::Gini, 1, options(5));
  const auto& o = std::get<gt::TreeStructure::Oblivious>(tree.structure);
  ASSERT_EQ(o.levels.size(), 2u);  // all leaves pure after two levels
  EXPECT_EQ(o.leaf_sample_counts, (std::vector<std::size_t>{3, 0, 3, 2}));
  EXPECT_EQ(o.leaf_class_indices, (std::vector<std::size_t>{0, 0, 1, 0}));
  EXPECT_EQ(o.leaf_class_counts[1], (std::vector<std::size_t>{0, 0}));
  // A row reaching the empty leaf: the class of the leaf it came from, zeros.
  const HandTable probe = HandTable::numeric({{0}, {1}}, {0});
  EXPECT_EQ(tree.predict_row(probe, 0), 0.0);
  EXPECT_EQ(tree.predict_proba_row(probe, 0), (std::vector<double>{0.0, 0.0}));
  // max_depth 1 keeps one level; min_samples_split above the row count none.
  EXPECT_EQ(std::get<gt::TreeStructure::Oblivious>(
                cl::train_classifier(table, gc::TreeType::Oblivious, gc::Criterion::Gini, 1, options(1)).structure)
                .levels.size(),
            1u);
  // A split would need 9 rows and the table has 8. With no levels a single leaf remains, which
  // holds everything.
  const auto none = cl::train_classifier(table, gc::TreeType::Oblivious, gc::Criterion::Gini, 1, options(5, 9));
  const auto& no_levels = std::get<gt::TreeStructure::Oblivious>(none.structure);
  EXPECT_TRUE(no_levels.levels.empty());
  EXPECT_EQ(no_levels.leaf_sample_counts, (std::vector<std::size_t>{8}));
}

TEST(ObliviousScoring, LeavesCountOnlyAtTheirOwnBins) {
  // Two mixed leaves: rows of leaf A in bins {0, 2}, of leaf B in bins {1, 3}.
  // Threshold 0 gets A's contribution alone, threshold 1 B's alone.
  const std::vector<std::uint16_t> bins{0, 2, 0, 2, 1, 3, 1, 3, 1, 3};
  const std::vector<std::size_t> classes{0, 1, 0, 1, 0, 1, 0, 1, 0, 0};
  const HandTable table = HandTable::numeric({bins}, {0, 1, 0, 1, 0, 1, 0, 1, 0, 0});
  const std::vector<std::size_t> rows = iota_rows(10);
  std::vector<cl::ObliviousLeafState> leaves;
  // Each leaf is described by its class counts and its half-open range in rows: A is {2, 2} over
  // positions 0 to 3, B is {4, 2} over positions 4 to 9.
  leaves.push_back({{2, 2}, 0, 4, 0});
  leaves.push_back({{4, 2}, 4, 10, 0});
  const auto choice =
      cl::score_oblivious_split(table, rows, classes, 0, leaves, 2, gc::Criterion::Gini, 1);
  ASSERT_TRUE(choice);
  // Leaf A: 4 * 0.5 - 0 = 2. Leaf B at threshold 1: 6 * (1 - 20/36) - (3 * 0 + 3 * (1 - 5/9)).
  const double a = 2.0;
  const double b = 6.0 * (1.0 - (16.0 / 36.0 + 4.0 / 36.0)) - (3.0 * 0.0 + 3.0 * (1.0 - (1.0 / 9.0 + 4.0 / 9.0)));
  // A gives 2 at threshold 0 and B gives 8/3 - 4/3 = 4/3 at threshold 1, so threshold 0 wins.
  // Adding A's share at threshold 1 as well, a bin where A has no rows, would make 10/3 there and
  // reverse the choice.
  EXPECT_EQ(choice->threshold_bin, a > b ? 0 : 1);
  EXPECT_NEAR(choice->gain, std::max(a, b), 1e-12);
  // Equal per-bin scores: the higher bin.
  EXPECT_EQ(cl::select_best_positive_level_split(std::vector<double>{0.0, 2.0, 1.0, 2.0, -1.0})->first, 3u);
  // Neither zero is positive and a NaN passes no comparison, so there is no level to add and
  // growth ends.
  EXPECT_FALSE(cl::select_best_positive_level_split(std::vector<double>{0.0, -0.0, std::nan("")}));
}

// ---------------------------------------------------------------------------
// Export and metadata

std::string num(double x) {
  // std::to_chars writes the shortest text that reads back as the same double, at most 24
  // characters, and adds no terminating zero. The length therefore has to come from the returned
  // pointer.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
  return std::string(buffer, result.ptr);
}

TEST(ClassifierExport, BinaryTreeAsJson) {
  // Values 1..4, auto bins: bins 0 0 1 1, boundaries (0, 2.0) (1, 4.0).
  const auto table =
      gravelwick_data::Table::with_options({{1.0}, {2.0}, {3.0}, {4.0}}, {0.0, 0.0, 1.0, 1.0}, 0, std::nullopt);
  // The cut at bin 0 leaves two pure pairs, so impurity and gain are both 0.5. The exported
  // threshold is the upper bound of bin 0, the value 2.0, which lets a reader apply the split to
  // raw values.
  const auto tree = cl::train_classifier(table, gc::TreeType::Cart, gc::Criterion::Gini, 1, options());
  const std::string expected =
      R"({"representation":"node_tree","tree_id":0,"weight":1.0,"root_node_id":2,"nodes":[)"
      R"({"kind":"leaf","node_id":0,"depth":1,"leaf":{"prediction_kind":"class_index","class_index":0,"class_value":0.0},"stats":{"sample_count":2,"class_counts":[2,0]}},)"
      R"({"kind":"leaf","node_id":1,"depth":1,"leaf":{"prediction_kind":"class_index","class_index":1,"class_value":1.0},"stats":{"sample_count":2,"class_counts":[0,2]}},)"
      R"({"kind":"binary_branch","node_id":2,"depth":0,"split":{"split_type":"numeric_bin_threshold","feature_index":0,"feature_name":"f0","operator":"<=","threshold_bin":0,"threshold_upper_bound":2.0,"comparison_dtype":"uint16"},"children":{"left":0,"right":1},"stats":{"sample_count":4,"impurity":0.5,"gain":0.5,"class_counts":[2,2]}}]})";
  // Compared as text, so the order of the keys and the way numbers are written belong to the
  // checked format.
  EXPECT_EQ(gc::ir::to_json(tree.to_ir_tree()), expected);
}

TEST(ClassifierExport, ObliviousTreeAsJson) {
  const auto table =
      gravelwick_data::Table::with_options({{1.0}, {2.0}, {3.0}, {4.0}}, {0.0, 0.0, 1.0, 1.0}, 0, std::nullopt);
  const auto tree = cl::train_classifier(table, gc::TreeType::Oblivious, gc::Criterion::Gini, 1, options(1));
  // The gain is 2.0 where the CART tree on the same data has 0.5: level gains are weighted by
  // rows, 4 * 0.5, and not averaged. The piece with the index formula uses the delimiter J because
  // its text contains a closing parenthesis followed by a quote, which would end a plain raw
  // string.
  const std::string expected =
      R"({"representation":"oblivious_levels","tree_id":0,"weight":1.0,"depth":1,"levels":[)"
      R"({"level":0,"split":{"split_type":"numeric_bin_threshold","feature_index":0,"feature_name":"f0","operator":"<=","threshold_bin":0,"threshold_upper_bound":2.0,"comparison_dtype":"uint16","bit_when_true":0,"bit_when_false":1},"stats":{"sample_count":4,"impurity":0.5,"gain":2.0}}],)"
      R"J("leaf_indexing":{"bit_order":"msb_first","index_formula":"sum(bit[level] << (depth - 1 - level))"},"leaves":[)J"
      R"({"leaf_index":0,"leaf":{"prediction_kind":"class_index","class_index":0,"class_value":0.0},"stats":{"sample_count":2,"class_counts":[2,0]}},)"
      R"({"leaf_index":1,"leaf":{"prediction_kind":"class_index","class_index":1,"class_value":1.0},"stats":{"sample_count":2,"class_counts":[0,2]}}]})";
  EXPECT_EQ(gc::ir::to_json(tree.to_ir_tree()), expected);
}

TEST(ClassifierExport, MultiwayTreeAsJson) {
  const HandTable table = HandTable::numeric({{4, 1, 7, 4, 1, 7}}, {1, 0, 2, 1, 0, 2});
  const auto tree = cl::train_classifier(table, gc::TreeType::Id3, gc::Criterion::Entropy, 1, options());
  const double p = 2.0 / 6.0;
  // The expected value is summed term by term, starting from -0.0, so that it rounds like the
  // learner's own sum. A closed form such as log2(3) could differ in the last digit and fail the
  // text comparison.
  double entropy = -0.0;
  for (int k = 0; k < 3; ++k) entropy = entropy - p * std::log2(p);
  std::string leaves;
  for (int k = 0; k < 3; ++k) {
    std::string counts = k == 0 ? "[2,0,0]" : k == 1 ? "[0,2,0]" : "[0,0,2]";
    // Node id, class index and label share one number here, because bins 1, 4 and 7 hold classes
    // 0, 1 and 2 and the leaves are created in bin order.
    leaves += R"({"kind":"leaf","node_id":)" + std::to_string(k) +
              R"(,"depth":1,"leaf":{"prediction_kind":"class_index","class_index":)" + std::to_string(k) +
              R"(,"class_value":)" + std::to_string(k) + R"(.0},"stats":{"sample_count":2,"class_counts":)" + counts +
              "}},";
  }
  // All three branches are pure, so the gain equals the root's entropy and the same number is
  // printed twice. The unmatched leaf carries the root's own majority, class 0 of a three-way tie.
  const std::string expected =
      R"({"representation":"node_tree","tree_id":0,"weight":1.0,"root_node_id":3,"nodes":[)" + leaves +
      R"({"kind":"multiway_branch","node_id":3,"depth":0,"split":{"split_type":"binned_value_multiway","feature_index":0,"feature_name":"f0","comparison_dtype":"uint16"},)"
      R"("branches":[{"bin":1,"child":0},{"bin":4,"child":1},{"bin":7,"child":2}],)"
      R"("unmatched_leaf":{"prediction_kind":"class_index","class_index":0,"class_value":0.0},)"
      R"("stats":{"sample_count":6,"impurity":)" +
      num(entropy) + R"(,"gain":)" + num(entropy) + R"(,"class_counts":[2,2,2]}}]})";
  EXPECT_EQ(gc::ir::to_json(tree.to_ir_tree()), expected);
}

TEST(ClassifierExport, SingleLeafAndDepths) {
  const HandTable table = HandTable::numeric({{0, 1}}, {3.0, 3.0});
  const auto tree = cl::train_classifier(table, gc::TreeType::Cart, gc::Criterion::Gini, 1, options());
  const auto def = tree.to_ir_tree();
  const auto& node_tree = std::get<gc::ir::TreeDefinition::NodeTree>(def);
  EXPECT_EQ(node_tree.root_node_id, 0u);
  ASSERT_EQ(node_tree.nodes.size(), 1u);
  const auto& leaf = std::get<gc::ir::NodeTreeNode::Leaf>(node_tree.nodes[0]);
  // A root without children has depth 0 in the export, not 1.
  EXPECT_EQ(leaf.depth, 0u);
  EXPECT_EQ(std::get<gc::ir::LeafPayload::ClassIndex>(leaf.leaf).class_value, 3.0);

  // Depths of a deeper tree match the walk from the root; a malformed rebuilt
  // tree (cycle, index out of range) neither loops nor reads outside.
  std::vector<gt::TreeNode> nodes;
  nodes.push_back(gt::TreeNode::Leaf{{1}, 0, 1});
  nodes.push_back(gt::TreeNode::Binary{{1}, 0, 0, 2, 1, 0.0, 0.0, 0});  // right child points at its parent
  // The root: its left child is node 1, and its right child 17 lies far beyond the three nodes.
  nodes.push_back(gt::TreeNode::Binary{{1}, 0, 1, 17, 1, 0.0, 0.0, 0});
  // Filled with 99 so that a node the walk never reached would stand out.
  std::vector<std::size_t> depths(3, 99);
  cl::populate_depths(nodes, 2, 0, depths);
  // Node 2 is the root at depth 0, node 1 its child, node 0 the grandchild. Node 1 points back to
  // node 2, and that link must not overwrite the root's depth.
  EXPECT_EQ(depths, (std::vector<std::size_t>{2, 1, 0}));
  gt::DecisionTreeClassifier broken;
  broken.class_labels = {1.0};
  broken.structure = gt::TreeStructure::Standard{nodes, 2};
  const HandTable probe = HandTable::numeric({{1}}, {0});
  // Exporting depths tolerates a bad index, but a prediction has no sensible answer to give, so it
  // must throw.
  EXPECT_THROW(broken.predict_row(probe, 0), gravelwick_data::InternalError);  // child 17 out of range
}

TEST(ClassifierExport, SplitRecords) {
  std::vector<gc::FeaturePreprocessing> pre;
  pre.emplace_back(gc::FeaturePreprocessing::Binary{});
  // Bounds exist for bins 0 and 3 alone. A lookup has to go by bin number and not by position in
  // the list.
  pre.emplace_back(gc::FeaturePreprocessing::Numeric{{{0, 1.5}, {3, 9.0}}});
  const auto boolean = cl::binary_split_ir(0, 0, pre);
  // For a boolean feature the record names which side each outcome takes and does not refer to a
  // bin threshold.
  const auto& b = std::get<gc::ir::BinarySplit::BooleanTest>(boolean);
  EXPECT_EQ(b.false_child_semantics, "left");
  EXPECT_EQ(b.true_child_semantics, "right");
  const auto numeric = std::get<gc::ir::BinarySplit::NumericBinThreshold>(cl::binary_split_ir(1, 3, pre));
  EXPECT_EQ(numeric.threshold_upper_bound, 9.0);
  EXPECT_EQ(numeric.op, "<=");
  // Bin 2 has no entry and feature 5 has no preprocessing at all. Both still export as numeric
  // splits, with the upper bound left empty and not borrowed from a neighbouring bin.
  EXPECT_FALSE(std::get<gc::ir::BinarySplit::NumericBinThreshold>(cl::binary_split_ir(1, 2, pre)).threshold_upper_bound);
  EXPECT_FALSE(std::get<gc::ir::BinarySplit::NumericBinThreshold>(cl::binary_split_ir(5, 0, pre)).threshold_upper_bound);
  const auto ob = std::get<gc::ir::ObliviousSplit::BooleanTest>(cl::oblivious_split_ir(0, 0, pre));
  // Bit 1 means the right side for both kinds of split, but the tests read the other way round. A
  // boolean test is true on the right, so true is 1; a numeric test asks for <=, which is true on
  // the left, so true is 0.
  EXPECT_EQ(ob.bit_when_false, 0);
  EXPECT_EQ(ob.bit_when_true, 1);
  const auto on = std::get<gc::ir::ObliviousSplit::NumericBinThreshold>(cl::oblivious_split_ir(1, 0, pre));
  EXPECT_EQ(on.bit_when_true, 0);
  EXPECT_EQ(on.bit_when_false, 1);
  EXPECT_EQ(on.threshold_upper_bound, 1.5);
  // A missing bound is written as null, so the key is present in each numeric record.
  EXPECT_EQ(gc::ir::to_json(gc::ir::BinarySplit(cl::binary_split_ir(1, 2, pre))),
            R"({"split_type":"numeric_bin_threshold","feature_index":1,"feature_name":"f1","operator":"<=","threshold_bin":2,"threshold_upper_bound":null,"comparison_dtype":"uint16"})");
}

TEST(ClassifierExport, TrainingMetadata) {
  const HandTable table = HandTable::numeric({{0, 1, 2, 3}}, {1.0, 0.5, 1.0, -1.0});
  auto tree = cl::train_classifier(table, gc::TreeType::C45, gc::Criterion::Entropy, 1, options(4, 3, 2));
  // Set by hand because the table has no canary columns; the metadata should report the tree's own
  // field.
  tree.canaries = 2;
  const auto meta = tree.training_metadata();
  // No limit on the features was given, and the text has neither a max_features nor a seed key:
  // unset values are left out here and not written as null.
  EXPECT_EQ(gc::ir::to_json(meta),
            R"({"algorithm":"dt","task":"classification","tree_type":"c45","criterion":"entropy","canaries":2,"compute_oob":false,"max_depth":4,"min_samples_split":3,"min_samples_leaf":2,"class_labels":[-1.0,0.5,1.0]})");
  const auto member = cl::train_classifier(table, gc::TreeType::Randomized, gc::Criterion::Gini, 1,
                                           options(4, 3, 2, 1, 77));
  const auto member_meta = member.training_metadata();
  EXPECT_EQ(member_meta.max_features, 1u);
  EXPECT_EQ(member_meta.tree_type, "randomized");
  // The tree was grown with seed 77, yet its own metadata does not report a seed, while the
  // feature limit is passed on.
  EXPECT_FALSE(member_meta.seed);
}

// ---------------------------------------------------------------------------
// Preprocessing capture

TEST(FeaturePreprocessingCapture, BoundariesFollowTheTableBins) {
  std::vector<std::vector<double>> rows;
  // The second column holds just 0 and 1, which is what makes it a binary feature below; nothing
  // declares it as such.
  for (int v = 1; v <= 10; ++v) rows.push_back({static_cast<double>(v), v % 2 == 0 ? 1.0 : 0.0});
  const std::vector<double> targets(10, 0.0);
  const auto auto_table = gravelwick_data::Table::with_options(rows, targets, 2, std::nullopt);
  const auto pre = gc::build_feature_preprocessing(auto_table);
  ASSERT_EQ(pre.size(), 2u);  // canary columns have no entry
  // Ten distinct values fall into four bins of 3, 2, 3 and 2 values. Each pair gives a bin and the
  // largest value in it, so 4.0 is above 3.0 and at most 5.0, which puts it in bin 1.
  EXPECT_EQ(pre[0].boundaries(),
            (std::vector<gc::NumericBinBoundary>{{0, 3.0}, {1, 5.0}, {2, 8.0}, {3, 10.0}}));
  EXPECT_TRUE(pre[1].is_binary());
  EXPECT_EQ(gc::bin_by_scan(pre[0].boundaries(), 4.0), 1);
  for (std::size_t row = 0; row < 10; ++row) {
    // The scan over the stored bounds must reproduce the bins the table assigned itself. Otherwise
    // raw values would take other paths at prediction time than the training rows did.
    EXPECT_EQ(gc::bin_by_scan(pre[0].boundaries(), auto_table.feature_value(0, row)), auto_table.binned_value(0, row));
  }
  const auto explicit_table = gravelwick_data::Table::with_options(rows, targets, 0, 128);
  const auto pre128 = gc::build_feature_preprocessing(explicit_table);
  ASSERT_EQ(pre128[0].boundaries().size(), 10u);
  for (std::uint16_t b = 0; b < 10; ++b) {
    // With more bins allowed than there are values, each value gets a bin of its own and is its
    // own upper bound.
    EXPECT_EQ(pre128[0].boundaries()[b], (gc::NumericBinBoundary{b, static_cast<double>(b + 1)}));
  }
  // NaN sorts last: the last upper bound is NaN.
  const auto nan_table =
      gravelwick_data::Table::with_options({{1.0}, {std::nan("")}, {3.0}, {2.0}}, {0, 0, 0, 0}, 0, std::nullopt);
  EXPECT_TRUE(std::isnan(gc::build_feature_preprocessing(nan_table)[0].boundaries().back().upper_bound));
  // Sparse tables: every feature binary.
  const auto sparse = gravelwick_data::Table::with_options({{0.0, 1.0}, {1.0, 0.0}}, {0, 1}, 1, std::nullopt);
  // The single canary column adds no entry here either; each entry that exists has to be binary.
  for (const auto& entry : gc::build_feature_preprocessing(sparse)) EXPECT_TRUE(entry.is_binary());
}

TEST(FeaturePreprocessingCapture, TrainingTableAndViewsAgree) {
  // A training table reads its boundaries off its binned columns; a view
  // rebins the values it presents. Over the same rows both give the list of
  // the binning rules, with repeats, signed zeros, infinities and NaNs.
  std::mt19937 gen(17);
  // Both signs of zero and of NaN are included because they differ in their bits though not under
  // ==, and the two ways of finding the bounds could easily keep a different one.
  const double specials[] = {-0.0, 0.0, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::nan(""), -std::nan("")};
  for (const std::size_t n : {1u, 2u, 7u, 100u, 1000u}) {
    std::vector<std::vector<double>> rows(n);
    for (auto& row : rows) {
      row.push_back(static_cast<double>(gen() % 5));                                  // few distinct values
      // A multiple of 1/128 between -300 and about 481, exactly representable, so no rounding
      // blurs the comparison of the bounds.
      row.push_back(std::ldexp(static_cast<double>(gen() % 100000), -7) - 300.0);   // many
      // About a quarter of the values are special ones, and the rest are whole numbers from -4 to
      // 4 that repeat often.
      row.push_back(gen() % 4 == 0 ? specials[gen() % 6] : static_cast<double>(gen() % 9) - 4.0);
    }
    for (const auto bins : {std::optional<std::size_t>{}, std::optional<std::size_t>{3},
                            std::optional<std::size_t>{128}, std::optional<std::size_t>{1000}}) {
      const auto table = gravelwick_data::Table::with_options(rows, std::vector<double>(n, 0.0), 1, bins);
      const gravelwick_test::ForwardingView view(table);
      const auto direct = gc::build_feature_preprocessing(table);
      const auto through_view = gc::build_feature_preprocessing(view);
      for (std::size_t f = 0; f < 3; ++f) {
        ASSERT_EQ(direct[f].is_binary(), through_view[f].is_binary());
        // Binary features carry no bounds to compare. Small tables can produce them by chance when
        // a column happens to hold nothing but 0 and 1.
        if (direct[f].is_binary()) continue;
        std::vector<double> values;
        for (const auto& row : rows) values.push_back(row[f]);
        // An independent reference computed from the raw values, against which both results are
        // checked. Comparing just the two with each other would miss an error they share.
        const auto pairs = gravelwick_data::numeric_bin_boundaries(values, bins);
        ASSERT_EQ(pairs.size(), through_view[f].boundaries().size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
          EXPECT_EQ(pairs[i].bin, through_view[f].boundaries()[i].bin);
          // Compared by bit pattern, since NaN != NaN would reject equal bounds and -0.0 == 0.0
          // would accept different ones.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(pairs[i].upper_bound),
                    std::bit_cast<std::uint64_t>(through_view[f].boundaries()[i].upper_bound));
        }
        ASSERT_EQ(pairs.size(), direct[f].boundaries().size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
          EXPECT_EQ(pairs[i].bin, direct[f].boundaries()[i].bin);
          EXPECT_EQ(std::bit_cast<std::uint64_t>(pairs[i].upper_bound),
                    std::bit_cast<std::uint64_t>(direct[f].boundaries()[i].upper_bound));
        }
      }
    }
  }
}

TEST(FeaturePreprocessingCapture, KeptByTheTrainedTree) {
  std::vector<std::vector<double>> rows;
  for (int v = 1; v <= 10; ++v) rows.push_back({static_cast<double>(v)});
  // All targets are equal, so the tree is a single leaf without any split. The bounds must be
  // stored all the same, as they describe the table's features and not the splits that were used.
  const auto table = gravelwick_data::Table::with_options(rows, std::vector<double>(10, 1.0), 1, std::nullopt);
  const auto tree = cl::train_classifier(table, gc::TreeType::Cart, gc::Criterion::Gini, 1, options());
  EXPECT_EQ(tree.feature_preprocessing, gc::build_feature_preprocessing(table));
  // The canary is counted apart from the features, so one real column and one canary give 1 and 1,
  // not 2.
  EXPECT_EQ(tree.n_features, 1u);
  EXPECT_EQ(tree.canaries, 1u);
}

}  // namespace

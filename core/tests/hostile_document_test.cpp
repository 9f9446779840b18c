// Hand-edited model documents: whatever a document holds, rebuilding it either
// fails with an IrError or gives a model that answers every operation (raw
// prediction, probabilities, the document, introspection, settings) without an
// internal error, a crash or a hang.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/ir/write.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"
#include "model_test_rows.hpp"

namespace gc = gravelwick_core;
namespace gd = gravelwick_data;
namespace ir = gravelwick_core::ir;
using gc::Criterion;
using gc::Model;
using gc::Task;
using gc::TrainAlgorithm;
using gc::TreeType;
using ir::IrError;

namespace {

// Number of training rows. exercise() predicts one row more than this, the extra one holding NaN
// in the numeric features.
constexpr std::size_t kRows = 60;

std::vector<std::vector<double>> feature_rows() { return model_test_rows::three_feature_rows(kRows); }

// The flag is negated on its way to target_of. document_of sets it for Gbm whatever the task, so
// boosters get false as the third argument and the other algorithms get true.
gd::Table make_table(Task task, bool two_classes) {
  std::vector<double> y;
  for (const auto& r : feature_rows()) {
    y.push_back(model_test_rows::target_of(r, task == Task::Regression, !two_classes));
  }
  return gd::Table::with_options(feature_rows(), y, 0, std::nullopt);
}

// Trains a small model and returns its document, which is valid until a test edits it. The seed
// and the single core are fixed so that the tests start from the same trees on each run. Three
// trees are the least that work for ensembles here: the check-order test edits the trees at index
// 1 and 2.
ir::ModelPackageIr document_of(TrainAlgorithm algorithm, Task task, TreeType type, Criterion criterion) {
  gc::TrainConfig config;
  config.algorithm = algorithm;
  config.task = task;
  config.tree_type = type;
  config.criterion = criterion;
  config.physical_cores = 1;
  config.max_depth = 3;
  config.n_trees = 3;
  config.seed = 11;
  return ir::model_to_ir(gc::train(make_table(task, algorithm == TrainAlgorithm::Gbm), config));
}

// Every operation a user can reach on a model; none may fail inside.
void exercise(const Model& model) {
  const auto& preprocessing = model.feature_preprocessing();
  const std::size_t n = preprocessing.size();
  // Binary features take 0 and 1; numeric ones the training values, then NaN.
  const auto source = feature_rows();
  std::vector<std::vector<double>> rows;
  // The bound is inclusive on purpose: i == source.size() makes one row past the training data.
  // With 60 training rows that is row 60, where binary features get 60 % 2 = 0 and numeric ones
  // get NaN.
  for (std::size_t i = 0; i <= source.size(); ++i) {
    std::vector<double> row(n);
    for (std::size_t f = 0; f < n; ++f) {
      if (preprocessing[f].is_binary()) {
        row[f] = static_cast<double>(i % 2);
      } else {
        // An edited document may declare more features than the three trained on, so the column
        // wraps: feature 3 reads column 0. Without the remainder the read would run past the end
        // of the source row.
        row[f] = i < source.size() ? source[i][f % 3] : std::numeric_limits<double>::quiet_NaN();
      }
    }
    rows.push_back(std::move(row));
  }
  EXPECT_EQ(model.predict_rows(rows).size(), rows.size());
  // Having class labels does not make a model a classifier, because an edit can change the task
  // and leave the labels. Such a model may refuse probabilities, but only with this one error
  // kind; another kind fails the expectation.
  if (model.class_labels()) {
    try {
      EXPECT_EQ(model.predict_proba_rows(rows).size(), rows.size());
    } catch (const gc::PredictError& e) {
      EXPECT_EQ(e.kind(), gc::PredictError::Kind::ProbabilityPredictionRequiresClassification);
    }
  }
  // Taken before the text round trip and used twice below: its tree count must agree with the
  // model's, and it must itself rebuild.
  const ir::ModelPackageIr document = ir::model_to_ir(model);
  // The text reads back to a model that writes the same text, or is refused
  // for a non-finite value it would lose.
  try {
    const std::string text = model.to_ir_json();
    // Comparing text with text checks each written field at once and needs no equality operator on
    // models.
    EXPECT_EQ(Model::deserialize(text).to_ir_json(), text);
  } catch (const ir::JsonTextError&) {
  }
  const std::size_t trees = model.tree_count();
  EXPECT_EQ(trees, document.model.trees.size());
  for (std::size_t t = 0; t < trees; ++t) {
    const gc::TreeStructureSummary summary = model.tree_structure(t);
    // A node counted twice or missed while walking an edited tree would break this sum, for
    // example 7 nodes against 4 leaves and 3 internal ones.
    EXPECT_EQ(summary.node_count, summary.leaf_count + summary.internal_node_count);
    model.tree_prediction_stats(t);
  }
  model.training_metadata();
  model.canaries();
  model.max_features();
  // The document of a rebuilt model is a document the system wrote, so it
  // rebuilds again.
  EXPECT_NO_THROW(ir::model_from_ir(document));
}

}  // namespace

TEST(HostileDocument, BoosterWithoutTreesNeedsABoostingTreeType) {
  // With no tree to check, the booster's tree type alone must be one boosting
  // can hold (cart, randomized or oblivious).
  for (Task task : {Task::Regression, Task::Classification}) {
    for (const char* type : {"id3", "c45"}) {
      SCOPED_TRACE(std::string(type) + (task == Task::Regression ? " regression" : " classification"));
      ir::ModelPackageIr document = document_of(TrainAlgorithm::Gbm, task, TreeType::Cart, Criterion::Auto);
      // Trees and weights are cleared together so that their counts still agree at zero. A
      // leftover weight would be a second defect, and the refusal could then be about that instead
      // of the tree type.
      document.model.trees.clear();
      document.model.aggregation.tree_weights.clear();
      document.model.tree_type = type;
      try {
        const Model model = ir::model_from_ir(std::move(document));
        exercise(model);
        // Reached only when the rebuild did not throw. The model is exercised first, so a wrongly
        // accepted document also shows what else goes wrong with it.
        ADD_FAILURE() << "accepted";
      } catch (const IrError& e) {
        EXPECT_EQ(e.kind(), IrError::Kind::UnsupportedTreeType);
        EXPECT_EQ(std::string(e.what()), "Unsupported tree type: " + std::string(type) + ".");
      }
    }
  }
  // The boosting tree types pass, with or without trees.
  for (TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
    // There is no catch in this half: a refusal escapes as an IrError and fails the test.
    ir::ModelPackageIr document = document_of(TrainAlgorithm::Gbm, Task::Regression, type, Criterion::Auto);
    document.model.trees.clear();
    document.model.aggregation.tree_weights.clear();
    const Model model = ir::model_from_ir(std::move(document));
    exercise(model);
  }
}

TEST(HostileDocument, RandomEditsAreRefusedOrGiveAWorkingModel) {
  struct Source {
    TrainAlgorithm algorithm;
    Task task;
    TreeType type;
    Criterion criterion;
  };
  // Between them the sources use the five tree type names that edits can swap in, both tree
  // representations, and both tasks for each algorithm. Adding or reordering entries changes which
  // document each round picks.
  const std::vector<Source> sources = {
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, Criterion::Gini},
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Id3, Criterion::Entropy},
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Oblivious, Criterion::Gini},
      {TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, Criterion::Mean},
      {TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious, Criterion::Mean},
      {TrainAlgorithm::Rf, Task::Classification, TreeType::C45, Criterion::Auto},
      {TrainAlgorithm::Rf, Task::Classification, TreeType::Oblivious, Criterion::Auto},
      {TrainAlgorithm::Rf, Task::Regression, TreeType::Randomized, Criterion::Auto},
      {TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart, Criterion::Auto},
      {TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious, Criterion::Auto},
  };
  std::vector<ir::ModelPackageIr> documents;
  for (const Source& s : sources) documents.push_back(document_of(s.algorithm, s.task, s.type, s.criterion));

  // The fixed seed makes the rounds repeatable. One generator runs through the whole test, so a
  // failing round can be reproduced only by drawing through the rounds before it; exercise() draws
  // nothing, so it can be skipped for those.
  std::mt19937_64 rng(20261214);
  // Zero choices give 0 without a draw, which avoids a remainder by zero. The plain remainder is
  // used because the standard library's distributions may give different values on different
  // platforms.
  auto pick = [&](std::uint64_t n) { return n == 0 ? std::uint64_t{0} : rng() % n; };
  // Small values mostly, the extremes sometimes.
  auto any_index = [&](std::uint64_t n) -> std::uint64_t {
    switch (pick(6)) {
      case 0: return std::numeric_limits<std::uint64_t>::max();
      case 1: return std::uint64_t{1} << 63;
      case 2: return n;
      default: return pick(n + 2);
    }
  };
  // Half the draws are NaN, negative zero or infinity. The rest are whole numbers from -1 to 7,
  // small enough to match a real class label now and then. Negative zero compares equal to 0 but
  // is written differently as text.
  auto any_double = [&]() {
    switch (pick(6)) {
      case 0: return std::numeric_limits<double>::quiet_NaN();
      case 1: return -0.0;
      case 2: return std::numeric_limits<double>::infinity();
      default: return static_cast<double>(pick(9)) - 1.0;
    }
  };
  // The names in these three lists are spelled correctly, so a swap tests a known name in a
  // document it may not fit. Unknown names are covered by the check-order test.
  const char* tree_types[] = {"id3", "c45", "cart", "randomized", "oblivious"};
  const char* tasks[] = {"regression", "classification"};
  const char* criteria[] = {"auto", "gini", "entropy", "mean", "median", "second_order"};

  // Edits one node in place and keeps its kind. Outcomes 0 and 1 touch the id or the class counts,
  // which all kinds have; the other three of five leave the switch and edit what is particular to
  // the kind.
  auto edit_node = [&](ir::NodeTreeNode& node, std::size_t n_nodes) {
    std::visit(
        [&](auto& n) {
          using N = std::decay_t<decltype(n)>;
          switch (pick(5)) {
            case 0: n.node_id = any_index(n_nodes); return;
            case 1:
              if (n.stats.class_counts && !n.stats.class_counts->empty() && pick(2)) {
                n.stats.class_counts->pop_back();
              } else {
                // Gives up to three equal counts, possibly none, so the length may disagree with
                // the number of classes and the total with the samples. It also puts counts on
                // nodes that had none, as in a regression tree.
                n.stats.class_counts = std::vector<std::uint64_t>(pick(4), any_index(5));
              }
              return;
            default: break;
          }
          if constexpr (std::is_same_v<N, ir::NodeTreeNode::Leaf>) {
            // The payload is chosen without looking at the task, so regression trees can receive
            // class leaves and classification trees regression values.
            if (pick(2)) {
              n.leaf = ir::LeafPayload::ClassIndex{any_index(3), any_double()};
            } else {
              n.leaf = ir::LeafPayload::RegressionValue{any_double()};
            }
          } else if constexpr (std::is_same_v<N, ir::NodeTreeNode::BinaryBranch>) {
            // A child set to an arbitrary id can point back at an ancestor or at a node that
            // already has a parent. A reader that followed such links unchecked could loop
            // forever, which is the hang this test looks for.
            if (pick(2)) {
              (pick(2) ? n.children.left : n.children.right) = any_index(n_nodes);
            } else {
              std::visit([&](auto& split) { split.feature_index = any_index(3); }, n.split);
            }
          } else {
            if (!n.branches.empty() && pick(2)) {
              n.branches[pick(n.branches.size())].child = any_index(n_nodes);
            } else {
              // The first field is 0 to 3, so the new branch may repeat the value of one already
              // there.
              n.branches.push_back({static_cast<std::uint16_t>(pick(4)), any_index(n_nodes)});
            }
          }
        },
        node);
  };

  auto edit_tree = [&](ir::TreeDefinition& tree) {
    if (auto* nodes = std::get_if<ir::TreeDefinition::NodeTree>(&tree)) {
      const std::size_t n = nodes->nodes.size();
      switch (pick(4)) {
        case 0: nodes->root_node_id = any_index(n); return;
        case 1:
          // The remaining nodes keep their ids, so a parent may be left naming a child that no
          // longer exists. The guard matters because up to three edits can hit the same tree.
          if (n > 0) nodes->nodes.erase(nodes->nodes.begin() + static_cast<std::ptrdiff_t>(pick(n)));
          return;
        default:
          if (n > 0) edit_node(nodes->nodes[pick(n)], n);
          return;
      }
    }
    // What is not a node tree must be oblivious levels; std::get would throw if a third
    // representation were added without an editor here.
    auto& oblivious = std::get<ir::TreeDefinition::ObliviousLevels>(tree);
    const std::size_t n = oblivious.leaves.size();
    // An oblivious tree of d levels has 2^d leaves, so changing one list alone breaks the match:
    // dropping a level from 3 leaves 8 leaves where 4 belong, and dropping a leaf leaves 7 where 8
    // belong.
    switch (pick(6)) {
      case 0:
        if (!oblivious.levels.empty()) oblivious.levels.pop_back();
        return;
      case 1:
        if (!oblivious.levels.empty()) oblivious.levels.push_back(oblivious.levels.back());
        return;
      case 2:
        if (n > 0) oblivious.leaves[pick(n)].leaf_index = any_index(n);
        return;
      case 3:
        if (n > 0) oblivious.leaves.pop_back();
        return;
      case 4:
        if (!oblivious.levels.empty()) {
          std::visit([&](auto& split) { split.feature_index = any_index(3); },
                     oblivious.levels[pick(oblivious.levels.size())].split);
        }
        return;
      default:
        if (n > 0) {
          auto& leaf = oblivious.leaves[pick(n)];
          if (pick(2)) {
            leaf.leaf = ir::LeafPayload::ClassIndex{any_index(3), any_double()};
          } else {
            leaf.stats.class_counts = std::vector<std::uint64_t>(pick(4), 1);
          }
        }
        return;
    }
  };

  // Outcomes 0 to 9 each edit one part of the document, and the remaining three of thirteen go to
  // a tree, where the structure is richest. Edits can stack, so each case guards against lists an
  // earlier edit emptied.
  auto edit_document = [&](ir::ModelPackageIr& d) {
    switch (pick(13)) {
      case 0: d.model.tree_type = tree_types[pick(5)]; return;
      case 1: d.model.task = tasks[pick(2)]; return;
      case 2: d.input_schema.feature_count = any_index(3); return;
      case 3: {
        auto& features = d.preprocessing.numeric_binning.features;
        if (!features.empty() && pick(2)) {
          std::visit([&](auto& f) { f.feature_index = any_index(3); }, features[pick(features.size())]);
        } else if (!features.empty() && pick(2)) {
          // The first entry's number runs up to 299, past what 8 bits hold, and the second is 0,
          // so the entries are usually out of order. The doubles may be NaN or infinite.
          features[pick(features.size())] = ir::FeatureBinning::Numeric{pick(3), {{static_cast<std::uint16_t>(pick(300)), any_double()}, {0, any_double()}}};
        } else if (!features.empty()) {
          features[pick(features.size())] = ir::FeatureBinning::Binary{pick(3)};
        }
        return;
      }
      case 4:
        if (pick(2)) {
          // The entries are copies of one value, so two or more of them are duplicate labels, and
          // the value may be NaN.
          d.output_schema.class_order = std::vector<double>(pick(4), any_double());
        } else {
          d.output_schema.class_order.reset();
        }
        return;
      case 5:
        if (pick(2)) {
          // Weights change here without the trees, and the next case changes trees without the
          // weights, so the two counts can drift apart in either direction.
          d.model.aggregation.tree_weights.push_back(any_double());
        } else if (!d.model.aggregation.tree_weights.empty()) {
          d.model.aggregation.tree_weights.pop_back();
        }
        return;
      case 6:
        if (!d.model.trees.empty() && pick(2)) {
          d.model.trees.pop_back();
        } else if (!d.model.trees.empty()) {
          d.model.trees.push_back(d.model.trees.front());
        }
        return;
      case 7: d.training_metadata.canaries = any_index(3); return;
      case 8: d.training_metadata.max_features = any_index(3); return;
      case 9: d.training_metadata.criterion = criteria[pick(6)]; return;
      default:
        if (!d.model.trees.empty()) edit_tree(d.model.trees[pick(d.model.trees.size())]);
        return;
    }
  };

  // Guards against an empty success: if each edited document were refused, the loop would pass
  // without exercising a single model.
  std::size_t accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    // A copy, so edits never carry over into later rounds.
    ir::ModelPackageIr document = documents[pick(documents.size())];
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits; ++e) edit_document(document);
    SCOPED_TRACE("round " + std::to_string(round));
    // A refusal is a good outcome and is swallowed. An internal error is recorded and the loop
    // goes on; an exception of another type ends the test as a failure.
    try {
      const Model model = ir::model_from_ir(std::move(document));
      ++accepted;
      exercise(model);
    } catch (const IrError&) {
    } catch (const gd::InternalError& e) {
      ADD_FAILURE() << "internal error: " << e.what();
    }
  }
  // The edits leave many documents valid (weights, metadata, later binning entries, ...).
  EXPECT_GT(accepted, 0u);
}

TEST(HostileDocument, SparseInputOfTheLargestRowCount) {
  // A row count at the top of the range must not wrap the flag storage: the
  // call fails to allocate instead of writing outside it.
  ir::ModelPackageIr document = document_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, Criterion::Gini);
  // Turns each feature into a binary one under its old index, since the call below takes binary
  // columns. The trees stay as trained.
  for (auto& entry : document.preprocessing.numeric_binning.features) {
    entry = ir::FeatureBinning::Binary{std::visit([](const auto& f) { return f.feature_index; }, entry)};
  }
  const Model model = ir::model_from_ir(std::move(document));
#if defined(__SANITIZE_ADDRESS__)
  // The skip returns from the test, so nothing below runs in such a build.
  GTEST_SKIP() << "the address sanitizer aborts on the oversized request itself";
#endif
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  // Either exception is right: a standard container throws length_error for a size above its
  // maximum, and the allocator throws bad_alloc for one it cannot serve. Returning normally fails
  // the test.
  try {
    model.predict_sparse_binary_columns(huge, 3, {{5}, {}, {7}});
    ADD_FAILURE() << "a table of 2^64 rows was built";
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

// Most cases plant two defects and expect the error of the check that runs first, so reordering
// checks in the reader changes the reported message and fails here. Each case starts from a newly
// trained document.
TEST(DocumentCheckOrder, TheFirstFailingCheckIsReported) {
  struct Case {
    const char* name;
    TrainAlgorithm algorithm;
    Task task;
    TreeType type;
    std::function<void(ir::ModelPackageIr&)> edit;
    IrError::Kind kind;
    std::string message;
  };
  // Labels are stored in two places; clearing just one would leave the document with labels.
  auto drop_labels = [](ir::ModelPackageIr& d) {
    d.output_schema.class_order.reset();
    d.training_metadata.class_labels.reset();
  };
  // Returns a reference into the document, so edits through it take effect. It throws if the tree
  // holds oblivious levels, so only cases with node trees may use it.
  auto nodes_of = [](ir::ModelPackageIr& d, std::size_t tree) -> std::vector<ir::NodeTreeNode>& {
    return std::get<ir::TreeDefinition::NodeTree>(d.model.trees[tree]).nodes;
  };
  auto leaves_of = [](ir::ModelPackageIr& d) -> std::vector<ir::IndexedLeaf>& {
    return std::get<ir::TreeDefinition::ObliviousLevels>(d.model.trees.front()).leaves;
  };
  // First in storage order, which need not be the leftmost leaf of the tree.
  auto first_leaf = [](std::vector<ir::NodeTreeNode>& nodes) -> ir::NodeTreeNode::Leaf& {
    for (auto& node : nodes) {
      if (auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node)) return *leaf;
    }
    throw std::logic_error("no leaf");
  };
  const std::vector<Case> cases = {
      {"tree type before criterion", TrainAlgorithm::Dt, Task::Regression, TreeType::Cart,
       [](auto& d) { d.model.tree_type = "forest"; d.training_metadata.criterion = "gain"; },
       IrError::Kind::UnsupportedTreeType, "Unsupported tree type: forest."},
      {"criterion before preprocessing", TrainAlgorithm::Dt, Task::Regression, TreeType::Cart,
       [](auto& d) { d.training_metadata.criterion = "Gini"; d.preprocessing.numeric_binning.features.clear(); },
       IrError::Kind::InvalidInferenceOptions, "Invalid inference options: unsupported criterion 'Gini'."},
      {"preprocessing before the tree count", TrainAlgorithm::Dt, Task::Regression, TreeType::Cart,
       [](auto& d) { d.preprocessing.numeric_binning.features.pop_back(); d.model.trees.clear(); },
       IrError::Kind::InvalidPreprocessing,
       "Invalid preprocessing section: every feature must have a preprocessing entry."},
      {"representation before absent labels (dt)", TrainAlgorithm::Dt, Task::Classification, TreeType::Cart,
       [&](auto& d) { drop_labels(d); d.model.tree_type = "oblivious"; },
       IrError::Kind::UnsupportedTreeRepresentation, "Unsupported tree representation: node_tree."},
      {"representation before absent labels (rf)", TrainAlgorithm::Rf, Task::Classification, TreeType::Oblivious,
       [&](auto& d) { drop_labels(d); d.model.tree_type = "cart"; },
       IrError::Kind::UnsupportedTreeRepresentation, "Unsupported tree representation: oblivious_levels."},
      {"booster members before absent labels", TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart,
       [&](auto& d) {
         drop_labels(d);
         // A booster's trees are regression trees even for classification, so a class leaf is
         // invalid in them whatever the labels say.
         first_leaf(nodes_of(d, 1)).leaf = ir::LeafPayload::ClassIndex{0, 3.0};
       },
       IrError::Kind::InvalidLeafPayload, "Invalid leaf payload: regression trees require regression_value leaves."},
      {"first failing member in document order", TrainAlgorithm::Rf, Task::Regression, TreeType::Cart,
       [&](auto& d) {
         // Tree 2 gets an id of 99 and tree 1 a second node 0. The error must come from tree 1,
         // the earlier in the document, although it is edited last.
         std::visit([](auto& n) { n.node_id = 99; }, nodes_of(d, 2).front());
         std::visit([](auto& n) { n.node_id = 0; }, nodes_of(d, 1).at(1));
       },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: duplicate node index 0."},
      {"leaf payload before the slot", TrainAlgorithm::Dt, Task::Classification, TreeType::Cart,
       [&](auto& d) {
         auto& leaf = first_leaf(nodes_of(d, 0));
         // 1 << 20 is 1048576, far beyond the nodes of a tree of depth 3, yet the payload is
         // reported first. The message also shows that negative zero keeps its sign in the text.
         leaf.node_id = 1u << 20;
         leaf.leaf = ir::LeafPayload::ClassIndex{0, -0.0};
       },
       IrError::Kind::InvalidLeafPayload, "Invalid leaf payload: class value -0 does not match class order entry -1."},
      {"oblivious sample-count slots before leaf payloads", TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious,
       [&](auto& d) {
         auto& leaves = leaves_of(d);
         leaves.back().leaf_index = 0;
         leaves.front().leaf = ir::LeafPayload::ClassIndex{0, 1.0};
       },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: duplicate node index 0."},
      {"oblivious leaf slots before class indexes", TrainAlgorithm::Dt, Task::Classification,
       TreeType::Oblivious,
       [&](auto& d) {
         // The opposite order to node trees: the bad slot on the last leaf is reported before the
         // bad class index on the first, so slots are checked across the leaves before any class
         // index.
         auto& leaves = leaves_of(d);
         leaves.front().leaf = ir::LeafPayload::ClassIndex{7, 1.0};
         leaves.back().leaf_index = 1000;
       },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: node index 1000 is out of bounds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ensembles take Auto, and single trees get a criterion that suits their task, so training
    // succeeds and only the edit can cause the refusal.
    const Criterion criterion = c.algorithm != TrainAlgorithm::Dt ? Criterion::Auto
                                : c.task == Task::Regression     ? Criterion::Mean
                                                                 : Criterion::Gini;
    ir::ModelPackageIr document = document_of(c.algorithm, c.task, c.type, criterion);
    c.edit(document);
    try {
      ir::model_from_ir(std::move(document));
      ADD_FAILURE() << "accepted";
    } catch (const IrError& e) {
      // Several cases share a kind, such as InvalidTreeNode, so the message is compared too; it
      // tells which check fired.
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

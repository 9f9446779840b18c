/*
 * Checks trained models from training through export to an IR document, import and prediction.
 * Most tests share the helpers that build a table, train with fixed settings and export a
 * document. Round trips compare documents as text and predictions bit by bit, while error cases
 * edit a valid document and expect an exact kind and message. The later tests compare the raw
 * input forms with table prediction and import a very deep hand-made tree. The rows are generated
 * anew for each use, so the tests rely on the generator giving the same rows each time.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gravelwick/core/model/inference_table.hpp"
#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/ir/write.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/table.hpp"
#include "model_test_rows.hpp"
#include "nested_rows.hpp"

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

// Features and targets are both built with this count, and targets() indexes the rows up to it, so
// the two must stay in step.
constexpr std::size_t kRows = 80;

// Three features: f0 numeric, f1 binary, f2 numeric with a few repeats.
std::vector<std::vector<double>> feature_rows() { return model_test_rows::three_feature_rows(kRows); }

// For regression, the i % 5 term spreads targets by up to 0.4 between rows with equal features;
// row 7, for example, gets 2 * 0.1 = 0.2 on top. The three_classes flag has no effect there.
std::vector<double> targets(Task task, bool three_classes) {
  std::vector<double> y;
  const auto rows = feature_rows();
  for (std::size_t i = 0; i < kRows; ++i) {
    const auto& r = rows[i];
    if (task == Task::Regression) {
      y.push_back(2.0 * r[0] + 5.0 * r[1] - r[2] + static_cast<double>(i % 5) * 0.1);
    } else {
      y.push_back(model_test_rows::class_of(r, three_classes));
    }
  }
  return y;
}

gd::Table make_table(Task task, bool three_classes = false, std::size_t canaries = 0) {
  return gd::Table::with_options(feature_rows(), targets(task, three_classes), canaries, std::nullopt);
}

// One training recipe. The name is used only in failure traces, so it need not be unique or match
// an enum name.
struct TrainSetup {
  TrainAlgorithm algorithm;
  Task task;
  TreeType tree_type;
  Criterion criterion;
  const char* name;
};

// Passing nullopt as the seed trains without one; otherwise 7 is used, so training the same setup
// twice can be compared.
Model train(const TrainSetup& s, const gd::TableAccess& table, std::optional<std::uint64_t> seed = 7) {
  gc::TrainConfig config;
  config.algorithm = s.algorithm;
  config.task = s.task;
  config.tree_type = s.tree_type;
  config.criterion = s.criterion;
  config.physical_cores = 1;
  // Other tests quote these settings: the getters expect a depth of 4 and 5 trees, and the
  // "booster weights" case expects "5 trees but 6 tree weights". Change them together.
  config.max_depth = 4;
  config.n_trees = 5;
  config.seed = seed;
  // Out-of-bag scoring is requested for random forests alone.
  config.compute_oob = s.algorithm == TrainAlgorithm::Rf;
  return gc::train(table, config);
}

// Id3 and C45 are listed only for classification with a single tree or a forest, and the booster
// uses the other three tree types. That gives 8 single-tree, 8 forest and 6 booster setups. A new
// combination must be added by hand to be covered by the round trip.
const std::vector<TrainSetup> kEverySetup = {
    {TrainAlgorithm::Dt, Task::Classification, TreeType::Id3, Criterion::Entropy, "dt id3"},
    {TrainAlgorithm::Dt, Task::Classification, TreeType::C45, Criterion::Entropy, "dt c45"},
    {TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, Criterion::Gini, "dt cart"},
    {TrainAlgorithm::Dt, Task::Classification, TreeType::Randomized, Criterion::Gini, "dt randomized"},
    {TrainAlgorithm::Dt, Task::Classification, TreeType::Oblivious, Criterion::Gini, "dt oblivious"},
    {TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, Criterion::Mean, "dt reg cart"},
    {TrainAlgorithm::Dt, Task::Regression, TreeType::Randomized, Criterion::Median, "dt reg randomized"},
    {TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious, Criterion::Mean, "dt reg oblivious"},
    {TrainAlgorithm::Rf, Task::Classification, TreeType::Id3, Criterion::Auto, "rf id3"},
    {TrainAlgorithm::Rf, Task::Classification, TreeType::C45, Criterion::Auto, "rf c45"},
    {TrainAlgorithm::Rf, Task::Classification, TreeType::Cart, Criterion::Auto, "rf cart"},
    {TrainAlgorithm::Rf, Task::Classification, TreeType::Randomized, Criterion::Auto, "rf randomized"},
    {TrainAlgorithm::Rf, Task::Classification, TreeType::Oblivious, Criterion::Auto, "rf oblivious"},
    {TrainAlgorithm::Rf, Task::Regression, TreeType::Cart, Criterion::Auto, "rf reg cart"},
    {TrainAlgorithm::Rf, Task::Regression, TreeType::Randomized, Criterion::Median, "rf reg randomized"},
    {TrainAlgorithm::Rf, Task::Regression, TreeType::Oblivious, Criterion::Auto, "rf reg oblivious"},
    {TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart, Criterion::Auto, "gbm cart"},
    {TrainAlgorithm::Gbm, Task::Classification, TreeType::Randomized, Criterion::Auto, "gbm randomized"},
    {TrainAlgorithm::Gbm, Task::Classification, TreeType::Oblivious, Criterion::Auto, "gbm oblivious"},
    {TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart, Criterion::Auto, "gbm reg cart"},
    {TrainAlgorithm::Gbm, Task::Regression, TreeType::Randomized, Criterion::Auto, "gbm reg randomized"},
    {TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious, Criterion::Auto, "gbm reg oblivious"},
};

// Gradient boosting classification needs two class labels, so only the other algorithms are given
// the three-class target.
bool three_classes(const TrainSetup& s) { return s.algorithm != TrainAlgorithm::Gbm; }

std::vector<std::uint8_t> cbor(const ir::ModelPackageIr& document) { return ir::to_cbor(document); }

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// A valid document of each kind, to be edited by the error cases.
ir::ModelPackageIr document_of(const TrainSetup& s) {
  // Each call trains a new model and returns its own document, so a test can edit the result
  // without affecting another case.
  const gd::Table table = make_table(s.task, three_classes(s));
  return ir::model_to_ir(train(s, table));
}

// Named recipes for tests that need one particular kind. The data is chosen by the caller:
// document_of trains this one on three classes, while the prediction and settings tests give it a
// two-class table.
const TrainSetup kDtCart = {TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, Criterion::Gini, "dt cart"};
const TrainSetup kDtRegression = {TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, Criterion::Mean, "dt reg"};
const TrainSetup kRfCart = {TrainAlgorithm::Rf, Task::Classification, TreeType::Cart, Criterion::Auto, "rf cart"};
const TrainSetup kRfRegression = {TrainAlgorithm::Rf, Task::Regression, TreeType::Cart, Criterion::Auto, "rf reg"};
const TrainSetup kGbmClass = {TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart, Criterion::Auto, "gbm"};
const TrainSetup kGbmRegression = {TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart, Criterion::Auto, "gbm reg"};

}  // namespace

TEST(ModelRoundTrip, EveryAlgorithmAndTreeTypeGivesTheSameDocumentAndPredictions) {
  for (std::size_t canaries : {0, 2}) {
    for (const TrainSetup& s : kEverySetup) {
      SCOPED_TRACE(std::string(s.name) + " canaries " + std::to_string(canaries));
      const gd::Table table = make_table(s.task, three_classes(s), canaries);
      const Model model = train(s, table);
      const ir::ModelPackageIr first = ir::model_to_ir(model);
      // The document is passed without std::move because it is compared with the second export
      // below.
      const Model rebuilt = ir::model_from_ir(first);
      const ir::ModelPackageIr second = ir::model_to_ir(rebuilt);
      // Equal exports show that the import kept everything the export writes. JSON and CBOR are
      // separate encodings, so both are compared.
      EXPECT_EQ(ir::to_json(first), ir::to_json(second));
      EXPECT_TRUE(cbor(first) == cbor(second));
      EXPECT_EQ(rebuilt.kind(), model.kind());

      EXPECT_TRUE(same_bits(model.predict_table(table), rebuilt.predict_table(table)));
      // Raw rows hold just the three features, whatever canary count the table was built with, and
      // must still give the same predictions as the table.
      const auto raw = rebuilt.predict_rows(feature_rows());
      EXPECT_TRUE(same_bits(model.predict_table(table), raw));
      // Regression models throw when asked for probabilities, so this part is limited to
      // classification.
      if (s.task == Task::Classification) {
        const auto p1 = gc::nested_rows(model.predict_proba_table(table));
        const auto p2 = gc::nested_rows(rebuilt.predict_proba_rows(feature_rows()));
        // The loop indexes both results, so a size mismatch has to stop the test here.
        ASSERT_EQ(p1.size(), p2.size());
        for (std::size_t r = 0; r < p1.size(); ++r) EXPECT_TRUE(same_bits(p1[r], p2[r])) << r;
      }
      EXPECT_EQ(model.training_metadata(), rebuilt.training_metadata());
    }
  }
}

TEST(ModelToIr, SectionsWrittenForEachKind) {
  // The expected sections for one setup. Capabilities are compared as a vector, so their order
  // matters as well as their content.
  struct Expect {
    TrainSetup setup;
    const char* representation;
    const char* aggregation;
    bool normalize;
    std::vector<std::string> capabilities;
  };
  // The expectations follow a few rules. Id3 and C45 list multiway splits where the other tree
  // types list threshold splits, and the leaf capability follows the task, even for the booster.
  // Only the booster turns off normalizing by the weight sum, because its tree outputs are added
  // up instead of averaged.
  const std::vector<Expect> cases = {
      {kDtCart, "node_tree", "identity_single_tree", true,
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "class_index_leaves"}},
      {{TrainAlgorithm::Dt, Task::Classification, TreeType::Id3, Criterion::Entropy, "id3"}, "node_tree",
       "identity_single_tree", true,
       {"node_tree", "training_rank_bin_128", "binned_multiway_splits", "boolean_features", "class_index_leaves"}},
      {{TrainAlgorithm::Rf, Task::Classification, TreeType::C45, Criterion::Auto, "rf c45"}, "node_tree",
       "average_class_probabilities", true,
       {"node_tree", "training_rank_bin_128", "binned_multiway_splits", "boolean_features", "class_index_leaves"}},
      {{TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious, Criterion::Mean, "reg oblivious"},
       "oblivious_levels", "identity_single_tree", true,
       {"oblivious_levels", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "regression_value_leaves"}},
      {kRfRegression, "node_tree", "average", true,
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "regression_value_leaves"}},
      {kGbmClass, "node_tree", "sum_tree_outputs_then_sigmoid", false,
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "class_index_leaves"}},
      {kGbmRegression, "node_tree", "sum_tree_outputs", false,
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "regression_value_leaves"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup.name);
    const ir::ModelPackageIr d = document_of(c.setup);
    EXPECT_EQ(d.ir_version, "1.0.0");
    EXPECT_EQ(d.format_name, "gravelwick-ir");
    EXPECT_EQ(d.producer.library, "gravelwick-core");
    EXPECT_EQ(d.producer.library_version, "0.1.0");
    EXPECT_EQ(d.model.representation, c.representation);
    EXPECT_EQ(d.model.aggregation.kind, c.aggregation);
    EXPECT_EQ(d.model.aggregation.normalize_by_weight_sum, c.normalize);
    // The import rejects a booster whose weight count differs from its tree count, so the export
    // has to write one weight for each tree.
    EXPECT_EQ(d.model.aggregation.tree_weights.size(), d.model.trees.size());
    // Only a booster starts from a base score, so the field is empty for a single tree and for a
    // forest.
    EXPECT_EQ(d.model.aggregation.base_score.has_value(), c.setup.algorithm == TrainAlgorithm::Gbm);
    EXPECT_EQ(d.model.is_ensemble, c.setup.algorithm != TrainAlgorithm::Dt);
    EXPECT_EQ(d.model.num_features, 3u);
    EXPECT_EQ(d.model.num_outputs, 1u);
    EXPECT_EQ(d.integrity.compatibility.required_capabilities, c.capabilities);
    for (const auto& tree : d.model.trees) {
      // Members are identified by position; weights live in the aggregation.
      std::visit([](const auto& t) {
        // Holds for node trees and oblivious trees alike, which is why the check goes through
        // std::visit with a generic lambda.
        EXPECT_EQ(t.tree_id, 0u);
        EXPECT_EQ(t.weight, 1.0);
      }, tree);
    }
    const bool classification = c.setup.task == Task::Classification;
    EXPECT_EQ(d.output_schema.class_order.has_value(), classification);
    // Guards the access to the first step below. That step maps a class index to a label for
    // classification and is of another kind for regression.
    ASSERT_EQ(d.postprocessing.steps.size(), 1u);
    EXPECT_EQ(std::holds_alternative<ir::PostprocessingStep::MapClassIndexToLabel>(d.postprocessing.steps[0]),
              classification);
    ASSERT_EQ(d.input_schema.features.size(), 3u);
    EXPECT_EQ(d.input_schema.features[1].name, "f1");
    // Feature f1 holds only zeros and ones, so it is exported as bool and gets a binary binning
    // entry instead of numeric boundaries.
    EXPECT_EQ(d.input_schema.features[1].dtype, "bool");
    EXPECT_EQ(d.input_schema.features[2].logical_type, "numeric");
    EXPECT_TRUE(std::holds_alternative<ir::FeatureBinning::Binary>(d.preprocessing.numeric_binning.features[1]));
    // The notes are pinned by size alone, so an edit that changes their length has to be matched
    // here.
    EXPECT_EQ(d.inference_options.determinism.notes.size(), 107u);
    EXPECT_EQ(d.preprocessing.notes.size(), 171u);
    // Trains a second time and expects equal metadata, which relies on the fixed seed and settings
    // making training repeatable.
    EXPECT_EQ(d.training_metadata, train(c.setup, make_table(c.setup.task, three_classes(c.setup))).training_metadata());
  }
  // All-numeric input has four capabilities.
  gd::Table numeric = gd::Table::with_options({{0.5, 2.0}, {1.5, 3.0}, {2.5, 4.0}, {3.5, 5.0}}, {1.0, 2.0, 3.0, 4.0},
                                              0, std::nullopt);
  // Neither column of this table is limited to 0 and 1, so boolean_features drops out of the list.
  const auto d = ir::model_to_ir(train(kDtRegression, numeric));
  EXPECT_EQ(d.integrity.compatibility.required_capabilities,
            (std::vector<std::string>{"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits",
                                      "regression_value_leaves"}));
  // Converting twice gives equal documents.
  EXPECT_EQ(ir::to_json(d), ir::to_json(ir::model_to_ir(train(kDtRegression, numeric))));
}

TEST(ModelToIr, BoosterWithoutTrees) {
  // n_trees 0 keeps no tree: the representation follows the tree type.
  for (TreeType type : {TreeType::Cart, TreeType::Oblivious}) {
    // Configured here instead of through the train helper, which fixes the number of trees at 5.
    gc::TrainConfig config;
    config.algorithm = TrainAlgorithm::Gbm;
    config.task = Task::Regression;
    config.tree_type = type;
    config.physical_cores = 1;
    config.n_trees = 0;
    const gd::Table table = make_table(Task::Regression);
    const Model model = gc::train(table, config);
    const auto d = ir::model_to_ir(model);
    EXPECT_TRUE(d.model.trees.empty());
    EXPECT_TRUE(d.model.aggregation.tree_weights.empty());
    EXPECT_EQ(d.model.representation, type == TreeType::Oblivious ? "oblivious_levels" : "node_tree");
    EXPECT_TRUE(d.model.is_ensemble);
    // Must stop the test if the score is absent, because it is dereferenced below.
    ASSERT_TRUE(d.model.aggregation.base_score.has_value());
    EXPECT_EQ(model.tree_count(), 0u);
    const Model rebuilt = ir::model_from_ir(d);
    EXPECT_EQ(ir::to_json(ir::model_to_ir(rebuilt)), ir::to_json(d));
    // With no tree to add anything, each of the 80 rows is predicted as exactly the base score.
    EXPECT_EQ(rebuilt.predict_table(table), std::vector<double>(kRows, *d.model.aggregation.base_score));
  }
}

// Some numbers in the messages are derived. A binning entry for feature 5 implies 5 + 1 = 6
// features against the 3 declared. Copying the only tree gives 2, and one extra weight on a
// five-tree booster gives 6. A declared count of 2^60 must end in the ordinary preprocessing
// error, so the import cannot first reserve room for that many features.
TEST(ModelFromIr, EveryErrorFromAnEditedDocument) {
  // Each case names the setup that yields a valid document, the edit that breaks it, and the error
  // expected from the import.
  struct Case {
    const char* name;
    TrainSetup setup;
    std::function<void(ir::ModelPackageIr&)> edit;
    IrError::Kind kind;
    std::string message;
  };
  // Returns a reference into the document, so changes made through it reach the import. std::get
  // throws if the first tree is oblivious, so this suits only setups that export node trees.
  auto first_node_tree = [](ir::ModelPackageIr& d) -> ir::TreeDefinition::NodeTree& {
    return std::get<ir::TreeDefinition::NodeTree>(d.model.trees.front());
  };
  // Cases that break two things at once fix the order of the checks: version before format,
  // missing values before categorical features, and threshold comparison before algorithm.
  // Reordering checks in the import would change which error comes out.
  const std::vector<Case> cases = {
      {"version", kDtCart, [](auto& d) { d.ir_version = "1.0"; d.format_name = "other"; },
       IrError::Kind::UnsupportedIrVersion, "Unsupported IR version: 1.0."},
      {"format", kDtCart, [](auto& d) { d.format_name = "onnx"; }, IrError::Kind::UnsupportedIrFormat,
       "Unsupported IR format: onnx."},
      {"missing and categorical", kDtCart,
       [](auto& d) { d.model.supports_missing = true; d.model.supports_categorical = true; },
       IrError::Kind::InvalidInferenceOptions, "Invalid inference options: missing values are not supported in IR v1."},
      {"categorical", kDtCart, [](auto& d) { d.model.supports_categorical = true; },
       IrError::Kind::InvalidInferenceOptions,
       "Invalid inference options: categorical features are not supported in IR v1."},
      {"threshold before algorithm", kDtCart,
       [](auto& d) { d.inference_options.threshold_comparison = "lt_left"; d.model.algorithm = "xgb"; },
       IrError::Kind::InvalidInferenceOptions, "Invalid inference options: unsupported threshold comparison 'lt_left'."},
      {"nan policy", kDtCart, [](auto& d) { d.inference_options.nan_policy = "as_missing"; },
       IrError::Kind::InvalidInferenceOptions, "Invalid inference options: unsupported nan policy 'as_missing'."},
      {"algorithm", kDtCart, [](auto& d) { d.model.algorithm = "DT"; }, IrError::Kind::UnsupportedAlgorithm,
       "Unsupported algorithm: DT."},
      {"task", kDtCart, [](auto& d) { d.model.task = "ranking"; }, IrError::Kind::UnsupportedTask,
       "Unsupported task: ranking."},
      {"tree type auto", kDtCart, [](auto& d) { d.model.tree_type = "auto"; }, IrError::Kind::UnsupportedTreeType,
       "Unsupported tree type: auto."},
      {"criterion", kDtCart, [](auto& d) { d.training_metadata.criterion = "gain"; },
       IrError::Kind::InvalidInferenceOptions, "Invalid inference options: unsupported criterion 'gain'."},
      {"binning index beyond", kDtCart,
       [](auto& d) { d.preprocessing.numeric_binning.features.push_back(ir::FeatureBinning::Binary{5}); },
       IrError::Kind::InvalidFeatureCount, "Input schema declares 3 features, but preprocessing declares 6."},
      {"binning entry missing", kDtCart, [](auto& d) { d.preprocessing.numeric_binning.features.pop_back(); },
       IrError::Kind::InvalidPreprocessing,
       "Invalid preprocessing section: every feature must have a preprocessing entry."},
      {"huge declared feature count", kDtCart, [](auto& d) { d.input_schema.feature_count = 1ull << 60; },
       IrError::Kind::InvalidPreprocessing,
       "Invalid preprocessing section: every feature must have a preprocessing entry."},
      {"dt with two trees", kDtCart, [](auto& d) { d.model.trees.push_back(d.model.trees.front()); },
       IrError::Kind::InvalidTreeCount, "Expected exactly one tree in the IR, found 2."},
      {"dt with no tree", kDtCart, [](auto& d) { d.model.trees.clear(); }, IrError::Kind::InvalidTreeCount,
       "Expected exactly one tree in the IR, found 0."},
      {"dt labels absent", kDtCart,
       [](auto& d) { d.output_schema.class_order.reset(); d.training_metadata.class_labels.reset(); },
       IrError::Kind::MissingClassLabels, "Classification IR requires explicit class labels."},
      {"rf labels absent", kRfCart,
       [](auto& d) { d.output_schema.class_order.reset(); d.training_metadata.class_labels.reset(); },
       IrError::Kind::MissingClassLabels, "Classification IR requires explicit class labels."},
      {"gbm labels absent", kGbmClass,
       [](auto& d) { d.output_schema.class_order.reset(); d.training_metadata.class_labels.reset(); },
       IrError::Kind::MissingClassLabels, "Classification IR requires explicit class labels."},
      {"representation against tree type", kDtCart, [](auto& d) { d.model.tree_type = "oblivious"; },
       IrError::Kind::UnsupportedTreeRepresentation, "Unsupported tree representation: node_tree."},
      {"leaf payload", kDtRegression,
       [&](auto& d) {
         for (auto& node : first_node_tree(d).nodes) {
           // get_if gives null for branch nodes, so the loop walks on to the first leaf. Changing
           // that one leaf to a class index is enough to make the regression tree invalid.
           if (auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node)) {
             leaf->leaf = ir::LeafPayload::ClassIndex{0, 1.0};
             break;
           }
         }
       },
       IrError::Kind::InvalidLeafPayload, "Invalid leaf payload: regression trees require regression_value leaves."},
      {"duplicate node", kDtRegression,
       [&](auto& d) {
         auto& nodes = first_node_tree(d).nodes;
         // The last node takes the id 0, which another node already has. All node kinds have a
         // node_id, so the visitor need not know which kind comes last.
         std::visit([](auto& n) { n.node_id = 0; }, nodes.back());
       },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: duplicate node index 0."},
      {"forest without trees", kRfRegression,
       [](auto& d) { d.model.trees.clear(); d.model.aggregation.tree_weights.clear(); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: a random forest needs at least one tree."},
      {"booster with one label", kGbmClass,
       [](auto& d) { d.output_schema.class_order = std::vector<double>{3.0}; },
       IrError::Kind::InvalidLeafPayload,
       "Invalid leaf payload: gradient boosting classification needs two class labels, found 1."},
      {"booster weights", kGbmRegression, [](auto& d) { d.model.aggregation.tree_weights.push_back(0.1); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: gradient boosting has 5 trees but 6 tree weights."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document for each case keeps one edit from leaking into the next.
    ir::ModelPackageIr document = document_of(c.setup);
    c.edit(document);
    try {
      ir::model_from_ir(std::move(document));
      // Reached only if the import accepts the edited document. An exception of another type is
      // not caught here and fails the test through the framework.
      ADD_FAILURE() << "accepted";
    } catch (const IrError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ModelFromIr, DefaultsForAbsentSettings) {
  // A later binning entry for the same feature replaces the earlier one.
  ir::ModelPackageIr doubled = document_of(kDtRegression);
  // Index 2 already has an entry, so the added one replaces it, in contrast to an index beyond the
  // declared features, which is an error. The single boundary at 100.0 makes the replacement easy
  // to recognise.
  doubled.preprocessing.numeric_binning.features.push_back(ir::FeatureBinning::Numeric{2, {{0, 100.0}}});
  const Model replaced = ir::model_from_ir(std::move(doubled));
  EXPECT_EQ(replaced.feature_preprocessing()[2].boundaries(), (std::vector<gc::NumericBinBoundary>{{0, 100.0}}));

  ir::ModelPackageIr rf = document_of(kRfCart);
  for (auto* d : {&rf}) {
    d->training_metadata.max_depth.reset();
    d->training_metadata.min_samples_split.reset();
    d->training_metadata.min_samples_leaf.reset();
    d->training_metadata.max_features.reset();
  }
  const Model forest = ir::model_from_ir(std::move(rf));
  // Without a stored value, max_features falls back to the number of features, which is 3 here.
  EXPECT_EQ(forest.random_forest()->max_features, 3u);
  const auto& member = *forest.random_forest()->trees.front().classifier();
  // The forest was trained with a depth of 4, so 8 can only come from the import's own default.
  EXPECT_EQ(member.options.max_depth, 8u);
  EXPECT_EQ(member.options.min_samples_split, 2u);
  EXPECT_EQ(member.options.min_samples_leaf, 1u);

  ir::ModelPackageIr gbm = document_of(kGbmRegression);
  gbm.model.aggregation.base_score.reset();
  gbm.training_metadata.learning_rate.reset();
  gbm.training_metadata.top_gradient_fraction.reset();
  gbm.training_metadata.other_gradient_fraction.reset();
  gbm.training_metadata.bootstrap.reset();
  gbm.training_metadata.max_features.reset();
  const Model booster = ir::model_from_ir(std::move(gbm));
  const auto& b = *booster.gradient_boosted_trees();
  // An absent base score is read as zero and is not an error, so the predictions are then the tree
  // outputs alone.
  EXPECT_EQ(b.base_score, 0.0);
  EXPECT_EQ(b.learning_rate, 0.1);
  EXPECT_EQ(b.top_gradient_fraction, 0.2);
  EXPECT_EQ(b.other_gradient_fraction, 0.1);
  EXPECT_FALSE(b.bootstrap);
  EXPECT_EQ(b.max_features, 3u);
}

TEST(ModelPredict, LabelsProbabilitiesAndErrorOrder) {
  const gd::Table cls = make_table(Task::Classification);
  const Model tree = train(kDtCart, cls);
  // The two classes are labelled 3 and 7, so this shows that predictions are label values and not
  // the class indexes stored in the leaves.
  for (double label : tree.predict_table(cls)) EXPECT_TRUE(label == 3.0 || label == 7.0) << label;
  EXPECT_EQ(tree.class_labels(), (std::vector<double>{3.0, 7.0}));
  // No rows is valid input and gives an empty result.
  EXPECT_TRUE(tree.predict_rows({}).empty());

  const Model booster = train(kGbmClass, cls);
  for (const auto& row : booster.predict_proba_table(cls)) {
    ASSERT_EQ(row.size(), 2u);
    // Exact equality is intended: the first probability has to be the complement of the second,
    // with no rounding difference.
    EXPECT_EQ(row[0], 1.0 - row[1]);
  }
  // The table is a temporary that is destroyed at the end of this statement, so the model must not
  // keep a reference into it.
  const Model forest = train(kRfCart, make_table(Task::Classification, true));
  EXPECT_EQ(forest.class_labels(), forest.random_forest()->trees.front().class_labels());

  const gd::Table reg = make_table(Task::Regression);
  for (const TrainSetup& s : {kDtRegression, kRfRegression, kGbmRegression}) {
    SCOPED_TRACE(s.name);
    const Model model = train(s, reg);
    EXPECT_FALSE(model.class_labels().has_value());
    try {
      model.predict_proba_table(reg);
      ADD_FAILURE();
    } catch (const gc::PredictError& e) {
      EXPECT_STREQ(e.what(), "predict_proba is only available for classification models.");
    }
    // Input errors come before the model-kind check.
    try {
      // A single row with two values already counts as ragged, because rows are measured against
      // the model's three features. The kind shows that the row check ran before the refusal for
      // regression.
      model.predict_proba_rows({{1.0, 0.0}});
      ADD_FAILURE();
    } catch (const gc::PredictError& e) {
      EXPECT_EQ(e.kind(), gc::PredictError::Kind::RaggedRows);
    }
    // This row has the right width, so it passes the input checks, and the call then fails because
    // the model is a regression model.
    EXPECT_THROW(model.predict_proba_rows({{1.0, 0.0, 2.0}}), gc::PredictError);
  }
}

TEST(ModelSettings, GettersAndJsonText) {
  const gd::Table cls = make_table(Task::Classification);
  const Model tree = train(kDtCart, cls);
  EXPECT_FALSE(tree.bootstrap());
  // The train helper passes the seed 7, but a single Cart tree reports none.
  EXPECT_FALSE(tree.seed().has_value());
  EXPECT_EQ(tree.max_depth(), std::optional<std::uint64_t>(4));
  EXPECT_EQ(tree.canaries(), 0u);
  EXPECT_EQ(tree.tree_count(), 1u);
  const Model forest = train(kRfCart, cls, std::nullopt);
  EXPECT_FALSE(forest.seed().has_value());
  EXPECT_FALSE(forest.bootstrap());
  EXPECT_EQ(forest.n_trees(), std::optional<std::uint64_t>(5));
  EXPECT_EQ(forest.tree_count(), 5u);
  const Model booster = train(kGbmClass, cls);
  // The helper sets no learning rate, so this is the configuration's default as the model reports
  // it.
  EXPECT_EQ(booster.learning_rate(), std::optional<double>(0.1));
  EXPECT_EQ(booster.seed(), std::optional<std::uint64_t>(7));

  const std::string compact = tree.to_ir_json();
  // rfind with position 0 tests for a prefix, so only the start of the document is pinned. The two
  // comparisons with serialize below cover the full text.
  EXPECT_EQ(compact.rfind("{\"ir_version\":\"1.0.0\",\"format_name\":\"gravelwick-ir\",", 0), 0u);
  EXPECT_EQ(compact, tree.serialize());
  const std::string pretty = tree.to_ir_json_pretty();
  EXPECT_EQ(pretty.rfind("{\n  \"ir_version\": \"1.0.0\",\n", 0), 0u);
  EXPECT_EQ(pretty, tree.serialize_pretty());

  try {
    tree.tree_definition(1);
    ADD_FAILURE();
  } catch (const gc::IntrospectionError& e) {
    EXPECT_STREQ(e.what(), "Tree index 1 is out of bounds for model with 1 trees.");
  }
  const auto summary = tree.tree_structure(0);
  EXPECT_EQ(summary.representation, "node_tree");
  EXPECT_EQ(summary.node_count, summary.leaf_count + summary.internal_node_count);
  EXPECT_LE(summary.actual_depth, 4u);
  // Leaves are numbered separately from nodes. The first leaf reports its own node index, and
  // looking that node up must give a leaf with the same id; std::get throws if it is a branch.
  EXPECT_EQ(tree.tree_leaf(0, 0).leaf_index,
            std::get<ir::NodeTreeNode::Leaf>(tree.tree_node(0, tree.tree_leaf(0, 0).leaf_index)).node_id);
  // Index 4 is the last of the five trees. The statistics count one prediction for each leaf, not
  // one for each training row.
  EXPECT_EQ(forest.tree_prediction_stats(4).count, forest.tree_structure(4).leaf_count);
}

TEST(ModelPredict, EveryRawInputKindMatchesTheTrainingTable) {
  // All-binary features make a sparse training table.
  std::vector<std::vector<double>> rows;
  std::vector<double> y;
  // For each feature, the indexes of the rows that hold a 1, in ascending order. It is the same
  // data as rows, stored by column.
  std::vector<std::vector<std::size_t>> ones(3);
  for (std::size_t i = 0; i < 40; ++i) {
    // f0 is 1 on odd rows, f1 on multiples of 3 and f2 on multiples of 5. Row 15 is therefore {1,
    // 1, 1} and row 4 is {0, 0, 0}.
    const std::vector<double> row = {i % 2 ? 1.0 : 0.0, i % 3 ? 0.0 : 1.0, i % 5 ? 0.0 : 1.0};
    for (std::size_t f = 0; f < 3; ++f) {
      if (row[f] == 1.0) ones[f].push_back(i);
    }
    rows.push_back(row);
    // Only f1 can lift the sum above 1: f0 alone gives exactly 1, which is not greater, while f1
    // alone gives 2. The target is therefore 1 exactly where f1 is 1.
    y.push_back(row[0] + 2.0 * row[1] > 1.0 ? 1.0 : 0.0);
  }
  const gd::Table table = gd::Table::with_options(rows, y, 0, std::nullopt);
  // The rest of the test is about models trained on sparse storage, so it stops if the table was
  // not stored that way.
  ASSERT_TRUE(table.is_sparse());
  for (const TrainSetup& s : {kDtCart, kRfCart, kGbmClass}) {
    SCOPED_TRACE(s.name);
    const Model model = train(s, table);
    const std::vector<double> expected = model.predict_table(table);
    EXPECT_TRUE(same_bits(model.predict_rows(rows), expected));
    // The sparse form cannot show how many rows there are when trailing rows are all zero, so the
    // row and feature counts are passed separately.
    EXPECT_TRUE(same_bits(model.predict_sparse_binary_columns(40, 3, ones), expected));
    gc::NamedColumns named;
    for (std::size_t f = 0; f < 3; ++f) {
      std::vector<double> column;
      for (const auto& row : rows) column.push_back(row[f]);
      // The keys follow the f0, f1, f2 names that the exported schema uses. A column under another
      // name would be an unexpected feature.
      named["f" + std::to_string(f)] = column;
    }
    EXPECT_TRUE(same_bits(model.predict_named_columns(named), expected));
    const auto proba = gc::nested_rows(model.predict_proba_sparse_binary_columns(40, 3, ones));
    const auto proba_named = gc::nested_rows(model.predict_proba_named_columns(named));
    ASSERT_EQ(proba.size(), 40u);
    for (std::size_t r = 0; r < 40; ++r) EXPECT_TRUE(same_bits(proba[r], proba_named[r]));

    const Model rebuilt = ir::model_from_ir(ir::model_to_ir(model));
    EXPECT_EQ(ir::to_json(ir::model_to_ir(rebuilt)), ir::to_json(ir::model_to_ir(model)));
    EXPECT_TRUE(same_bits(rebuilt.predict_sparse_binary_columns(40, 3, ones), expected));
  }
}

TEST(ModelFromIr, DeepHandMadeTreesAreWalkedWithoutRecursion) {
  // A regression chain 100000 levels deep: every branch sends bin <= 0 to a
  // leaf and the rest down the chain.
  const std::uint64_t depth = 100000;
  // Starts from a valid regression document and replaces only its trees, so the schema, the
  // binning and the metadata stay consistent.
  ir::ModelPackageIr document = document_of(kDtRegression);
  ir::TreeDefinition::NodeTree chain;
  chain.weight = 1.0;
  chain.root_node_id = 0;
  for (std::uint64_t i = 0; i < depth; ++i) {
    ir::NodeTreeNode::BinaryBranch branch;
    // Branch i has the id 2i, its leaf 2i + 1 and the next branch 2i + 2. The last branch, i =
    // 99999, is node 199998 and points to 199999 and 200000.
    branch.node_id = 2 * i;
    branch.depth = i;
    branch.split = ir::BinarySplit::NumericBinThreshold{0, "f0", "<=", 0, std::nullopt, "uint16"};
    branch.children = {2 * i + 1, 2 * i + 2};
    branch.stats.sample_count = 1;
    chain.nodes.push_back(branch);
    chain.nodes.push_back(ir::NodeTreeNode::Leaf{2 * i + 1, i + 1, ir::LeafPayload::RegressionValue{1.0}, {1}});
  }
  // Closes the chain as node 200000, the right child of the last branch, and is the only leaf with
  // the value 2.0.
  chain.nodes.push_back(ir::NodeTreeNode::Leaf{2 * depth, depth, ir::LeafPayload::RegressionValue{2.0}, {1}});
  document.model.trees = {chain};
  const Model model = ir::model_from_ir(std::move(document));
  // The value 100.0 falls above bin 0 at every branch and runs down to the last leaf, giving 2.0.
  // The value -100.0 stays in bin 0 and leaves at the first branch with 1.0.
  EXPECT_EQ(model.predict_rows({{100.0, 0.0, 0.0}, {-100.0, 0.0, 0.0}}), (std::vector<double>{2.0, 1.0}));
  const auto summary = model.tree_structure(0);
  // The path length counts branches passed on the way, so it equals the chain depth. Each branch
  // adds one leaf and the end of the chain adds one more.
  EXPECT_EQ(summary.longest_path, depth);
  EXPECT_EQ(summary.leaf_count, depth + 1);
  // The export recomputes depths by walking from the root.
  const auto exported = std::get<ir::TreeDefinition::NodeTree>(ir::model_to_ir(model).model.trees.front());
  ASSERT_EQ(exported.nodes.size(), 2 * depth + 1);
  // The last exported node is the deepest leaf, so a wrong depth anywhere along the walk would
  // show up here.
  EXPECT_EQ(std::get<ir::NodeTreeNode::Leaf>(exported.nodes.back()).depth, depth);
}

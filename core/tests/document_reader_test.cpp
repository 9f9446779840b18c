// Reading the model document back from JSON text and from CBOR: round trips
// of every model kind, accepted variations of the written form, and the
// failure texts and positions of the document readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <variant>
#include <string>
#include <vector>

#include "gravelwick/core/ir/cbor_reader.hpp"
#include "gravelwick/core/ir/ir_error.hpp"
#include "gravelwick/core/ir/json_text_reader.hpp"
#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/ir/plain_record_readers.hpp"
#include "gravelwick/core/ir/write.hpp"
#include "model_documents.hpp"

namespace gc = gravelwick_core;
namespace ir = gravelwick_core::ir;

namespace {

// Builds the models on first use and keeps them for the whole run, so the tests share one list and
// may hold pointers and references to its elements.
const std::vector<model_documents::NamedModel>& models() {
  static const auto all = model_documents::every_model_kind();
  return all;
}

// Also checks that the document uses up all its bytes, so data left over after a successful read
// fails the calling test.
ir::ModelPackageIr read_cbor(const std::vector<std::uint8_t>& bytes) {
  ir::CborReader reader(bytes);
  ir::ModelPackageIr document = ir::read_model_package_ir_cbor(reader);
  EXPECT_TRUE(reader.at_end());
  return document;
}

// Checks the round trip at two levels: the document must come back equal from compact JSON,
// indented JSON and CBOR, and a model rebuilt from its text must write the same text and predict
// the same values.
TEST(DocumentReader, EveryModelKindRoundTripsThroughJsonAndCbor) {
  // Without a lower bound, a list that came back empty would let the loop pass without checking
  // anything.
  ASSERT_GE(models().size(), 20u);
  for (const auto& [name, model] : models()) {
    SCOPED_TRACE(name);
    const ir::ModelPackageIr document = ir::model_to_ir(model);
    EXPECT_EQ(ir::read_model_package_ir_json_text(ir::to_json(document)), document);
    EXPECT_EQ(ir::read_model_package_ir_json_text(ir::to_json_pretty(document)), document);
    EXPECT_EQ(read_cbor(ir::to_cbor(document)), document);

    const gc::Model back = gc::Model::deserialize(model.to_ir_json());
    EXPECT_EQ(back.to_ir_json(), model.to_ir_json());
    const auto rows = model_test_rows::three_feature_rows(25);
    EXPECT_EQ(back.predict_rows(rows), model.predict_rows(rows));
    // Class probabilities are compared only for models that have class labels.
    if (model.class_labels()) {
      EXPECT_EQ(back.predict_proba_rows(rows), model.predict_proba_rows(rows));
    }
    // Writing the model again in compact form makes the comparison independent of the whitespace
    // in the indented text.
    EXPECT_EQ(gc::Model::deserialize(model.to_ir_json_pretty()).to_ir_json(), model.to_ir_json());
  }
}

}  // namespace

namespace {

// CBOR floats can carry infinity, but JSON has no number for it, so the weight is written as null
// and a required float does not accept null.
TEST(DocumentReader, NonFiniteRequiredFloatsSurviveCborButNotJson) {
  ir::ModelPackageIr document = ir::model_to_ir(models().front().model);
  // Relies on the first model having a node tree at the front; for any other kind of tree std::get
  // throws std::bad_variant_access.
  auto& tree = std::get<ir::TreeDefinition::NodeTree>(document.model.trees.at(0));
  tree.weight = std::numeric_limits<double>::infinity();
  const ir::ModelPackageIr back = read_cbor(ir::to_cbor(document));
  // Infinity equals itself, so a plain comparison works here; NaN would never compare equal.
  EXPECT_EQ(std::get<ir::TreeDefinition::NodeTree>(back.model.trees.at(0)).weight, tree.weight);
  try {
    ir::read_model_package_ir_json_text(ir::to_json(document));
    ADD_FAILURE() << "a null weight must not read";
  } catch (const ir::JsonReadError& e) {
    EXPECT_EQ(e.message(), "invalid type: null, expected f64");
  }
}

}  // namespace

namespace {

// The document text of a model either reads back to the same text or is not
// handed out: a non-finite value that null would not give back is named.
TEST(DocumentReader, DocumentTextRefusesNonFiniteValuesItWouldLose) {
  const gc::Model* rf_classifier = nullptr;
  const gc::Model* gbm_regressor = nullptr;
  for (const auto& [name, model] : models()) {
    // Takes the first model of each sort. The classifier is needed for the cases that dereference
    // the optional class order, and the pointers stay valid because the list lives for the whole
    // run.
    if (rf_classifier == nullptr && model.random_forest() && model.class_labels()) rf_classifier = &model;
    if (gbm_regressor == nullptr && model.gradient_boosted_trees() && !model.class_labels()) gbm_regressor = &model;
  }
  ASSERT_NE(rf_classifier, nullptr);
  ASSERT_NE(gbm_regressor, nullptr);
  // Node 0 of tree 0 becomes a leaf holding `leaf` and statistics `stats`.
  auto set_leaf = [](ir::ModelPackageIr& d, ir::LeafPayload leaf, ir::NodeStats stats) {
    std::get<ir::TreeDefinition::NodeTree>(d.model.trees.at(0)).nodes.at(0) =
        ir::NodeTreeNode::Leaf{0, 0, std::move(leaf), std::move(stats)};
  };
  // The lambdas in the table become plain function pointers, so they cannot capture anything. A
  // static variable can be used without a capture, which a local one like `set_leaf` could not.
  static const auto leaf_at_root = set_leaf;
  struct Case {
    const gc::Model* model;
    void (*change)(ir::ModelPackageIr&, double);
    const char* member;  // null: the text reads back the same
  };
  // The first five cases hit values that null would not give back, and each expects the full path
  // of the member, with list indexes. The last two set optional values, where null is accepted and
  // the text survives the round trip.
  const Case cases[] = {
      {gbm_regressor, [](ir::ModelPackageIr& d, double v) { d.model.aggregation.base_score = v; },
       "model.aggregation.base_score"},
      {gbm_regressor, [](ir::ModelPackageIr& d, double v) { d.model.aggregation.tree_weights.at(1) = v; },
       "model.aggregation.tree_weights[1]"},
      {gbm_regressor,
       [](ir::ModelPackageIr& d, double v) { leaf_at_root(d, ir::LeafPayload::RegressionValue{v}, {1}); },
       "model.trees[0].nodes[0].leaf.value"},
      {rf_classifier, [](ir::ModelPackageIr& d, double v) { d.output_schema.class_order->at(0) = v; },
       "output_schema.class_order[0]"},
      {rf_classifier, [](ir::ModelPackageIr& d, double v) { d.training_metadata.learning_rate = v; },
       "training_metadata.learning_rate"},
      {rf_classifier, [](ir::ModelPackageIr& d, double v) { d.training_metadata.oob_score = v; }, nullptr},
      {rf_classifier,
       [](ir::ModelPackageIr& d, double v) {
         // The leaf value stays finite, so the statistics alone carry the non-finite value, in
         // impurity, gain and variance.
         leaf_at_root(d, ir::LeafPayload::ClassIndex{0, 0.0}, ir::NodeStats{3, v, v, {}, v});
       },
       nullptr},
  };
  for (const auto& c : cases) {
    for (const double value : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()}) {
      // The change is made in place, so each value starts from a newly converted document.
      ir::ModelPackageIr document = ir::model_to_ir(*c.model);
      c.change(document, value);
      gc::JsonWriter writer;
      if (c.member == nullptr) {
        ir::write_document_text(document, writer);
        const std::string text = writer.take();
        gc::JsonWriter again;
        // Compares texts and not documents: a NaN never equals itself, and an optional value
        // written as null does not come back as the number it was.
        ir::write_document_text(ir::read_model_package_ir_json_text(text), again);
        EXPECT_EQ(again.take(), text);
        continue;
      }
      try {
        ir::write_document_text(document, writer);
        ADD_FAILURE() << "written: " << c.member;
      } catch (const ir::JsonTextError& e) {
        EXPECT_EQ(e.member(), c.member);
        // rfind() with position 0 matches only at the start, so this checks the beginning of the
        // message and leaves the wording inside the parentheses open.
        EXPECT_EQ(std::string(e.what()).rfind(std::string("Cannot write ") + c.member + " (", 0), 0u) << e.what();
      }
    }
  }
}

}  // namespace

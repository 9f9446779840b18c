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

const std::vector<model_documents::NamedModel>& models() {
  static const auto all = model_documents::every_model_kind();
  return all;
}

ir::ModelPackageIr read_cbor(const std::vector<std::uint8_t>& bytes) {
  ir::CborReader reader(bytes);
  ir::ModelPackageIr document = ir::read_model_package_ir_cbor(reader);
  EXPECT_TRUE(reader.at_end());
  return document;
}

TEST(DocumentReader, EveryModelKindRoundTripsThroughJsonAndCbor) {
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
    if (model.class_labels()) {
      EXPECT_EQ(back.predict_proba_rows(rows), model.predict_proba_rows(rows));
    }
    EXPECT_EQ(gc::Model::deserialize(model.to_ir_json_pretty()).to_ir_json(), model.to_ir_json());
  }
}

}  // namespace

namespace {

TEST(DocumentReader, NonFiniteRequiredFloatsSurviveCborButNotJson) {
  ir::ModelPackageIr document = ir::model_to_ir(models().front().model);
  auto& tree = std::get<ir::TreeDefinition::NodeTree>(document.model.trees.at(0));
  tree.weight = std::numeric_limits<double>::infinity();
  const ir::ModelPackageIr back = read_cbor(ir::to_cbor(document));
  EXPECT_EQ(std::get<ir::TreeDefinition::NodeTree>(back.model.trees.at(0)).weight, tree.weight);
  try {
    ir::read_model_package_ir_json_text(ir::to_json(document));
    ADD_FAILURE() << "a null weight must not read";
  } catch (const ir::JsonReadError& e) {
    EXPECT_EQ(e.message(), "invalid type: null, expected f64");
  }
}

}  // namespace

// Training-settings getters and the JSON export and import of the model facade.
#include <string>

#include "gravelwick/core/ir/json_text_reader.hpp"
#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/ir/plain_record_readers.hpp"
#include "gravelwick/core/ir/write.hpp"
#include "gravelwick/core/ir/json_writer.hpp"
#include "gravelwick/core/model/model.hpp"

namespace gravelwick_core {

// Reads training settings from whichever estimator the model holds and converts the model to and
// from JSON text. The single-setting getters go through this method and build the full metadata
// record each time, so code that needs several settings should call it once and read the fields.
// Export runs model to document to text, and import runs the same path backwards. The booster is
// the fallback, reached when the other three getters return null.
ir::TrainingMetadata Model::training_metadata() const {
  if (const auto* classifier = this->classifier()) return classifier->training_metadata();
  if (const auto* regressor = this->regressor()) return regressor->training_metadata();
  if (const auto* forest = random_forest()) return forest->training_metadata();
  return gradient_boosted_trees()->training_metadata();
}

std::uint64_t Model::canaries() const { return training_metadata().canaries; }
bool Model::compute_oob() const { return training_metadata().compute_oob; }
// An absent bootstrap setting reads as false, so this getter cannot tell "not recorded" from
// "off"; training_metadata() keeps the difference.
bool Model::bootstrap() const { return training_metadata().bootstrap.value_or(false); }
std::optional<std::uint64_t> Model::max_depth() const { return training_metadata().max_depth; }
std::optional<std::uint64_t> Model::min_samples_split() const {
  return training_metadata().min_samples_split;
}
std::optional<std::uint64_t> Model::min_samples_leaf() const {
  return training_metadata().min_samples_leaf;
}
std::optional<std::uint64_t> Model::n_trees() const { return training_metadata().n_trees; }
std::optional<std::uint64_t> Model::max_features() const { return training_metadata().max_features; }
std::optional<std::uint64_t> Model::seed() const { return training_metadata().seed; }
std::optional<double> Model::oob_score() const { return training_metadata().oob_score; }
std::optional<double> Model::learning_rate() const { return training_metadata().learning_rate; }
std::optional<double> Model::top_gradient_fraction() const {
  return training_metadata().top_gradient_fraction;
}
std::optional<double> Model::other_gradient_fraction() const {
  return training_metadata().other_gradient_fraction;
}

namespace {
// Both export styles share this path, so they differ by the writer's style and not by the document
// they write.
std::string write_document(const Model& model, JsonStyle style) {
  JsonWriter writer(style);
  writer.reserve(128);
  ir::write_document_text(ir::model_to_ir(model), writer);
  return writer.take();
}
}  // namespace

std::string Model::to_ir_json() const { return write_document(*this, JsonStyle::Compact); }
std::string Model::to_ir_json_pretty() const { return write_document(*this, JsonStyle::Indented); }

Model Model::deserialize(std::string_view text) {
  ir::ModelPackageIr document;
  try {
    document = ir::read_model_package_ir_json_text(text);
  } catch (const ir::JsonReadError& error) {
    throw IrError::invalid_json(error.display());
  }
  return ir::model_from_ir(std::move(document));
}

}  // namespace gravelwick_core

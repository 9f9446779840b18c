#pragma once
// Readers of the eighteen plain records of the model document, from JSON
// text and from CBOR, and the readers of the schema field lists.
//
// Each reader takes the form's reader standing before the record's value and
// consumes exactly that value. Keys are matched whole and byte for byte;
// keys naming no member are skipped; a member given twice fails before its
// value is read; the first missing required member is reported after the
// last pair. JSON accepts an object or an array of every member in
// declaration order; CBOR accepts a map only.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "gravelwick/core/ir/cbor_reader.hpp"
#include "gravelwick/core/ir/json_text_reader.hpp"
#include "gravelwick/core/ir/package.hpp"

namespace gravelwick_core::ir {

#define GRAVELWICK_IR_DECLARE_READERS(Record, name)      \
  Record read_##name##_json(JsonTextReader& reader); \
  Record read_##name##_cbor(CborReader& reader);

GRAVELWICK_IR_DECLARE_READERS(ModelPackageIr, model_package_ir)
GRAVELWICK_IR_DECLARE_READERS(ProducerMetadata, producer_metadata)
GRAVELWICK_IR_DECLARE_READERS(ModelSection, model_section)
GRAVELWICK_IR_DECLARE_READERS(Aggregation, aggregation)
GRAVELWICK_IR_DECLARE_READERS(InputSchema, input_schema)
GRAVELWICK_IR_DECLARE_READERS(InputFeature, input_feature)
GRAVELWICK_IR_DECLARE_READERS(OutputSchema, output_schema)
GRAVELWICK_IR_DECLARE_READERS(OutputField, output_field)
GRAVELWICK_IR_DECLARE_READERS(InferenceOptions, inference_options)
GRAVELWICK_IR_DECLARE_READERS(BoolEncoding, bool_encoding)
GRAVELWICK_IR_DECLARE_READERS(TieBreaking, tie_breaking)
GRAVELWICK_IR_DECLARE_READERS(Determinism, determinism)
GRAVELWICK_IR_DECLARE_READERS(PreprocessingSection, preprocessing_section)
GRAVELWICK_IR_DECLARE_READERS(NumericBinning, numeric_binning)
GRAVELWICK_IR_DECLARE_READERS(PostprocessingSection, postprocessing_section)
GRAVELWICK_IR_DECLARE_READERS(TrainingMetadata, training_metadata)
GRAVELWICK_IR_DECLARE_READERS(IntegritySection, integrity_section)
GRAVELWICK_IR_DECLARE_READERS(Compatibility, compatibility)

#undef GRAVELWICK_IR_DECLARE_READERS

// ---- Schema field lists (the reader stands before the list's value) ----

std::vector<InputFeature> read_input_feature_list_json(JsonTextReader& reader);
std::vector<InputFeature> read_input_feature_list_cbor(CborReader& reader);
std::vector<OutputField> read_output_field_list_json(JsonTextReader& reader);
std::vector<OutputField> read_output_field_list_cbor(CborReader& reader);
// A byte of a CBOR byte string standing where one of these lists belongs.
[[noreturn]] void reject_byte_as_input_feature_cbor(std::uint8_t byte);
[[noreturn]] void reject_byte_as_output_field_cbor(std::uint8_t byte);

// ---- Whole documents ----

// The model document as JSON text: one ModelPackageIr, then only
// whitespace ("trailing characters" otherwise). Throws JsonReadError.
ModelPackageIr read_model_package_ir_json_text(std::string_view text);

}  // namespace gravelwick_core::ir

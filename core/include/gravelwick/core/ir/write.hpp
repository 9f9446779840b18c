#pragma once
// Writers of the model document records.
//
// Every record has one `serialize` per output: JSON text (compact or
// indented, chosen by the JsonWriter), CBOR, and the value tree. All of them
// run the same member walk: members in declaration order under their written
// names, the tag member first in tagged records, absent optional members left
// out (only `threshold_upper_bound` is written as null when absent). Each
// object's member count is known before its first member, so the CBOR maps
// carry definite lengths.
//
// Writing into memory cannot fail on its own; allocation failure propagates
// as std::bad_alloc. Only write_document_text refuses a document, one whose
// text would not read back to the same model.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gravelwick/core/ir/cbor.hpp"
#include "gravelwick/core/ir/package.hpp"
#include "gravelwick/core/ir/json_value.hpp"
#include "gravelwick/core/ir/json_writer.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::ir {

#define GRAVELWICK_IR_DECLARE_SERIALIZE(Record)   \
  void serialize(const Record&, JsonWriter&);     \
  void serialize(const Record&, CborEncoder&);    \
  void serialize(const Record&, JsonValueWriter&);

GRAVELWICK_IR_DECLARE_SERIALIZE(NodeStats)
GRAVELWICK_IR_DECLARE_SERIALIZE(LeafPayload)
GRAVELWICK_IR_DECLARE_SERIALIZE(BinarySplit)
GRAVELWICK_IR_DECLARE_SERIALIZE(MultiwaySplit)
GRAVELWICK_IR_DECLARE_SERIALIZE(MultiwayBranch)
GRAVELWICK_IR_DECLARE_SERIALIZE(BinaryChildren)
GRAVELWICK_IR_DECLARE_SERIALIZE(NodeTreeNode)
GRAVELWICK_IR_DECLARE_SERIALIZE(ObliviousSplit)
GRAVELWICK_IR_DECLARE_SERIALIZE(ObliviousLevel)
GRAVELWICK_IR_DECLARE_SERIALIZE(LeafIndexing)
GRAVELWICK_IR_DECLARE_SERIALIZE(IndexedLeaf)
GRAVELWICK_IR_DECLARE_SERIALIZE(TreeDefinition)
GRAVELWICK_IR_DECLARE_SERIALIZE(TrainingMetadata)
GRAVELWICK_IR_DECLARE_SERIALIZE(ProducerMetadata)
GRAVELWICK_IR_DECLARE_SERIALIZE(Aggregation)
GRAVELWICK_IR_DECLARE_SERIALIZE(ModelSection)
GRAVELWICK_IR_DECLARE_SERIALIZE(InputFeature)
GRAVELWICK_IR_DECLARE_SERIALIZE(InputSchema)
GRAVELWICK_IR_DECLARE_SERIALIZE(OutputField)
GRAVELWICK_IR_DECLARE_SERIALIZE(OutputSchema)
GRAVELWICK_IR_DECLARE_SERIALIZE(BoolEncoding)
GRAVELWICK_IR_DECLARE_SERIALIZE(TieBreaking)
GRAVELWICK_IR_DECLARE_SERIALIZE(Determinism)
GRAVELWICK_IR_DECLARE_SERIALIZE(InferenceOptions)
GRAVELWICK_IR_DECLARE_SERIALIZE(NumericBinBoundary)
GRAVELWICK_IR_DECLARE_SERIALIZE(FeatureBinning)
GRAVELWICK_IR_DECLARE_SERIALIZE(NumericBinning)
GRAVELWICK_IR_DECLARE_SERIALIZE(PreprocessingSection)
GRAVELWICK_IR_DECLARE_SERIALIZE(PostprocessingStep)
GRAVELWICK_IR_DECLARE_SERIALIZE(PostprocessingSection)
GRAVELWICK_IR_DECLARE_SERIALIZE(Compatibility)
GRAVELWICK_IR_DECLARE_SERIALIZE(IntegritySection)
GRAVELWICK_IR_DECLARE_SERIALIZE(ModelPackageIr)

#undef GRAVELWICK_IR_DECLARE_SERIALIZE

// The error of writing a document as JSON text: a non-finite value that the
// text, which writes it as null, would not give back, named by its member.
class JsonTextError : public gravelwick_data::Error {
 public:
  static JsonTextError unwritable_value(std::string member, double value);

  const std::string& member() const { return member_; }
  double value() const { return value_; }

 private:
  JsonTextError(std::string message, std::string member, double value)
      : Error(message), member_(std::move(member)), value_(value) {}

  std::string member_;
  double value_;
};

// The model document as JSON text that reads back to the same model. Null
// stands for every non-finite value; one that the reader gives back neither
// by its place (a bin bound) nor as a value that changes no result (node
// statistics, a split's upper bound, the out-of-bag score) fails with
// JsonTextError before any text is handed out.
void write_document_text(const ModelPackageIr& document, JsonWriter& writer);

// Member writers of the CBOR form: each writes the member name, then the
// record, into the enclosing map.
void write_ir_leaf_payload_cbor(CborEncoder& encoder, std::string_view key, const LeafPayload& leaf);
void write_ir_node_stats_cbor(CborEncoder& encoder, const NodeStats& stats);
void write_ir_training_metadata_cbor(CborEncoder& encoder, const TrainingMetadata& metadata);
void write_ir_postprocessing_section_cbor(CborEncoder& encoder, const PostprocessingSection& section);
void write_ir_integrity_section_cbor(CborEncoder& encoder, const IntegritySection& section);

// Conveniences over `serialize`.

// Compact JSON text (no whitespace).
template <class Record>
std::string to_json(const Record& record) {
  JsonWriter writer(JsonStyle::Compact);
  serialize(record, writer);
  return writer.take();
}

// JSON text indented by two spaces per level.
template <class Record>
std::string to_json_pretty(const Record& record) {
  JsonWriter writer(JsonStyle::Indented);
  serialize(record, writer);
  return writer.take();
}

// CBOR bytes of the record alone.
template <class Record>
std::vector<std::uint8_t> to_cbor(const Record& record) {
  std::vector<std::uint8_t> bytes;
  CborEncoder encoder(bytes);
  serialize(record, encoder);
  return bytes;
}

// The record as a value tree (objects with sorted keys).
template <class Record>
JsonValue to_json_value(const Record& record) {
  JsonValueWriter writer;
  serialize(record, writer);
  return writer.take();
}

}  // namespace gravelwick_core::ir

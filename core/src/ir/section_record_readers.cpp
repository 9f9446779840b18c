// Field lists of the tagged section records: feature binnings with their bin
// boundaries, and postprocessing steps.
#include <string_view>

#include "gravelwick/core/ir/tagged_dispatch.hpp"
#include "gravelwick/core/ir/tagged_record_readers.hpp"

namespace gravelwick_core::ir {
namespace {

using BV = BufferedValues;

#define GW_FIELD(Record, name, statement) \
  BufferField<Record> { name, false, [](const BV& b, std::size_t n, Record& r) { statement; } }

const BufferRecordForm<NumericBinBoundary, 2> kNumericBinBoundary{
    "struct NumericBinBoundary",
    "struct NumericBinBoundary with 2 elements",
    {GW_FIELD(NumericBinBoundary, "bin", r.bin = read_u16_from_buffer(b, n)),
     GW_FIELD(NumericBinBoundary, "upper_bound", r.upper_bound = read_f64_from_buffer(b, n))}};

const BufferRecordForm<FeatureBinning::Numeric, 2> kNumeric{
    "struct variant FeatureBinning::Numeric",
    "struct variant FeatureBinning::Numeric with 2 elements",
    {GW_FIELD(FeatureBinning::Numeric, "feature_index", r.feature_index = read_usize_from_buffer(b, n)),
     GW_FIELD(FeatureBinning::Numeric, "boundaries",
              r.boundaries = read_list_from_buffer<NumericBinBoundary>(b, n, [](const BV& bb, std::size_t nn) {
                return read_record_from_buffer(bb, BufferedRecord{nn}, kNumericBinBoundary);
              }))}};

const BufferRecordForm<FeatureBinning::Binary, 1> kBinary{
    "struct variant FeatureBinning::Binary",
    "struct variant FeatureBinning::Binary with 1 element",
    {GW_FIELD(FeatureBinning::Binary, "feature_index", r.feature_index = read_usize_from_buffer(b, n))}};

const BufferRecordForm<PostprocessingStep::MapClassIndexToLabel, 1> kMapClassIndexToLabel{
    "struct variant PostprocessingStep::MapClassIndexToLabel",
    "struct variant PostprocessingStep::MapClassIndexToLabel with 1 element",
    {GW_FIELD(PostprocessingStep::MapClassIndexToLabel, "labels",
              r.labels = read_list_from_buffer<double>(b, n, read_f64_from_buffer))}};

#undef GW_FIELD

FeatureBinning feature_binning_from_rest(const BufferedValues& buffer, const TaggedRest& tagged) {
  if (tagged.variant == 0) return read_record_from_buffer(buffer, tagged.rest, kNumeric);
  return read_record_from_buffer(buffer, tagged.rest, kBinary);
}

// The identity step has no members: a map rest may hold anything, a list
// rest must be empty.
PostprocessingStep postprocessing_step_from_rest(const BufferedValues& buffer, const TaggedRest& tagged) {
  if (tagged.variant == 1) return read_record_from_buffer(buffer, tagged.rest, kMapClassIndexToLabel);
  const BufferedNode& rest = buffer.node(tagged.rest.node);
  if (rest.kind == BufferedKind::List) {
    const std::uint64_t count = rest.count - (tagged.rest.skip < rest.count ? 1 : 0);
    if (count != 0) buffer.fail(invalid_length_message(count, elements_in_sequence(0)));
  } else if (rest.kind != BufferedKind::Map) {
    buffer.fail_invalid_type(tagged.rest.node, "unit variant PostprocessingStep::Identity");
  }
  return PostprocessingStep::Identity{};
}

}  // namespace

FeatureBinning read_feature_binning_json(JsonTextReader& reader, BufferedValues& buffer) {
  const TaggedRest tagged = read_tagged_json(reader, buffer, kFeatureBinningTag);
  return feature_binning_from_rest(buffer, tagged);
}

FeatureBinning read_feature_binning_cbor(CborReader& reader, BufferedValues& buffer) {
  const TaggedRest tagged = read_tagged_cbor(reader, buffer, kFeatureBinningTag);
  return feature_binning_from_rest(buffer, tagged);
}

PostprocessingStep read_postprocessing_step_json(JsonTextReader& reader, BufferedValues& buffer) {
  const TaggedRest tagged = read_tagged_json(reader, buffer, kPostprocessingStepTag);
  return postprocessing_step_from_rest(buffer, tagged);
}

PostprocessingStep read_postprocessing_step_cbor(CborReader& reader, BufferedValues& buffer) {
  const TaggedRest tagged = read_tagged_cbor(reader, buffer, kPostprocessingStepTag);
  return postprocessing_step_from_rest(buffer, tagged);
}

void reject_byte_as_feature_binning_cbor(std::uint8_t byte) { reject_byte_as_tagged_record(byte, kFeatureBinningTag); }

void reject_byte_as_postprocessing_step_cbor(std::uint8_t byte) {
  reject_byte_as_tagged_record(byte, kPostprocessingStepTag);
}

}  // namespace gravelwick_core::ir

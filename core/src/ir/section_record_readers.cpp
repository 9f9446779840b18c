// Field lists of the tagged section records: feature binnings with their bin
// boundaries, and postprocessing steps.
#include <limits>
#include <string_view>
#include <vector>

#include "gravelwick/core/ir/null_bounds.hpp"
#include "gravelwick/core/ir/tagged_dispatch.hpp"
#include "gravelwick/core/ir/tagged_record_readers.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::ir {
namespace {

using BV = BufferedValues;

// Pastes `statement` into a lambda that captures nothing, so it can use only `b`, `n`, `r` and
// names visible at namespace scope. A comma outside round parentheses would split the macro
// argument, including one between template arguments.
#define GW_FIELD(Record, name, statement) \
  BufferField<Record> { name, false, [](const BV& b, std::size_t n, Record& r) { statement; } }

// The strict form, for CBOR and for the second JSON read: the bound goes straight to
// read_f64_from_buffer, with no special case for null. The JSON form below copies its texts and
// its "bin" field, so this definition has to come first.
const BufferRecordForm<NumericBinBoundary, 2> kNumericBinBoundary{
    "struct NumericBinBoundary",
    "struct NumericBinBoundary with 2 elements",
    {GW_FIELD(NumericBinBoundary, "bin", r.bin = read_u16_from_buffer(b, n)),
     GW_FIELD(NumericBinBoundary, "upper_bound", r.upper_bound = read_f64_from_buffer(b, n))}};

// JSON text writes a non-finite bound as null: a null bound reads as NaN here
// (no JSON number does) and takes its value from its place afterwards.
const BufferRecordForm<NumericBinBoundary, 2> kNumericBinBoundaryText{
    kNumericBinBoundary.type_text,
    kNumericBinBoundary.counted_text,
    {kNumericBinBoundary.fields[0],
     GW_FIELD(NumericBinBoundary, "upper_bound",
              r.upper_bound = b.node(n).kind == BufferedKind::Unit ? std::numeric_limits<double>::quiet_NaN()
                                                                   : read_f64_from_buffer(b, n))}};

// The form passed in decides how a null bound is treated; the walk over the list is the same for
// both forms.
std::vector<NumericBinBoundary> read_boundaries(const BV& buffer, std::size_t node,
                                                const BufferRecordForm<NumericBinBoundary, 2>& form) {
  return read_list_from_buffer<NumericBinBoundary>(buffer, node, [&form](const BV& b, std::size_t n) {
    return read_record_from_buffer(b, BufferedRecord{n}, form);
  });
}

// Null bounds are taken where their place tells their value. A list that the
// rule cannot place, or that fails otherwise, is read again as a list of
// plain numbers, so it fails as it always did.
std::vector<NumericBinBoundary> read_boundaries_from_buffer(const BV& buffer, std::size_t node) {
  // Only JSON needs the lenient read, since CBOR floats can hold infinities and NaN themselves.
  if (buffer.path() == BV::Path::Json) {
    bool read = false;
    std::vector<NumericBinBoundary> boundaries;
    // The error is swallowed on purpose: the strict read below meets the same nodes and reports
    // the failure in its own words. Other exception types pass through.
    try {
      boundaries = read_boundaries(buffer, node, kNumericBinBoundaryText);
      read = true;
    } catch (const JsonReadError&) {
    }
    // Both steps must succeed. When the placing fails, this list is dropped with whatever was done
    // to it, and the strict read builds a new one from the buffer, which still holds the values.
    if (read && place_null_bounds(boundaries)) return boundaries;
  }
  std::vector<NumericBinBoundary> boundaries = read_boundaries(buffer, node, kNumericBinBoundary);
  // Only CBOR should get this far. A JSON list arrives here after the lenient read or the placing
  // has failed, and then the strict read is expected to throw. If it returned instead, the two
  // forms would disagree about which lists are valid.
  GW_CHECK(buffer.path() == BV::Path::Cbor, "a boundary list refused with null bounds reads without them");
  return boundaries;
}

// The tag is not among the fields of a variant: it has been read before these forms are used and
// chose which of them applies.
const BufferRecordForm<FeatureBinning::Numeric, 2> kNumeric{
    "struct variant FeatureBinning::Numeric",
    "struct variant FeatureBinning::Numeric with 2 elements",
    {GW_FIELD(FeatureBinning::Numeric, "feature_index", r.feature_index = read_usize_from_buffer(b, n)),
     GW_FIELD(FeatureBinning::Numeric, "boundaries", r.boundaries = read_boundaries_from_buffer(b, n))}};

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

// The variant number is an index into the names of kFeatureBinningTag, so the order of the names
// there and this branch must change together. Any index other than 0 is read as Binary, so a third
// variant needs its own branch here.
FeatureBinning feature_binning_from_rest(const BufferedValues& buffer, const TaggedRest& tagged) {
  if (tagged.variant == 0) return read_record_from_buffer(buffer, tagged.rest, kNumeric);
  return read_record_from_buffer(buffer, tagged.rest, kBinary);
}

// The identity step has no members: a map rest may hold anything, a list
// rest must be empty.
PostprocessingStep postprocessing_step_from_rest(const BufferedValues& buffer, const TaggedRest& tagged) {
  // Index 1 carries labels; any other index falls through to the identity step and its check of
  // the rest.
  if (tagged.variant == 1) return read_record_from_buffer(buffer, tagged.rest, kMapClassIndexToLabel);
  const BufferedNode& rest = buffer.node(tagged.rest.node);
  if (rest.kind == BufferedKind::List) {
    // A tag still stored in the list is not counted as a leftover. With the tag at place 0, a list
    // of one gives 0 and passes, while a list of two gives 1 and fails with "invalid length 1,
    // expected 0 elements in sequence".
    const std::uint64_t count = rest.count - (tagged.rest.skip < rest.count ? 1 : 0);
    if (count != 0) buffer.fail(invalid_length_message(count, elements_in_sequence(0)));
  } else if (rest.kind != BufferedKind::Map) {
    buffer.fail_invalid_type(tagged.rest.node, "unit variant PostprocessingStep::Identity");
  }
  return PostprocessingStep::Identity{};
}

}  // namespace

// Works in two steps: the tag reader clears `buffer` and fills it with the members other than the
// tag, then the record is built from those nodes. A caller can pass the same buffer again for the
// next record, but loses what it held.
FeatureBinning read_feature_binning_json(JsonTextReader& reader, BufferedValues& buffer) {
  const TaggedRest tagged = read_tagged_json(reader, buffer, kFeatureBinningTag);
  return feature_binning_from_rest(buffer, tagged);
}

// Differs from the JSON reader only in the tag reader. The boundary list later asks the buffer for
// its path to decide whether null bounds may be placed.
FeatureBinning read_feature_binning_cbor(CborReader& reader, BufferedValues& buffer) {
  const TaggedRest tagged = read_tagged_cbor(reader, buffer, kFeatureBinningTag);
  return feature_binning_from_rest(buffer, tagged);
}

// `tagged` holds a node index into `buffer`, so the step has to be built before the buffer is
// cleared or filled again.
PostprocessingStep read_postprocessing_step_json(JsonTextReader& reader, BufferedValues& buffer) {
  const TaggedRest tagged = read_tagged_json(reader, buffer, kPostprocessingStepTag);
  return postprocessing_step_from_rest(buffer, tagged);
}

// The identity step also has its members buffered first, so a malformed member fails even though
// its value would be ignored.
PostprocessingStep read_postprocessing_step_cbor(CborReader& reader, BufferedValues& buffer) {
  const TaggedRest tagged = read_tagged_cbor(reader, buffer, kPostprocessingStepTag);
  return postprocessing_step_from_rest(buffer, tagged);
}

// For a place where a single byte turned up instead of a record: it can never match, so this only
// raises the type error naming the byte as an integer.
void reject_byte_as_feature_binning_cbor(std::uint8_t byte) { reject_byte_as_tagged_record(byte, kFeatureBinningTag); }

void reject_byte_as_postprocessing_step_cbor(std::uint8_t byte) {
  reject_byte_as_tagged_record(byte, kPostprocessingStepTag);
}

}  // namespace gravelwick_core::ir

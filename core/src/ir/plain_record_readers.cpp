// The plain records of the model document: one member table per record
// drives one generic reader per form.
#include "gravelwick/core/ir/plain_record_readers.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "gravelwick/core/ir/buffered_value.hpp"
#include "gravelwick/core/ir/reader_text.hpp"
#include "gravelwick/core/ir/tagged_record_readers.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::ir {
namespace {

// Ties one document key to the two functions that read its value, one per format, and store it in
// the record. An optional member may be missing, in which case the field keeps the value the empty
// record gave it.
template <class Record>
struct Member {
  std::string_view name;
  bool optional;
  void (*json)(JsonTextReader&, Record&);
  void (*cbor)(CborReader&, Record&);
};

// The order of the members matters twice: it is the order of values in the JSON array form, and
// the order in which match_member expects keys. The readers keep one bit per member in a 32-bit
// mask, so N must not exceed 32.
template <class Record, std::size_t N>
struct PlainRecordForm {
  std::string_view type_text;   // "struct X"
  std::string_view short_text;  // "struct X with N elements"
  std::array<Member<Record>, N> members;
};

// The member a key names, or N; `expected` is tried first (written documents
// hold members in declaration order).
template <class Record, std::size_t N>
std::size_t match_member(const PlainRecordForm<Record, N>& form, std::string_view key, std::size_t expected) {
  if (expected < N && form.members[expected].name == key) return expected;
  // Keys may come in any order; a wrong guess only costs this scan.
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view name = form.members[i].name;
    if (name.size() == key.size() && name == key) return i;
  }
  return N;
}

// ---- JSON ----

template <class Record, std::size_t N>
Record read_plain_json(JsonTextReader& r, const PlainRecordForm<Record, N>& form) {
  // JSON offers two forms for a record: an object read by key, or an array holding the N values in
  // declaration order. Anything else is a type error naming the record.
  const int c = r.peek_value_start();
  if (c != '{' && c != '[') r.fail_invalid_type(form.type_text);
  // Lives until the function returns, so it spans the reading of all members, including nested
  // records.
  JsonTextReader::Nesting nesting(r);
  r.advance();
  Record record{};
  if (c == '[') {
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      // The index equals the number of elements found so far. An array of two for ProducerMetadata
      // reports a length of 2 against "struct ProducerMetadata with 4 elements".
      if (!r.next_element(first)) r.fail_here(invalid_length_message(i, form.short_text));
      // Here null is how an optional member is absent; in the keyed form an
      // absent member is left out, and its reader takes a null itself.
      if (form.members[i].optional && r.read_null()) continue;
      form.members[i].json(r, record);
    }
    // All N values are read, so only the closing bracket may follow. The remaining checks just
    // choose the message: the text ended, a comma stands before the bracket, or there is something
    // more.
    r.skip_whitespace();
    if (r.at_end()) r.fail_at_end("EOF while parsing a list");
    if (r.peek() == ']') {
      r.advance();
      return record;
    }
    // The comma is consumed first, so the error points at what follows it: the bracket of "[1,2,]"
    // or the extra element of "[1,2,3]" for a record of two.
    if (r.peek() == ',') {
      r.advance();
      r.skip_whitespace();
      if (r.peek() == ']') r.fail_at_byte("trailing comma");
    }
    // The fail calls must not return. Going on from here would run into the keyed form below with
    // the array already consumed.
    r.fail_at_byte("trailing characters");
  }
  // Bit i is set once member i has been read. It serves both the duplicate check and the search
  // for missing members, and covers optional members as well, so they may not be repeated either.
  std::uint32_t filled = 0;
  std::size_t expected = 0;
  bool first = true;
  while (r.next_key(first)) {
    const std::size_t member = match_member(form, r.read_string_body(), expected);
    // An unknown key leaves the guess alone, so the next known key is still found at the first
    // try. After the last member the guess equals N, and match_member goes straight to its scan.
    if (member < N) expected = member + 1;
    // Checked before the colon and the value, so a repeated key fails without its second value
    // being read or overwriting the first.
    if (member < N && (filled & (1u << member))) {
      r.skip_whitespace();
      r.fail_here(duplicate_field_message(form.members[member].name));
    }
    r.read_colon();
    // Keys that no member names are accepted, and their values are read past.
    if (member == N) {
      r.skip_value();
    } else {
      form.members[member].json(r, record);
      filled |= 1u << member;
    }
  }
  // Goes through the table in order, so with several members missing the first declared one is
  // reported.
  for (std::size_t i = 0; i < N; ++i) {
    if (!form.members[i].optional && !(filled & (1u << i))) {
      r.fail_here(missing_field_message(form.members[i].name));
    }
  }
  return record;
}

// These small functions give the reader's methods a common shape, so that json_optional and
// json_list can take them as arguments and the member tables can call them.
std::string json_text(JsonTextReader& r) { return r.read_string_value(); }
// The text is the type name handed to the reader. The seed member passes "u64" in its place.
std::uint64_t json_usize(JsonTextReader& r) { return r.read_unsigned_value("usize"); }
double json_f64(JsonTextReader& r) { return r.read_f64_value(); }
bool json_bool(JsonTextReader& r) { return r.read_bool_value(); }
// A null gives nullopt, and anything else must be a full value that `read` accepts. For a key that
// is left out this is not called at all, and the field keeps its default.
template <class Read>
auto json_optional(JsonTextReader& r, Read read) -> std::optional<decltype(read(r))> {
  if (r.read_null()) return std::nullopt;
  return read(r);
}
// The out-of-bag score of the keyed form: JSON text writes a score that is
// not finite as null, which reads as NaN so that the text writes back the same.
std::optional<double> json_score(JsonTextReader& r) {
  // In the array form a null never gets this far, since read_plain_json consumes it for an
  // optional member and leaves the score absent. The same null thus means NaN under a key and no
  // score in an array.
  if (r.read_null()) return std::numeric_limits<double>::quiet_NaN();
  return json_f64(r);
}
// Binds the reader to the element function, because the reader's own list method wants a callable
// without arguments.
template <class T, class Read>
std::vector<T> json_list(JsonTextReader& r, Read read) {
  return r.read_list<T>([&] { return read(r); });
}

// A list of tagged records: each element buffered and read by `read`. A
// failure raised from the buffer gets the position the list reaches after
// the element: past its "]" or past the "," and the whitespace after it.
template <class T, class Read>
std::vector<T> json_tagged_list(JsonTextReader& r, Read read) {
  if (r.peek_value_start() != '[') r.fail_invalid_type("a sequence");
  JsonTextReader::Nesting nesting(r);
  r.advance();
  // One buffer serves all elements of the list and is handed to `read` again for each.
  BufferedValues buffer(BufferedValues::Path::Json);
  std::vector<T> out;
  bool first = true;
  while (r.next_element(first)) {
    try {
      out.push_back(read(r, buffer));
    } catch (JsonReadError& error) {
      // An error that already has a position is passed on untouched. One raised from the buffer
      // has none, because it no longer stood at the text itself.
      if (!error.has_position()) {
        r.skip_whitespace();
        if (r.peek() == ']') {
          r.advance();
        } else if (r.peek() == ',') {
          r.advance();
          r.skip_whitespace();
        }
        r.attach_position(error);
      }
      // Rethrows the caught object itself. It was caught by reference, so the position attached
      // above goes with it.
      throw;
    }
  }
  return out;
}

// ---- CBOR ----

template <class Record, std::size_t N>
Record read_plain_cbor(CborReader& r, const PlainRecordForm<Record, N>& form) {
  // Unlike JSON, CBOR has only the keyed form here: tags in front are skipped, and then the item
  // must be a map.
  const CborHeader h = r.read_header_skipping_tags();
  if (h.type != CborHeader::Type::Map) CborReader::fail_type(h, "map");
  CborReader::Nesting nesting(r);
  Record record{};
  std::uint32_t filled = 0;
  std::size_t expected = 0;
  CborReader::Items items = CborReader::items_of(h);
  while (r.next_item(items)) {
    const std::size_t member = match_member(form, r.read_key(), expected);
    if (member < N) expected = member + 1;
    if (member == N) {
      // The value has to be consumed even though it is not wanted, or the next read_key would
      // start on it.
      r.skip_value();
      continue;
    }
    // As in JSON, a repeated key fails before its value is read, and optional members are
    // included.
    if (filled & (1u << member)) CborReader::fail_semantic(duplicate_field_message(form.members[member].name));
    form.members[member].cbor(r, record);
    filled |= 1u << member;
  }
  // The same rule as in the JSON reader: the first required member not seen is named, and optional
  // ones keep their defaults.
  for (std::size_t i = 0; i < N; ++i) {
    if (!form.members[i].optional && !(filled & (1u << i))) {
      CborReader::fail_semantic(missing_field_message(form.members[i].name));
    }
  }
  return record;
}

// The CBOR counterparts of the JSON functions above, wrapped for the same use as arguments and in
// the tables.
std::string cbor_text(CborReader& r) { return r.read_text(); }
std::uint64_t cbor_unsigned(CborReader& r) { return r.read_unsigned(); }
double cbor_float(CborReader& r) { return r.read_float(); }
bool cbor_bool(CborReader& r) { return r.read_bool(); }
// CBOR has two ways to say that there is no value, null and undefined, and both give nullopt.
template <class Read>
auto cbor_optional(CborReader& r, Read read) -> std::optional<decltype(read(r))> {
  if (r.read_null_or_undefined()) return std::nullopt;
  return read(r);
}
// The second callback handles a list that arrives as a byte string, one call per byte. A byte
// cannot stand for a text, so it is refused as an integer found where a string was expected.
std::vector<std::string> cbor_text_list(CborReader& r) {
  return r.read_list<std::string>([&] { return r.read_text(); },
                                  [](std::uint8_t byte) -> std::string {
                                    CborReader::fail_semantic(
                                        invalid_type_message(integer_description(byte), "a string"));
                                  });
}
// Here a byte string is a valid list, each byte being one number: the bytes 01 05 read as 1 and 5.
std::vector<std::uint64_t> cbor_unsigned_list(CborReader& r) {
  return r.read_list<std::uint64_t>([&] { return r.read_unsigned(); },
                                    [](std::uint8_t byte) { return std::uint64_t{byte}; });
}
// Bytes are accepted here too and widened, so the byte 05 becomes 5.0.
std::vector<double> cbor_float_list(CborReader& r) {
  return r.read_list<double>([&] { return r.read_float(); }, [](std::uint8_t byte) { return double(byte); });
}
// Reads a list of tagged records through one shared buffer. `reject` has to throw with the message
// for its record type; the check after it stops the program flow if it ever returns, as the lambda
// has no T to give back.
template <class T, class Read, class Reject>
std::vector<T> cbor_tagged_list(CborReader& r, Read read, Reject reject) {
  BufferedValues buffer(BufferedValues::Path::Cbor);
  return r.read_list<T>([&] { return read(r, buffer); }, [&](std::uint8_t byte) -> T {
    reject(byte);
    ::gravelwick_data::detail::fail_check("a tagged record list refuses byte strings", __FILE__, __LINE__);
  });
}

// ---- Member tables ----

#define GW_MEMBER(Record, field, optional, json_expr, cbor_expr)                        \
  Member<Record> {                                                                      \
    #field, optional, [](JsonTextReader& j, Record& r) { r.field = json_expr; },       \
        [](CborReader& c, Record& r) { r.field = cbor_expr; }                           \
  }
// The expressions use j and c, the reader parameters of the lambdas inside GW_MEMBER, and make
// sense only there. That macro also turns the field name into the document key, so renaming a C++
// field changes the format.
#define GW_TEXT(Record, field) GW_MEMBER(Record, field, false, json_text(j), cbor_text(c))
#define GW_USIZE(Record, field) GW_MEMBER(Record, field, false, json_usize(j), cbor_unsigned(c))
#define GW_BOOL(Record, field) GW_MEMBER(Record, field, false, json_bool(j), cbor_bool(c))
// For a member that is itself a plain record. The name is pasted into read_..._json and
// read_..._cbor, so it must match the one given to GRAVELWICK_IR_DEFINE_READERS further down.
#define GW_RECORD(Record, field, name) \
  GW_MEMBER(Record, field, false, read_##name##_json(j), read_##name##_cbor(c))

// In each table the template argument, the count in the second text and the number of members must
// agree. An extra member does not compile, but one too few leaves a last entry whose reader
// pointers are null.
const PlainRecordForm<ProducerMetadata, 4> kProducerMetadata{
    "struct ProducerMetadata",
    "struct ProducerMetadata with 4 elements",
    {GW_TEXT(ProducerMetadata, library), GW_TEXT(ProducerMetadata, library_version),
     GW_TEXT(ProducerMetadata, language), GW_TEXT(ProducerMetadata, platform)}};

// Only base_score may be missing. model_to_ir sets it for boosted trees alone, and model_from_ir
// reads its absence as 0.0.
const PlainRecordForm<Aggregation, 4> kAggregation{
    "struct Aggregation",
    "struct Aggregation with 4 elements",
    {GW_TEXT(Aggregation, kind),
     GW_MEMBER(Aggregation, tree_weights, false, json_list<double>(j, json_f64), cbor_float_list(c)),
     GW_BOOL(Aggregation, normalize_by_weight_sum),
     GW_MEMBER(Aggregation, base_score, true, json_optional(j, json_f64), cbor_optional(c, cbor_float))}};

// The trees are tagged records, so they go through the buffered list reader, while the aggregation
// is a plain record read directly.
const PlainRecordForm<ModelSection, 11> kModelSection{
    "struct ModelSection",
    "struct ModelSection with 11 elements",
    {GW_TEXT(ModelSection, algorithm), GW_TEXT(ModelSection, task), GW_TEXT(ModelSection, tree_type),
     GW_TEXT(ModelSection, representation), GW_USIZE(ModelSection, num_features),
     GW_USIZE(ModelSection, num_outputs), GW_BOOL(ModelSection, supports_missing),
     GW_BOOL(ModelSection, supports_categorical), GW_BOOL(ModelSection, is_ensemble),
     GW_MEMBER(ModelSection, trees, false, json_tagged_list<TreeDefinition>(j, read_tree_definition_json),
               cbor_tagged_list<TreeDefinition>(c, read_tree_definition_cbor, reject_byte_as_tree_definition_cbor)),
     GW_RECORD(ModelSection, aggregation, aggregation)}};

const PlainRecordForm<InputFeature, 5> kInputFeature{
    "struct InputFeature",
    "struct InputFeature with 5 elements",
    {GW_USIZE(InputFeature, index), GW_TEXT(InputFeature, name), GW_TEXT(InputFeature, dtype),
     GW_TEXT(InputFeature, logical_type), GW_BOOL(InputFeature, nullable)}};

// feature_count is a number of its own and is not derived from the list. It is what model_from_ir
// uses as the number of features.
const PlainRecordForm<InputSchema, 5> kInputSchema{
    "struct InputSchema",
    "struct InputSchema with 5 elements",
    {GW_USIZE(InputSchema, feature_count),
     GW_MEMBER(InputSchema, features, false, read_input_feature_list_json(j), read_input_feature_list_cbor(c)),
     GW_TEXT(InputSchema, ordering), GW_TEXT(InputSchema, input_tensor_layout),
     GW_BOOL(InputSchema, accepts_feature_names)}};

// The shape may be empty, which is how model_to_ir writes it. In CBOR it may also come as a byte
// string, one dimension per byte.
const PlainRecordForm<OutputField, 4> kOutputField{
    "struct OutputField",
    "struct OutputField with 4 elements",
    {GW_TEXT(OutputField, name), GW_TEXT(OutputField, kind),
     GW_MEMBER(OutputField, shape, false, json_list<std::uint64_t>(j, json_usize), cbor_unsigned_list(c)),
     GW_TEXT(OutputField, dtype)}};

// class_order may be missing, and classification_labels then turns to the training metadata. The
// lambda is needed because json_list takes its element function as a second argument, while
// json_optional passes only the reader.
const PlainRecordForm<OutputSchema, 3> kOutputSchema{
    "struct OutputSchema",
    "struct OutputSchema with 3 elements",
    {GW_MEMBER(OutputSchema, raw_outputs, false, read_output_field_list_json(j), read_output_field_list_cbor(c)),
     GW_MEMBER(OutputSchema, final_outputs, false, read_output_field_list_json(j), read_output_field_list_cbor(c)),
     GW_MEMBER(OutputSchema, class_order, true,
               json_optional(j, [](JsonTextReader& jj) { return json_list<double>(jj, json_f64); }),
               cbor_optional(c, cbor_float_list))}};

const PlainRecordForm<BoolEncoding, 2> kBoolEncoding{
    "struct BoolEncoding",
    "struct BoolEncoding with 2 elements",
    {GW_MEMBER(BoolEncoding, false_values, false, json_list<std::string>(j, json_text), cbor_text_list(c)),
     GW_MEMBER(BoolEncoding, true_values, false, json_list<std::string>(j, json_text), cbor_text_list(c))}};

const PlainRecordForm<TieBreaking, 2> kTieBreaking{
    "struct TieBreaking",
    "struct TieBreaking with 2 elements",
    {GW_TEXT(TieBreaking, classification), GW_TEXT(TieBreaking, argmax)}};

const PlainRecordForm<Determinism, 2> kDeterminism{
    "struct Determinism",
    "struct Determinism with 2 elements",
    {GW_BOOL(Determinism, guaranteed), GW_TEXT(Determinism, notes)}};

// Names such as the threshold rule are read as plain text here; model_from_ir later decides
// whether it supports them.
const PlainRecordForm<InferenceOptions, 6> kInferenceOptions{
    "struct InferenceOptions",
    "struct InferenceOptions with 6 elements",
    {GW_TEXT(InferenceOptions, numeric_precision), GW_TEXT(InferenceOptions, threshold_comparison),
     GW_TEXT(InferenceOptions, nan_policy), GW_RECORD(InferenceOptions, bool_encoding, bool_encoding),
     GW_RECORD(InferenceOptions, tie_breaking, tie_breaking),
     GW_RECORD(InferenceOptions, determinism, determinism)}};

// The entries may stand in any order, since each holds its feature index and
// feature_preprocessing_from_ir sorts them into place.
const PlainRecordForm<NumericBinning, 2> kNumericBinning{
    "struct NumericBinning",
    "struct NumericBinning with 2 elements",
    {GW_TEXT(NumericBinning, kind),
     GW_MEMBER(NumericBinning, features, false, json_tagged_list<FeatureBinning>(j, read_feature_binning_json),
               cbor_tagged_list<FeatureBinning>(c, read_feature_binning_cbor, reject_byte_as_feature_binning_cbor))}};

const PlainRecordForm<PreprocessingSection, 3> kPreprocessingSection{
    "struct PreprocessingSection",
    "struct PreprocessingSection with 3 elements",
    {GW_BOOL(PreprocessingSection, included_in_model),
     GW_RECORD(PreprocessingSection, numeric_binning, numeric_binning), GW_TEXT(PreprocessingSection, notes)}};

// The steps are kept in the order in which they are read.
const PlainRecordForm<PostprocessingSection, 2> kPostprocessingSection{
    "struct PostprocessingSection",
    "struct PostprocessingSection with 2 elements",
    {GW_TEXT(PostprocessingSection, raw_output_kind),
     GW_MEMBER(PostprocessingSection, steps, false,
               json_tagged_list<PostprocessingStep>(j, read_postprocessing_step_json),
               cbor_tagged_list<PostprocessingStep>(c, read_postprocessing_step_cbor,
                                                    reject_byte_as_postprocessing_step_cbor))}};

// Shorthands for the training metadata alone, removed right after its table. A key that is missing
// and a key with null both end as nullopt.
#define GW_OPT_USIZE(field) \
  GW_MEMBER(TrainingMetadata, field, true, json_optional(j, json_usize), cbor_optional(c, cbor_unsigned))
#define GW_OPT_F64(field) \
  GW_MEMBER(TrainingMetadata, field, true, json_optional(j, json_f64), cbor_optional(c, cbor_float))

// The largest table, whose 18 members fit the 32-bit mask of the readers. The first six are
// required and the rest, from max_depth on, are optional. The out-of-bag score needs a special
// reader only in JSON, because CBOR floats can hold a NaN directly.
const PlainRecordForm<TrainingMetadata, 18> kTrainingMetadata{
    "struct TrainingMetadata",
    "struct TrainingMetadata with 18 elements",
    {GW_TEXT(TrainingMetadata, algorithm), GW_TEXT(TrainingMetadata, task), GW_TEXT(TrainingMetadata, tree_type),
     GW_TEXT(TrainingMetadata, criterion), GW_USIZE(TrainingMetadata, canaries),
     GW_BOOL(TrainingMetadata, compute_oob), GW_OPT_USIZE(max_depth), GW_OPT_USIZE(min_samples_split),
     GW_OPT_USIZE(min_samples_leaf), GW_OPT_USIZE(n_trees), GW_OPT_USIZE(max_features),
     GW_MEMBER(TrainingMetadata, seed, true,
               json_optional(j, [](JsonTextReader& jj) { return jj.read_unsigned_value("u64"); }),
               cbor_optional(c, cbor_unsigned)),
     GW_MEMBER(TrainingMetadata, oob_score, true, json_score(j), cbor_optional(c, cbor_float)),
     GW_MEMBER(TrainingMetadata, class_labels, true,
               json_optional(j, [](JsonTextReader& jj) { return json_list<double>(jj, json_f64); }),
               cbor_optional(c, cbor_float_list)),
     GW_OPT_F64(learning_rate),
     GW_MEMBER(TrainingMetadata, bootstrap, true, json_optional(j, json_bool), cbor_optional(c, cbor_bool)),
     GW_OPT_F64(top_gradient_fraction), GW_OPT_F64(other_gradient_fraction)}};

#undef GW_OPT_USIZE
#undef GW_OPT_F64

const PlainRecordForm<Compatibility, 2> kCompatibility{
    "struct Compatibility",
    "struct Compatibility with 2 elements",
    {GW_TEXT(Compatibility, minimum_runtime_version),
     GW_MEMBER(Compatibility, required_capabilities, false, json_list<std::string>(j, json_text),
               cbor_text_list(c))}};

const PlainRecordForm<IntegritySection, 3> kIntegritySection{
    "struct IntegritySection",
    "struct IntegritySection with 3 elements",
    {GW_TEXT(IntegritySection, serialization), GW_BOOL(IntegritySection, canonical_json),
     GW_RECORD(IntegritySection, compatibility, compatibility)}};

// The root of the document; each of its sections is required. The version and format are only read
// as text here and compared later in model_from_ir, so a document of another version that lacks a
// section fails on the missing member first.
const PlainRecordForm<ModelPackageIr, 11> kModelPackageIr{
    "struct ModelPackageIr",
    "struct ModelPackageIr with 11 elements",
    {GW_TEXT(ModelPackageIr, ir_version), GW_TEXT(ModelPackageIr, format_name),
     GW_RECORD(ModelPackageIr, producer, producer_metadata), GW_RECORD(ModelPackageIr, model, model_section),
     GW_RECORD(ModelPackageIr, input_schema, input_schema), GW_RECORD(ModelPackageIr, output_schema, output_schema),
     GW_RECORD(ModelPackageIr, inference_options, inference_options),
     GW_RECORD(ModelPackageIr, preprocessing, preprocessing_section),
     GW_RECORD(ModelPackageIr, postprocessing, postprocessing_section),
     GW_RECORD(ModelPackageIr, training_metadata, training_metadata),
     GW_RECORD(ModelPackageIr, integrity, integrity_section)}};

#undef GW_MEMBER
#undef GW_TEXT
#undef GW_USIZE
#undef GW_BOOL
#undef GW_RECORD

}  // namespace

// Defines the JSON and CBOR reader of one record by binding the generic readers to its table. They
// stand outside the unnamed namespace, so other files can link to them, and the tables above reach
// nested records through the same functions.
#define GRAVELWICK_IR_DEFINE_READERS(Record, name, form)                                  \
  Record read_##name##_json(JsonTextReader& reader) { return read_plain_json(reader, form); } \
  Record read_##name##_cbor(CborReader& reader) { return read_plain_cbor(reader, form); }

GRAVELWICK_IR_DEFINE_READERS(ModelPackageIr, model_package_ir, kModelPackageIr)
GRAVELWICK_IR_DEFINE_READERS(ProducerMetadata, producer_metadata, kProducerMetadata)
GRAVELWICK_IR_DEFINE_READERS(ModelSection, model_section, kModelSection)
GRAVELWICK_IR_DEFINE_READERS(Aggregation, aggregation, kAggregation)
GRAVELWICK_IR_DEFINE_READERS(InputSchema, input_schema, kInputSchema)
GRAVELWICK_IR_DEFINE_READERS(InputFeature, input_feature, kInputFeature)
GRAVELWICK_IR_DEFINE_READERS(OutputSchema, output_schema, kOutputSchema)
GRAVELWICK_IR_DEFINE_READERS(OutputField, output_field, kOutputField)
GRAVELWICK_IR_DEFINE_READERS(InferenceOptions, inference_options, kInferenceOptions)
GRAVELWICK_IR_DEFINE_READERS(BoolEncoding, bool_encoding, kBoolEncoding)
GRAVELWICK_IR_DEFINE_READERS(TieBreaking, tie_breaking, kTieBreaking)
GRAVELWICK_IR_DEFINE_READERS(Determinism, determinism, kDeterminism)
GRAVELWICK_IR_DEFINE_READERS(PreprocessingSection, preprocessing_section, kPreprocessingSection)
GRAVELWICK_IR_DEFINE_READERS(NumericBinning, numeric_binning, kNumericBinning)
GRAVELWICK_IR_DEFINE_READERS(PostprocessingSection, postprocessing_section, kPostprocessingSection)
GRAVELWICK_IR_DEFINE_READERS(TrainingMetadata, training_metadata, kTrainingMetadata)
GRAVELWICK_IR_DEFINE_READERS(IntegritySection, integrity_section, kIntegritySection)
GRAVELWICK_IR_DEFINE_READERS(Compatibility, compatibility, kCompatibility)

#undef GRAVELWICK_IR_DEFINE_READERS

// ---- Schema field lists ----

std::vector<InputFeature> read_input_feature_list_json(JsonTextReader& reader) {
  // These elements are plain records without a tag, so they are read straight from the text and
  // need no buffer or later fixing of positions.
  return reader.read_list<InputFeature>([&] { return read_input_feature_json(reader); });
}

std::vector<OutputField> read_output_field_list_json(JsonTextReader& reader) {
  return reader.read_list<OutputField>([&] { return read_output_field_json(reader); });
}

// Called for each byte when a list of records arrives as a byte string. One byte can never be a
// record, so it always fails, describing the byte as an integer where the struct was expected.
void reject_byte_as_input_feature_cbor(std::uint8_t byte) {
  CborReader::fail_semantic(invalid_type_message(integer_description(byte), "struct InputFeature"));
}

void reject_byte_as_output_field_cbor(std::uint8_t byte) {
  CborReader::fail_semantic(invalid_type_message(integer_description(byte), "struct OutputField"));
}

std::vector<InputFeature> read_input_feature_list_cbor(CborReader& reader) {
  return reader.read_list<InputFeature>([&] { return read_input_feature_cbor(reader); },
                                        [](std::uint8_t byte) -> InputFeature {
                                          // Must throw: the lambda promises an InputFeature but
                                          // has none to return. The output field list below relies
                                          // on the same.
                                          reject_byte_as_input_feature_cbor(byte);
                                        });
}

std::vector<OutputField> read_output_field_list_cbor(CborReader& reader) {
  return reader.read_list<OutputField>([&] { return read_output_field_cbor(reader); },
                                       [](std::uint8_t byte) -> OutputField { reject_byte_as_output_field_cbor(byte); });
}

// ---- Whole documents ----

ModelPackageIr read_model_package_ir_json_text(std::string_view text) {
  JsonTextReader reader(text);
  ModelPackageIr document = read_model_package_ir_json(reader);
  // Whitespace after the document is allowed, but anything else is an error, so a second object
  // following the first is not silently ignored.
  reader.skip_whitespace();
  if (!reader.at_end()) reader.fail_at_byte("trailing characters");
  return document;
}

}  // namespace gravelwick_core::ir

#pragma once
// Internally tagged records: finding the tag member and choosing the variant.
//
// A tagged record met in the input (a tree, a feature binning, a
// postprocessing step) is buffered whole while its tag is read from the
// input; one met inside a buffer (a node, a split, a leaf payload) has its tag
// found there. Either way the outcome is the variant index and the rest of
// the record: the map without the tag pair, or the list without the tag.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gravelwick/core/ir/buffered_value.hpp"
#include "gravelwick/core/ir/cbor_reader.hpp"
#include "gravelwick/core/ir/json_text_reader.hpp"

namespace gravelwick_core::ir {

struct TaggedRecordForm {
  std::string_view tag_key;
  std::string_view expecting;  // "internally tagged enum X"
  std::array<std::string_view, 3> variants;
  std::size_t variant_count;
  std::string_view variant_list;  // "`a` or `b`", "one of `a`, `b`, `c`"
  std::string_view index_text;    // "variant index 0 <= i < N"
};

inline constexpr TaggedRecordForm kTreeDefinitionTag{"representation", "internally tagged enum TreeDefinition",
                                               {"node_tree", "oblivious_levels", ""}, 2,
                                               "`node_tree` or `oblivious_levels`", "variant index 0 <= i < 2"};
inline constexpr TaggedRecordForm kFeatureBinningTag{"kind", "internally tagged enum FeatureBinning",
                                               {"numeric", "binary", ""}, 2, "`numeric` or `binary`",
                                               "variant index 0 <= i < 2"};
inline constexpr TaggedRecordForm kPostprocessingStepTag{"op", "internally tagged enum PostprocessingStep",
                                                   {"identity", "map_class_index_to_label", ""}, 2,
                                                   "`identity` or `map_class_index_to_label`",
                                                   "variant index 0 <= i < 2"};
inline constexpr TaggedRecordForm kNodeTreeNodeTag{"kind", "internally tagged enum NodeTreeNode",
                                             {"leaf", "binary_branch", "multiway_branch"}, 3,
                                             "one of `leaf`, `binary_branch`, `multiway_branch`",
                                             "variant index 0 <= i < 3"};
inline constexpr TaggedRecordForm kBinarySplitTag{"split_type", "internally tagged enum BinarySplit",
                                            {"numeric_bin_threshold", "boolean_test", ""}, 2,
                                            "`numeric_bin_threshold` or `boolean_test`", "variant index 0 <= i < 2"};
inline constexpr TaggedRecordForm kObliviousSplitTag{"split_type", "internally tagged enum ObliviousSplit",
                                               {"numeric_bin_threshold", "boolean_test", ""}, 2,
                                               "`numeric_bin_threshold` or `boolean_test`",
                                               "variant index 0 <= i < 2"};
inline constexpr TaggedRecordForm kLeafPayloadTag{"prediction_kind", "internally tagged enum LeafPayload",
                                            {"regression_value", "class_index", ""}, 2,
                                            "`regression_value` or `class_index`", "variant index 0 <= i < 2"};

struct TaggedRest {
  std::size_t variant = 0;
  BufferedRecord rest{};
};

// The tag of a record held in a buffer.
TaggedRest find_tag_in_buffer(const BufferedValues& buffer, std::size_t node, const TaggedRecordForm& form);
// Buffers a tagged record from JSON text into `buffer` (cleared first),
// reading its tag from the text.
TaggedRest read_tagged_json(JsonTextReader& reader, BufferedValues& buffer, const TaggedRecordForm& form);
// The same from CBOR; a tag in front of the record or inside it is refused.
TaggedRest read_tagged_cbor(CborReader& reader, BufferedValues& buffer, const TaggedRecordForm& form);
// A byte of a byte string standing where a list of these records belongs.
[[noreturn]] void reject_byte_as_tagged_record(std::uint8_t byte, const TaggedRecordForm& form);

}  // namespace gravelwick_core::ir

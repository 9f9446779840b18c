#pragma once
// Readers of the internally tagged records and of every record nested in
// them: trees (node trees and oblivious trees with their nodes, splits, leaf
// payloads, statistics, levels and leaves), feature binnings and
// postprocessing steps.
//
// The three records met in the input are buffered whole into `buffer`
// (cleared first; reused from one element to the next), then read from it.
// Failures raised while reading from the buffer carry no position on the
// JSON path: the list reading that holds the record attaches one.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "gravelwick/core/ir/buffered_value.hpp"
#include "gravelwick/core/ir/cbor_reader.hpp"
#include "gravelwick/core/ir/json_text_reader.hpp"
#include "gravelwick/core/ir/package.hpp"
#include "gravelwick/core/ir/tree.hpp"

namespace gravelwick_core::ir {

// ---- Records met in the input (one list element each) ----

TreeDefinition read_tree_definition_json(JsonTextReader& reader, BufferedValues& buffer);
TreeDefinition read_tree_definition_cbor(CborReader& reader, BufferedValues& buffer);
// A tree read straight from the input when it has the writer's shape; otherwise
// nothing, with the reader left where the tree begins.
std::optional<TreeDefinition> read_tree_definition_cbor_direct(CborReader& reader);
std::optional<TreeDefinition> read_tree_definition_json_direct(JsonTextReader& reader);
FeatureBinning read_feature_binning_json(JsonTextReader& reader, BufferedValues& buffer);
FeatureBinning read_feature_binning_cbor(CborReader& reader, BufferedValues& buffer);
PostprocessingStep read_postprocessing_step_json(JsonTextReader& reader, BufferedValues& buffer);
PostprocessingStep read_postprocessing_step_cbor(CborReader& reader, BufferedValues& buffer);

// A byte of a CBOR byte string standing where a list of these records
// belongs: always refused.
[[noreturn]] void reject_byte_as_tree_definition_cbor(std::uint8_t byte);
[[noreturn]] void reject_byte_as_feature_binning_cbor(std::uint8_t byte);
[[noreturn]] void reject_byte_as_postprocessing_step_cbor(std::uint8_t byte);

// ---- Records read from a buffer ----

NodeTreeNode read_node_tree_node_from_buffer(const BufferedValues& buffer, std::size_t index);
BinarySplit read_binary_split_from_buffer(const BufferedValues& buffer, std::size_t index);
ObliviousSplit read_oblivious_split_from_buffer(const BufferedValues& buffer, std::size_t index);
LeafPayload read_leaf_payload_from_buffer(const BufferedValues& buffer, std::size_t index);
NodeStats read_node_stats_from_buffer(const BufferedValues& buffer, std::size_t index);
LeafIndexing read_leaf_indexing_from_buffer(const BufferedValues& buffer, std::size_t index);

}  // namespace gravelwick_core::ir

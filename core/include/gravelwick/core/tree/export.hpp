#pragma once
// Pieces of the tree records of the model document shared by the learners.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "gravelwick/core/ir/tree.hpp"
#include "gravelwick/core/preprocessing.hpp"

namespace gravelwick_core::tree {

// "f{index}".
std::string feature_name(std::size_t feature);

// Upper bound of the first boundary of the feature's numeric preprocessing
// whose bin is `threshold_bin`; absent when there is none or the feature has
// no numeric entry.
std::optional<double> threshold_upper_bound(std::size_t feature, std::uint16_t threshold_bin,
                                            std::span<const FeaturePreprocessing> preprocessing);

// The test of a binary node: a boolean test ("left" for false, "right" for
// true) when the feature's preprocessing is Binary, else "<=" on the bin
// ("uint16") with the threshold's upper bound.
ir::BinarySplit binary_split_ir(std::size_t feature, std::uint16_t threshold_bin,
                                std::span<const FeaturePreprocessing> preprocessing);

// The test of an oblivious level: a boolean test (bit 0 for false, 1 for true)
// or "<=" on the bin, where passing the test contributes bit 0.
ir::ObliviousSplit oblivious_split_ir(std::size_t feature, std::uint16_t threshold_bin,
                                      std::span<const FeaturePreprocessing> preprocessing);

// {"msb_first", "sum(bit[level] << (depth - 1 - level))"}.
ir::LeafIndexing leaf_indexing_ir();

}  // namespace gravelwick_core::tree

/*
 * Turns a trained tree's splits and training options into the ir structures that describe it. Both
 * split builders first ask whether the feature's preprocessing entry is binary, giving a boolean
 * test, and otherwise emit a bin threshold with the real-valued bound looked up from the same
 * entry. No state is kept between calls, so they may run in any order.
 */
#include "gravelwick/core/tree/export.hpp"

#include <string>
#include <variant>

namespace gravelwick_core::tree {

std::string feature_name(std::size_t feature) { return "f" + std::to_string(feature); }

// Empty when the feature has no entry, its entry is not numeric, or no boundary carries exactly
// this bin; nearby bins are not tried. The scan takes the first match, so boundaries need no
// order.
std::optional<double> threshold_upper_bound(std::size_t feature, std::uint16_t threshold_bin,
                                            std::span<const FeaturePreprocessing> preprocessing) {
  if (feature >= preprocessing.size()) return std::nullopt;
  const auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&preprocessing[feature]);
  if (numeric == nullptr) return std::nullopt;
  for (const auto& boundary : numeric->boundaries) {
    if (boundary.bin == threshold_bin) return boundary.upper_bound;
  }
  return std::nullopt;
}

static bool is_binary_entry(std::size_t feature, std::span<const FeaturePreprocessing> preprocessing) {
  // The size test must come first: a feature beyond the span then counts as non-binary and gets a
  // numeric split without an upper bound.
  return feature < preprocessing.size() && preprocessing[feature].is_binary();
}

ir::BinarySplit binary_split_ir(std::size_t feature, std::uint16_t threshold_bin,
                                std::span<const FeaturePreprocessing> preprocessing) {
  if (is_binary_entry(feature, preprocessing)) {
    return ir::BinarySplit::BooleanTest{feature, feature_name(feature), "left", "right"};
  }
  return ir::BinarySplit::NumericBinThreshold{feature, feature_name(feature), "<=", threshold_bin,
                                              threshold_upper_bound(feature, threshold_bin, preprocessing), "uint16"};
}

ir::ObliviousSplit oblivious_split_ir(std::size_t feature, std::uint16_t threshold_bin,
                                      std::span<const FeaturePreprocessing> preprocessing) {
  if (is_binary_entry(feature, preprocessing)) {
    // The outcomes 0 and 1 are the level's bit in the leaf index, where binary_split_ir names
    // child sides instead.
    return ir::ObliviousSplit::BooleanTest{feature, feature_name(feature), 0, 1};
  }
  return ir::ObliviousSplit::NumericBinThreshold{
      feature, feature_name(feature), "<=", threshold_bin, threshold_upper_bound(feature, threshold_bin, preprocessing),
      "uint16", 0, 1};
}

// The first level gives the highest bit: at depth 3, bits 1, 0, 1 give 4 + 0 + 1 = leaf 5.
ir::LeafIndexing leaf_indexing_ir() { return {"msb_first", "sum(bit[level] << (depth - 1 - level))"}; }

ir::TrainingMetadata single_tree_metadata(Task task, std::string_view tree_type, Criterion criterion,
                                          std::size_t canaries, const TreeTrainingOptions& options) {
  ir::TrainingMetadata out;
  out.algorithm = std::string(lower_name(TrainAlgorithm::Dt));
  out.task = std::string(lower_name(task));
  out.tree_type = std::string(tree_type);
  out.criterion = std::string(lower_name(criterion));
  out.canaries = canaries;
  out.compute_oob = false;
  out.max_depth = options.max_depth;
  out.min_samples_split = options.min_samples_split;
  out.min_samples_leaf = options.min_samples_leaf;
  // Left at its default when the option is unset.
  if (options.max_features) out.max_features = *options.max_features;
  return out;
}

}  // namespace gravelwick_core::tree

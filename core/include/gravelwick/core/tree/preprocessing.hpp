#pragma once
// Per-feature mapping from raw values to the bins a model was trained on.
//
// Every trained model keeps one `FeaturePreprocessing` per real feature,
// captured from its training table by `build_feature_preprocessing`: prediction
// input is binned with it, and tree exports take split upper bounds from it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "gravelwick/core/ir/package.hpp"

namespace gravelwick_data {
class TableAccess;
}  // namespace gravelwick_data

namespace gravelwick_core {

using NumericBinBoundary = ir::NumericBinBoundary;

namespace feature_preprocessing {
// The feature holds only +0.0 and 1.0; a raw value is read as a boolean.
struct Binary {
  bool operator==(const Binary&) const = default;
};
// One boundary per bin that occurs in the training table, ascending by bin and
// by upper bound; `upper_bound` is the largest training value of the bin.
struct Numeric {
  std::vector<NumericBinBoundary> boundaries{};
  bool operator==(const Numeric&) const = default;
};
}  // namespace feature_preprocessing

struct FeaturePreprocessing : std::variant<feature_preprocessing::Binary, feature_preprocessing::Numeric> {
  using Binary = feature_preprocessing::Binary;
  using Numeric = feature_preprocessing::Numeric;
  using variant::variant;

  bool is_binary() const { return index() == 0; }
  // Numeric only.
  const std::vector<NumericBinBoundary>& boundaries() const { return std::get<Numeric>(*this).boundaries; }

  bool operator==(const FeaturePreprocessing&) const = default;
};

// One entry per feature 0 .. n_features - 1 of `table`: Binary for a binary
// feature, else the numeric bin boundaries of the feature's values (all rows,
// in row order) under the table's own bin option (auto or its explicit count),
// so that every training value reads back into its training bin.
// With `parallel` the features are captured concurrently on the current
// oneTBB arena (the training pool); the result is the same.
std::vector<FeaturePreprocessing> build_feature_preprocessing(const gravelwick_data::TableAccess& table,
                                                             bool parallel = false);

}  // namespace gravelwick_core

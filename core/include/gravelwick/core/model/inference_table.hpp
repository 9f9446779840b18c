#pragma once
// Prediction input: raw rows, named columns or sparse binary columns, checked
// against a model's per-feature preprocessing, binned the way the model's
// training table was binned, and served through `TableAccess` so trees
// predict from it exactly as from a training table.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core {

// Raw values of one feature: numbers, or booleans (true for 1.0).
class InferenceFeatureColumn {
 public:
  enum class Kind : std::uint8_t { Numeric = 0, Binary = 1 };

  static InferenceFeatureColumn numeric(std::vector<double> values);
  static InferenceFeatureColumn binary(gravelwick_data::BitVector values);

  Kind kind() const { return kind_; }
  bool is_binary() const { return kind_ == Kind::Binary; }
  std::size_t size() const { return is_binary() ? booleans_.size() : values_.size(); }
  const std::vector<double>& values() const { return values_; }              // Numeric
  const gravelwick_data::BitVector& booleans() const { return booleans_; }  // Binary
  double value(std::size_t row) const;

 private:
  Kind kind_ = Kind::Numeric;
  std::vector<double> values_;
  gravelwick_data::BitVector booleans_;
};

// Bins of one feature: u16 bins, or booleans.
class InferenceBinnedColumn {
 public:
  enum class Kind : std::uint8_t { Numeric = 0, Binary = 1 };

  static InferenceBinnedColumn numeric(std::vector<std::uint16_t> bins);
  static InferenceBinnedColumn binary(gravelwick_data::BitVector values);

  Kind kind() const { return kind_; }
  bool is_binary() const { return kind_ == Kind::Binary; }
  std::size_t size() const { return is_binary() ? booleans_.size() : bins_.size(); }
  const std::vector<std::uint16_t>& bins() const { return bins_; }           // Numeric
  const gravelwick_data::BitVector& booleans() const { return booleans_; }  // Binary
  std::uint16_t bin(std::size_t row) const;

 private:
  Kind kind_ = Kind::Numeric;
  std::vector<std::uint16_t> bins_;
  gravelwick_data::BitVector booleans_;
};

// Named prediction columns, ordered by name (ascending byte order).
using NamedColumns = std::map<std::string, std::vector<double>>;

class InferenceTable final : public gravelwick_data::TableAccess {
 public:
  // One list of raw values per feature, in feature order.
  static InferenceTable from_columns(std::vector<std::vector<double>> columns,
                                     std::span<const FeaturePreprocessing> preprocessing);
  // Row-major input; every row must hold exactly one value per model feature.
  static InferenceTable from_rows(std::vector<std::vector<double>> rows,
                                  std::span<const FeaturePreprocessing> preprocessing);
  // Columns named f0, f1, ... (the feature index in decimal).
  static InferenceTable from_named_columns(NamedColumns columns,
                                           std::span<const FeaturePreprocessing> preprocessing);
  // For each feature, the rows whose value is 1 (any order, repeats allowed).
  static InferenceTable from_sparse_binary_columns(
      std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns,
      std::span<const FeaturePreprocessing> preprocessing);

  const std::vector<InferenceFeatureColumn>& feature_columns() const { return feature_columns_; }
  const std::vector<InferenceBinnedColumn>& binned_columns() const { return binned_columns_; }

  // TableAccess.
  std::size_t n_rows() const override { return n_rows_; }
  std::size_t n_features() const override { return feature_columns_.size(); }
  std::size_t canaries() const override { return 0; }
  std::size_t numeric_bin_cap() const override { return gravelwick_data::kAutoBinCap; }
  std::size_t binned_feature_count() const override { return binned_columns_.size(); }
  double feature_value(std::size_t feature, std::size_t row) const override;
  bool is_binary_feature(std::size_t feature) const override;
  std::uint16_t binned_value(std::size_t binned_column, std::size_t row) const override;
  std::optional<bool> binned_boolean_value(std::size_t binned_column,
                                           std::size_t row) const override;
  gravelwick_data::BinnedColumnKind binned_column_kind(std::size_t binned_column) const override;
  bool is_binary_binned_feature(std::size_t binned_column) const override;
  double target_value(std::size_t row) const override;
  gravelwick_data::BinnedColumnView binned_column_view(std::size_t binned_column) const override;

 private:
  InferenceTable() = default;

  std::vector<InferenceFeatureColumn> feature_columns_;
  std::vector<InferenceBinnedColumn> binned_columns_;
  std::size_t n_rows_ = 0;
};

// The name of feature `index` in prediction input and in the model document.
std::string feature_name(std::size_t index);

}  // namespace gravelwick_core

#pragma once
// Bootstrap row sampling and the row-sampled / canary-hiding table views that
// ensemble members train on.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core {

// Draws n_rows rows with replacement from a 64-bit seed (ChaCha12, 64-bit
// draws with a 128-bit product) and reports the rows never drawn.
class BootstrapSampler {
 public:
  explicit BootstrapSampler(std::size_t n_rows) : n_rows_(n_rows) {}

  std::size_t n_rows() const { return n_rows_; }

  // (in-bag draws in draw order, out-of-bag rows ascending).
  std::pair<std::vector<std::size_t>, std::vector<std::size_t>> sample_with_oob(
      std::uint64_t seed) const;

  // The in-bag draws only, written into `draws` (resized to n_rows; its
  // capacity is reused across calls).
  void sample_into(std::uint64_t seed, std::vector<std::size_t>& draws) const;

 private:
  std::size_t n_rows_;
};

// A row-sampled view: view row r is base row rows[r] (duplicates allowed).
// Everything but the rows is forwarded to the base. The view borrows both the
// row list and the base; neither is copied. A row at or beyond the row count
// is a broken caller invariant (InternalError).
class SampledTable final : public gravelwick_data::TableAccess {
 public:
  SampledTable(std::span<const std::size_t> rows, const gravelwick_data::TableAccess& base)
      : rows_(rows), base_(&base) {}

  std::span<const std::size_t> rows() const { return rows_; }
  const gravelwick_data::TableAccess& base() const { return *base_; }

  std::size_t n_rows() const override { return rows_.size(); }
  std::size_t n_features() const override { return base_->n_features(); }
  std::size_t canaries() const override { return base_->canaries(); }
  std::size_t numeric_bin_cap() const override { return base_->numeric_bin_cap(); }
  std::size_t binned_feature_count() const override { return base_->binned_feature_count(); }
  double feature_value(std::size_t feature, std::size_t row) const override {
    return base_->feature_value(feature, base_row(row));
  }
  bool is_binary_feature(std::size_t feature) const override {
    return base_->is_binary_feature(feature);
  }
  std::uint16_t binned_value(std::size_t binned_column, std::size_t row) const override {
    return base_->binned_value(binned_column, base_row(row));
  }
  std::optional<bool> binned_boolean_value(std::size_t binned_column,
                                           std::size_t row) const override {
    return base_->binned_boolean_value(binned_column, base_row(row));
  }
  gravelwick_data::BinnedColumnKind binned_column_kind(std::size_t binned_column) const override {
    return base_->binned_column_kind(binned_column);
  }
  bool is_binary_binned_feature(std::size_t binned_column) const override {
    return base_->is_binary_binned_feature(binned_column);
  }
  double target_value(std::size_t row) const override {
    return base_->target_value(base_row(row));
  }
  std::optional<std::size_t> explicit_bins() const override { return base_->explicit_bins(); }

  // The base's column read through the row list (no copy). A base view that
  // already maps its rows would need a composed map; such a view falls back to
  // reading this table through its operations.
  gravelwick_data::BinnedColumnView binned_column_view(std::size_t binned_column) const override;
  gravelwick_data::TargetView target_view() const override;

 private:
  std::size_t base_row(std::size_t row) const {
    GW_CHECK(row < rows_.size(), "sampled table row in bounds");
    return rows_[row];
  }

  std::span<const std::size_t> rows_;
  const gravelwick_data::TableAccess* base_;
};

// A canary-hiding view: reports no canary copies and only the base's real
// binned columns (which come first), forwarding everything else.
class NoCanaryTable final : public gravelwick_data::TableAccess {
 public:
  explicit NoCanaryTable(const gravelwick_data::TableAccess& base) : base_(&base) {}

  const gravelwick_data::TableAccess& base() const { return *base_; }

  std::size_t n_rows() const override { return base_->n_rows(); }
  std::size_t n_features() const override { return base_->n_features(); }
  std::size_t canaries() const override { return 0; }
  std::size_t numeric_bin_cap() const override { return base_->numeric_bin_cap(); }
  std::size_t binned_feature_count() const override {
    return base_->binned_feature_count() - base_->canaries() * base_->n_features();
  }
  double feature_value(std::size_t feature, std::size_t row) const override {
    return base_->feature_value(feature, row);
  }
  bool is_binary_feature(std::size_t feature) const override {
    return base_->is_binary_feature(feature);
  }
  std::uint16_t binned_value(std::size_t binned_column, std::size_t row) const override {
    return base_->binned_value(binned_column, row);
  }
  std::optional<bool> binned_boolean_value(std::size_t binned_column,
                                           std::size_t row) const override {
    return base_->binned_boolean_value(binned_column, row);
  }
  gravelwick_data::BinnedColumnKind binned_column_kind(std::size_t binned_column) const override {
    return base_->binned_column_kind(binned_column);
  }
  bool is_binary_binned_feature(std::size_t binned_column) const override {
    return base_->is_binary_binned_feature(binned_column);
  }
  double target_value(std::size_t row) const override { return base_->target_value(row); }
  std::optional<std::size_t> explicit_bins() const override { return base_->explicit_bins(); }

  gravelwick_data::BinnedColumnView binned_column_view(std::size_t binned_column) const override {
    return base_->binned_column_view(binned_column);
  }
  gravelwick_data::TargetView target_view() const override { return base_->target_view(); }

 private:
  const gravelwick_data::TableAccess* base_;
};

}  // namespace gravelwick_core

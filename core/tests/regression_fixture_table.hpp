#pragma once
// A small hand-built binned table for the regression and second-order tree
// tests: every binned column is given bin by bin, so a test fixes exactly
// which bins, boolean columns and canary columns a learner sees.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"

namespace regression_fixture {

struct Column {
  std::vector<std::uint16_t> bins;
  bool binary = false;
  bool canary = false;  // a canary copy (copy 0) of real column `source`
  std::size_t source = 0;
};

inline Column numeric(std::vector<std::uint16_t> bins) { return Column{std::move(bins), false, false, 0}; }
inline Column boolean(std::vector<std::uint16_t> bins) { return Column{std::move(bins), true, false, 0}; }
inline Column canary_of(std::size_t source, std::vector<std::uint16_t> bins, bool binary = false) {
  return Column{std::move(bins), binary, true, source};
}

// Real columns first, then canary columns. Raw feature values are the bins.
class FixtureTable final : public gravelwick_data::TableAccess {
 public:
  FixtureTable(std::vector<Column> columns, std::vector<double> targets, std::size_t cap = 8)
      : columns_(std::move(columns)), targets_(std::move(targets)), cap_(cap) {
    for (const Column& c : columns_) {
      GW_CHECK(c.bins.size() == targets_.size(), "fixture column length");
      if (!c.canary) ++n_features_;
    }
    canaries_ = n_features_ != columns_.size() ? 1 : 0;
  }

  std::size_t n_rows() const override { return targets_.size(); }
  std::size_t n_features() const override { return n_features_; }
  std::size_t canaries() const override { return canaries_; }
  std::size_t numeric_bin_cap() const override { return cap_; }
  std::size_t binned_feature_count() const override { return columns_.size(); }
  double feature_value(std::size_t feature, std::size_t row) const override {
    return static_cast<double>(columns_.at(feature).bins.at(row));
  }
  bool is_binary_feature(std::size_t feature) const override { return columns_.at(feature).binary; }
  std::uint16_t binned_value(std::size_t column, std::size_t row) const override {
    return columns_.at(column).bins.at(row);
  }
  std::optional<bool> binned_boolean_value(std::size_t column, std::size_t row) const override {
    if (!columns_.at(column).binary) return std::nullopt;
    return columns_[column].bins.at(row) != 0;
  }
  gravelwick_data::BinnedColumnKind binned_column_kind(std::size_t column) const override {
    const Column& c = columns_.at(column);
    return c.canary ? gravelwick_data::BinnedColumnKind::Canary(c.source, 0)
                    : gravelwick_data::BinnedColumnKind::Real(column);
  }
  bool is_binary_binned_feature(std::size_t column) const override { return columns_.at(column).binary; }
  double target_value(std::size_t row) const override { return targets_.at(row); }

 private:
  std::vector<Column> columns_;
  std::vector<double> targets_;
  std::size_t cap_;
  std::size_t n_features_ = 0;
  std::size_t canaries_ = 0;
};

}  // namespace regression_fixture

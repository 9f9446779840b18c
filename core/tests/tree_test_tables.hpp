/*
 * Supplies in-memory inputs for tree learner tests at two levels: ready-binned tables served
 * through the `TableAccess` interface, and unbinned rows with class targets drawn from a seeded
 * generator. `HandTable` takes ownership of its columns and answers queries by plain lookup,
 * without binning or cross-checking what it was given. `ForwardingView` wraps an existing table
 * and passes calls through, so the same data can be read via a different dynamic type. The
 * synthetic rows are not a `TableAccess`; a caller has to turn them into a table first.
 */
#pragma once
// Hand-built tables for the tree learner tests: every binned column, its kind
// and the targets are given directly, so a test can place a canary column or
// two identical columns exactly where it needs them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_test {

class HandTable : public gravelwick_data::TableAccess {
 public:
  struct Column {
    // One bin per row. The row count comes from the targets, so a shorter vector makes `at()`
    // throw `std::out_of_range` when a missing row is read.
    std::vector<std::uint16_t> bins;
    // Set independently of `kind`; nothing here keeps the two in step.
    bool binary = false;
    // Columns left at this default all carry `Real(0)`, so a table with several columns needs
    // explicit kinds to tell them apart.
    gravelwick_data::BinnedColumnKind kind = gravelwick_data::BinnedColumnKind::Real(0);
  };

  // The counts and the cap are stored as given: `n_features` plus `canaries` is not compared with
  // the number of columns, and bins are not clamped to `bin_cap`.
  HandTable(std::vector<Column> columns, std::vector<double> targets, std::size_t n_features, std::size_t canaries,
            std::size_t bin_cap = 128)
      : columns_(std::move(columns)),
        targets_(std::move(targets)),
        n_features_(n_features),
        canaries_(canaries),
        cap_(bin_cap) {}

  // Real numeric columns only (kinds Real(i)).
  static HandTable numeric(std::vector<std::vector<std::uint16_t>> columns, std::vector<double> targets,
                           std::size_t bin_cap = 128) {
    std::vector<Column> cols;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      cols.push_back(Column{std::move(columns[i]), false, gravelwick_data::BinnedColumnKind::Real(i)});
    }
    // Read the size before `cols` is moved: argument evaluation order is unspecified, so calling
    // `cols.size()` inside the call could see an emptied vector.
    const std::size_t n = cols.size();
    return HandTable(std::move(cols), std::move(targets), n, 0, bin_cap);
  }

  std::size_t n_rows() const override { return targets_.size(); }
  std::size_t n_features() const override { return n_features_; }
  std::size_t canaries() const override { return canaries_; }
  std::size_t numeric_bin_cap() const override { return cap_; }
  std::size_t binned_feature_count() const override { return columns_.size(); }
  // The bin number doubles as the raw value, and the feature index is used directly as a column
  // index. Bin 7 reads back as 7.0, and feature i must sit in column i for the raw and binned
  // views to agree.
  double feature_value(std::size_t feature, std::size_t row) const override {
    return static_cast<double>(columns_.at(feature).bins.at(row));
  }
  bool is_binary_feature(std::size_t feature) const override { return columns_.at(feature).binary; }
  std::uint16_t binned_value(std::size_t column, std::size_t row) const override {
    return columns_.at(column).bins.at(row);
  }
  std::optional<bool> binned_boolean_value(std::size_t column, std::size_t row) const override {
    // Non-binary columns give no value rather than false. In binary ones any nonzero bin counts as
    // true. This `at()` also checks the index for the unchecked access that follows.
    if (!columns_.at(column).binary) return std::nullopt;
    return columns_[column].bins.at(row) != 0;
  }
  gravelwick_data::BinnedColumnKind binned_column_kind(std::size_t column) const override {
    return columns_.at(column).kind;
  }
  bool is_binary_binned_feature(std::size_t column) const override { return columns_.at(column).binary; }
  double target_value(std::size_t row) const override { return targets_.at(row); }

 private:
  std::vector<Column> columns_;
  std::vector<double> targets_;
  std::size_t n_features_;
  std::size_t canaries_;
  std::size_t cap_;
};

// Row-major float rows of a synthetic classification problem: `n_numeric`
// numeric features and `n_binary` 0/1 features; the class depends on a few of
// them plus noise.
struct SyntheticRows {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
};

// Needs at least one numeric feature, since `row[0]` is read unconditionally, and at least one
// class, since `n_classes - 1` would wrap at zero. All draws share one generator, so reordering
// them changes the data for a given seed.
inline SyntheticRows synthetic_classification(std::size_t n_rows, std::size_t n_numeric, std::size_t n_binary,
                                              std::size_t n_classes, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  SyntheticRows out;
  out.rows.resize(n_rows);
  out.targets.resize(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    auto& row = out.rows[r];
    for (std::size_t f = 0; f < n_numeric; ++f) row.push_back(uniform(gen) * 10.0);
    for (std::size_t f = 0; f < n_binary; ++f) row.push_back(uniform(gen) < 0.5 ? 0.0 : 1.0);
    // Only the first two numeric columns and the first binary column, at index `n_numeric`, carry
    // signal; further columns are pure noise for a learner.
    double score = row[0] + (n_numeric > 1 ? 0.5 * row[1] : 0.0) + (n_binary > 0 ? 3.0 * row[n_numeric] : 0.0) +
                   uniform(gen) * 4.0;
    // Cuts the score into bands of width 19 / `n_classes`. With two classes the width is 9.5, so a
    // score of 12 gives class 1.
    std::size_t k = static_cast<std::size_t>(score / (19.0 / static_cast<double>(n_classes)));
    // Scores can approach 10 + 5 + 3 + 4 = 22, beyond 19. With two classes, 21 / 9.5 truncates to
    // 2 and is pulled back to 1.
    if (k >= n_classes) k = n_classes - 1;
    out.targets[r] = static_cast<double>(k);
  }
  return out;
}

}  // namespace gravelwick_test

namespace gravelwick_test {

// Forwards every operation to another table: a view that is not a `Table`.
class ForwardingView : public gravelwick_data::TableAccess {
 public:
  // Keeps a reference, not a copy, so the wrapped table must outlive the view; a temporary passed
  // here would dangle.
  explicit ForwardingView(const gravelwick_data::TableAccess& base) : base_(base) {}
  std::size_t n_rows() const override { return base_.n_rows(); }
  std::size_t n_features() const override { return base_.n_features(); }
  std::size_t canaries() const override { return base_.canaries(); }
  std::size_t numeric_bin_cap() const override { return base_.numeric_bin_cap(); }
  std::size_t binned_feature_count() const override { return base_.binned_feature_count(); }
  double feature_value(std::size_t f, std::size_t r) const override { return base_.feature_value(f, r); }
  bool is_binary_feature(std::size_t f) const override { return base_.is_binary_feature(f); }
  std::uint16_t binned_value(std::size_t c, std::size_t r) const override { return base_.binned_value(c, r); }
  std::optional<bool> binned_boolean_value(std::size_t c, std::size_t r) const override {
    return base_.binned_boolean_value(c, r);
  }
  gravelwick_data::BinnedColumnKind binned_column_kind(std::size_t c) const override {
    return base_.binned_column_kind(c);
  }
  bool is_binary_binned_feature(std::size_t c) const override { return base_.is_binary_binned_feature(c); }
  double target_value(std::size_t r) const override { return base_.target_value(r); }
  std::optional<std::size_t> explicit_bins() const override { return base_.explicit_bins(); }

 protected:
  // Lets a derived view override a few queries and still reach the wrapped table for the rest.
  const gravelwick_data::TableAccess& base() const { return base_; }

 private:
  const gravelwick_data::TableAccess& base_;
};

}  // namespace gravelwick_test

#pragma once
// Small training tables shared by the training, forest and boosting tests.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"

namespace training_fixtures {

// An ensemble of `n_trees` CART members trained on one worker; every other
// setting keeps its default.
inline gravelwick_core::TrainConfig ensemble_config(gravelwick_core::TrainAlgorithm algorithm,
                                                    gravelwick_core::Task task, std::uint64_t n_trees) {
  gravelwick_core::TrainConfig config;
  config.algorithm = algorithm;
  config.task = task;
  config.tree_type = gravelwick_core::TreeType::Cart;
  config.n_trees = n_trees;
  config.physical_cores = 1;
  return config;
}

// n rows of `features` numeric features with a learnable target: a class
// 0 .. classes - 1 by bands of a signal of the first two features, or a
// smooth regression value of the same signal.
inline gravelwick_data::Table make_table(std::size_t n, std::size_t features, bool classification,
                                         std::size_t classes = 2, std::size_t canaries = 2) {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<double> row;
    for (std::size_t f = 0; f < features; ++f) {
      row.push_back(std::sin(static_cast<double>(r * (f + 3) + f)) * 10.0 + static_cast<double>(f));
    }
    const double signal = row[0] + (features > 1 ? 0.5 * row[1] : 0.0);
    if (classification) {
      const double scaled = std::floor((signal + 15.0) / 31.0 * static_cast<double>(classes));
      targets.push_back(std::clamp(scaled, 0.0, static_cast<double>(classes - 1)));
    } else {
      targets.push_back(signal * 0.3 + std::cos(static_cast<double>(r)));
    }
    rows.push_back(std::move(row));
  }
  return gravelwick_data::Table::with_options(std::move(rows), std::move(targets), canaries, std::nullopt);
}

// A table built from explicit rows and targets.
inline gravelwick_data::Table table_of(std::vector<std::vector<double>> rows, std::vector<double> targets,
                                       std::size_t canaries = 2) {
  return gravelwick_data::Table::with_options(std::move(rows), std::move(targets), canaries, std::nullopt);
}

// The message of the error `action` throws as E (empty when nothing is thrown).
template <typename E>
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& error) {
    return error.what();
  }
  return {};
}

// A table that fails the test as soon as any operation reads it.
class UntouchableTable final : public gravelwick_data::TableAccess {
 public:
  std::size_t n_rows() const override { return fail<std::size_t>(); }
  std::size_t n_features() const override { return fail<std::size_t>(); }
  std::size_t canaries() const override { return fail<std::size_t>(); }
  std::size_t numeric_bin_cap() const override { return fail<std::size_t>(); }
  std::size_t binned_feature_count() const override { return fail<std::size_t>(); }
  double feature_value(std::size_t, std::size_t) const override { return fail<double>(); }
  bool is_binary_feature(std::size_t) const override { return fail<bool>(); }
  std::uint16_t binned_value(std::size_t, std::size_t) const override { return fail<std::uint16_t>(); }
  std::optional<bool> binned_boolean_value(std::size_t, std::size_t) const override {
    return fail<std::optional<bool>>();
  }
  gravelwick_data::BinnedColumnKind binned_column_kind(std::size_t) const override {
    return fail<gravelwick_data::BinnedColumnKind>();
  }
  bool is_binary_binned_feature(std::size_t) const override { return fail<bool>(); }
  double target_value(std::size_t) const override { return fail<double>(); }

 private:
  template <typename T>
  static T fail() {
    throw gravelwick_data::InternalError("the table was read");
  }
};

}  // namespace training_fixtures

#pragma once
// The settings a model was trained with, as a record of the model document.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gravelwick_core::ir {

// Six required members, then twelve optional ones. An absent optional member
// is left out of the written form (never written as null).
struct TrainingMetadata {
  std::string algorithm{};  // "dt", "rf", "gbm"
  std::string task{};       // "regression", "classification"
  std::string tree_type{};  // "id3", "c45", "cart", "randomized", "oblivious", "auto"
  std::string criterion{};  // "auto", "gini", "entropy", "mean", "median", "second_order"
  std::uint64_t canaries = 0;
  bool compute_oob = false;
  std::optional<std::uint64_t> max_depth{};
  std::optional<std::uint64_t> min_samples_split{};
  std::optional<std::uint64_t> min_samples_leaf{};
  std::optional<std::uint64_t> n_trees{};
  std::optional<std::uint64_t> max_features{};
  std::optional<std::uint64_t> seed{};
  std::optional<double> oob_score{};
  std::optional<std::vector<double>> class_labels{};
  std::optional<double> learning_rate{};
  std::optional<bool> bootstrap{};
  std::optional<double> top_gradient_fraction{};
  std::optional<double> other_gradient_fraction{};

  bool operator==(const TrainingMetadata&) const = default;
};

}  // namespace gravelwick_core::ir

/*
 * Trains one small model for each combination of algorithm, task, tree type and canary count that
 * the trainer accepts, and returns them with names for use in test messages. The rows are made
 * once and shared, while targets are rebuilt for each combination because they depend on the task
 * and the algorithm.
 */
#pragma once
// Trained models of every kind the system builds (algorithm, task, tree type,
// with and without canaries) on a small three-feature problem, for tests that
// read documents back.
#include <cstddef>
#include <string>
#include <vector>

#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"
#include "model_test_rows.hpp"

namespace model_documents {

struct NamedModel {
  std::string name;
  gravelwick_core::Model model;
};

inline std::vector<NamedModel> every_model_kind(std::size_t rows = 60) {
  namespace gc = gravelwick_core;
  using gc::TrainAlgorithm;
  using gc::Task;
  using gc::TreeType;
  std::vector<NamedModel> out;
  const auto x = model_test_rows::three_feature_rows(rows);
  for (TrainAlgorithm algorithm : {TrainAlgorithm::Dt, TrainAlgorithm::Rf, TrainAlgorithm::Gbm}) {
    for (Task task : {Task::Regression, Task::Classification}) {
      for (TreeType type : {TreeType::Id3, TreeType::C45, TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
        for (std::size_t canaries : {std::size_t{0}, std::size_t{2}}) {
          std::vector<double> y;
          for (const auto& r : x) {
            y.push_back(model_test_rows::target_of(r, task == Task::Regression, algorithm != TrainAlgorithm::Gbm));
          }
          gc::TrainConfig config;
          config.algorithm = algorithm;
          config.task = task;
          config.tree_type = type;
          config.physical_cores = 1;
          config.max_depth = 4;
          config.n_trees = 3;
          // The largest 64-bit seed fits neither a signed 64-bit integer nor a double exactly, so
          // a reader that narrows it would change the value.
          config.seed = 18446744073709551615ull;
          config.compute_oob = algorithm == TrainAlgorithm::Rf;
          // Both building the table and training may refuse a combination, and either way it is
          // dropped without a trace. The loops try 3 * 2 * 5 * 2 = 60 combinations, so the result
          // can be shorter, and callers should not count on 60 entries or on fixed positions.
          try {
            auto table = gravelwick_data::Table::with_options(x, y, canaries, std::nullopt);
            // The name joins the enum values as integers with the canary count, so it changes if
            // the enums are renumbered.
            std::string name = std::to_string(static_cast<int>(algorithm)) + "/" +
                               std::to_string(static_cast<int>(task)) + "/" + std::to_string(static_cast<int>(type)) +
                               "/canaries" + std::to_string(canaries);
            out.push_back({std::move(name), gc::train(table, config)});
          } catch (const gravelwick_data::Error&) {
            // Combinations the trainer refuses are not model kinds.
          }
        }
      }
    }
  }
  return out;
}

}  // namespace model_documents

// Prediction of the model facade: from a table, and from raw input binned
// into an InferenceTable with the model's feature preprocessing.
#include <utility>
#include <vector>

#include "ensemble_walk.hpp"
#include "gravelwick/core/inference_table.hpp"
#include "gravelwick/core/model.hpp"
#include "gravelwick/core/model_errors.hpp"

namespace gravelwick_core {

namespace {

// Predicts by walking the trees of the held estimator directly over a binned table. Single trees
// go through the walk helpers with a one-element list, whereas forests and boosters use their own
// table prediction. The overloads for raw input first build an InferenceTable with
// feature_preprocessing() and then call the same two table methods, so their bins follow the
// boundaries stored with the model. This helper turns the class index at which a walk stops into
// the label to report, after checking that the index lies inside the label list.
double class_label_of(const tree::DecisionTreeClassifier& classifier, std::size_t class_index) {
  GW_CHECK(class_index < classifier.class_labels.size(), "class index names a class label");
  return classifier.class_labels[class_index];
}

}  // namespace

std::vector<double> Model::predict_table(const gravelwick_data::TableAccess& table) const {
  const std::size_t n = table.n_rows();
  if (const auto* classifier = this->classifier()) {
    std::vector<double> out(n);
    // The list holds one tree, so the callback ignores its first argument. Results are stored by
    // row number, which makes the output independent of the order in which rows are visited.
    detail::walk_classifiers({classifier}, table, [&](std::size_t, std::size_t row, const detail::ClassifierStop& stop) {
      out[row] = class_label_of(*classifier, stop.class_index);
    });
    return out;
  }
  if (const auto* regressor = this->regressor()) {
    std::vector<double> out(n);
    detail::walk_regressors({regressor}, table,
                            [&](std::size_t, std::size_t row, double value) { out[row] = value; });
    return out;
  }
  if (const auto* forest = random_forest()) return forest->predict_table(table);
  // Reached when the other three getters return null; the pointer is used untested, so the model
  // must then hold a booster.
  return gradient_boosted_trees()->predict_table(table);
}

// Gives one inner vector per table row. Regression models of each shape end in the same
// PredictError: forests and boosters through their task, a single regressor through the final
// throw.
std::vector<std::vector<double>> Model::predict_proba_table(
    const gravelwick_data::TableAccess& table) const {
  if (const auto* classifier = this->classifier()) {
    const std::size_t n = table.n_rows();
    std::vector<std::vector<double>> rows(n);
    detail::walk_classifiers({classifier}, table, [&](std::size_t, std::size_t row, const detail::ClassifierStop& stop) {
      // stop_probabilities writes through a raw pointer, so the row needs its full width first.
      // The width comes from the class counts at the stop: three counts give a row of three
      // probabilities.
      rows[row].resize(stop.class_counts->size());
      detail::stop_probabilities(stop, rows[row].data());
    });
    return rows;
  }
  if (const auto* forest = random_forest()) {
    if (forest->task != Task::Classification) {
      throw PredictError::probability_prediction_requires_classification();
    }
    return forest->predict_proba_table(table);
  }
  if (const auto* booster = gradient_boosted_trees()) {
    if (booster->task != Task::Classification) {
      throw PredictError::probability_prediction_requires_classification();
    }
    // The booster yields one raw score per row, and the conversion turns those scores into
    // probability rows.
    return boosted_score_to_probabilities(booster->raw_scores(table));
  }
  throw PredictError::probability_prediction_requires_classification();
}

std::vector<double> Model::predict_rows(std::vector<std::vector<double>> rows) const {
  const InferenceTable table = InferenceTable::from_rows(std::move(rows), feature_preprocessing());
  return predict_table(table);
}

std::vector<double> Model::predict_named_columns(NamedColumns columns) const {
  const InferenceTable table =
      InferenceTable::from_named_columns(std::move(columns), feature_preprocessing());
  return predict_table(table);
}

std::vector<double> Model::predict_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const {
  // Both sizes are passed explicitly because the column lists alone cannot show them: a trailing
  // row that appears in no list would otherwise go uncounted.
  const InferenceTable table = InferenceTable::from_sparse_binary_columns(
      n_rows, n_features, std::move(columns), feature_preprocessing());
  return predict_table(table);
}

std::vector<std::vector<double>> Model::predict_proba_rows(std::vector<std::vector<double>> rows) const {
  const InferenceTable table = InferenceTable::from_rows(std::move(rows), feature_preprocessing());
  return predict_proba_table(table);
}

std::vector<std::vector<double>> Model::predict_proba_named_columns(NamedColumns columns) const {
  const InferenceTable table =
      InferenceTable::from_named_columns(std::move(columns), feature_preprocessing());
  return predict_proba_table(table);
}

std::vector<std::vector<double>> Model::predict_proba_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const {
  const InferenceTable table = InferenceTable::from_sparse_binary_columns(
      n_rows, n_features, std::move(columns), feature_preprocessing());
  return predict_proba_table(table);
}

// An empty optional means the model predicts numbers and not classes. For a classification forest
// the first tree speaks for the others, so the members must share one label list, and the check
// keeps front() off an empty vector.
std::optional<std::vector<double>> Model::class_labels() const {
  if (const auto* classifier = this->classifier()) return classifier->class_labels;
  if (regressor() != nullptr) return std::nullopt;
  if (const auto* forest = random_forest()) {
    if (forest->task == Task::Regression) return std::nullopt;
    GW_CHECK(!forest->trees.empty(), "random forest has at least one member");
    return forest->trees.front().class_labels();
  }
  return gradient_boosted_trees()->class_labels;
}

// The reference points into the held estimator and stays usable for as long as that estimator
// does. The prediction overloads above pass it on when they build their tables.
const std::vector<FeaturePreprocessing>& Model::feature_preprocessing() const {
  if (const auto* classifier = this->classifier()) return classifier->feature_preprocessing;
  if (const auto* regressor = this->regressor()) return regressor->feature_preprocessing;
  if (const auto* forest = random_forest()) return forest->feature_preprocessing;
  return gradient_boosted_trees()->feature_preprocessing;
}

}  // namespace gravelwick_core

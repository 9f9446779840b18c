#pragma once
// One-byte codes shared by training, the trained trees, the model and the IR:
// the training algorithm, the task, the tree shape and the split criterion.
//
// `lower_name` gives the lower-case name written into the model document and
// returned by the metadata getters ("dt", "classification", "cart", "gini");
// `printed_name` gives the variant name that error messages show
// ("Classification", "Cart", "Gini").
#include <cstdint>
#include <string_view>

namespace gravelwick_core {

enum class TrainAlgorithm : std::uint8_t { Dt = 0, Rf = 1, Gbm = 2 };

enum class Task : std::uint8_t { Regression = 0, Classification = 1 };

enum class TreeType : std::uint8_t { Id3 = 0, C45 = 1, Cart = 2, Randomized = 3, Oblivious = 4, Auto = 5 };

enum class Criterion : std::uint8_t { Auto = 0, Gini = 1, Entropy = 2, Mean = 3, Median = 4, SecondOrder = 5 };

constexpr std::string_view lower_name(TrainAlgorithm value) {
  switch (value) {
    case TrainAlgorithm::Dt: return "dt";
    case TrainAlgorithm::Rf: return "rf";
    case TrainAlgorithm::Gbm: return "gbm";
  }
  return "unknown";
}

constexpr std::string_view lower_name(Task value) {
  switch (value) {
    case Task::Regression: return "regression";
    case Task::Classification: return "classification";
  }
  return "unknown";
}

constexpr std::string_view printed_name(Task value) {
  switch (value) {
    case Task::Regression: return "Regression";
    case Task::Classification: return "Classification";
  }
  return "Unknown";
}

constexpr std::string_view lower_name(TreeType value) {
  switch (value) {
    case TreeType::Id3: return "id3";
    case TreeType::C45: return "c45";
    case TreeType::Cart: return "cart";
    case TreeType::Randomized: return "randomized";
    case TreeType::Oblivious: return "oblivious";
    case TreeType::Auto: return "auto";
  }
  return "unknown";
}

constexpr std::string_view printed_name(TreeType value) {
  switch (value) {
    case TreeType::Id3: return "Id3";
    case TreeType::C45: return "C45";
    case TreeType::Cart: return "Cart";
    case TreeType::Randomized: return "Randomized";
    case TreeType::Oblivious: return "Oblivious";
    case TreeType::Auto: return "Auto";
  }
  return "Unknown";
}

constexpr std::string_view lower_name(Criterion value) {
  switch (value) {
    case Criterion::Auto: return "auto";
    case Criterion::Gini: return "gini";
    case Criterion::Entropy: return "entropy";
    case Criterion::Mean: return "mean";
    case Criterion::Median: return "median";
    case Criterion::SecondOrder: return "second_order";
  }
  return "unknown";
}

constexpr std::string_view printed_name(Criterion value) {
  switch (value) {
    case Criterion::Auto: return "Auto";
    case Criterion::Gini: return "Gini";
    case Criterion::Entropy: return "Entropy";
    case Criterion::Mean: return "Mean";
    case Criterion::Median: return "Median";
    case Criterion::SecondOrder: return "SecondOrder";
  }
  return "Unknown";
}

}  // namespace gravelwick_core

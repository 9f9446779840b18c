#pragma once
// The synthetic binary classification data of the boosting benchmarks: uniform
// features in [-1, 1), a target drawn from a logistic model of the first
// eight features and one interaction. The same seed always gives the same data.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gravelwick/data/rng.hpp"

struct SyntheticClassification {
  std::vector<std::vector<double>> columns;  // one per feature
  std::vector<double> targets;               // 0.0 or 1.0
  std::vector<double> signals;               // each row's logit
};

inline SyntheticClassification synthetic_classification(std::size_t rows, std::size_t features,
                                                        std::uint64_t seed = 7) {
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(seed);
  const auto uniform = [&] { return static_cast<double>(rng.next_u64() >> 11) * (1.0 / 9007199254740992.0); };
  SyntheticClassification data{std::vector<std::vector<double>>(features, std::vector<double>(rows)),
                               std::vector<double>(rows), std::vector<double>(rows)};
  for (std::size_t r = 0; r < rows; ++r) {
    double signal = 0.0;
    for (std::size_t f = 0; f < features; ++f) {
      const double v = uniform() * 2.0 - 1.0;
      data.columns[f][r] = v;
      if (f < 8) signal += (f % 2 == 0 ? 1.5 : -1.0) * v;
    }
    if (features >= 2) signal += 2.0 * data.columns[0][r] * data.columns[1][r];
    data.signals[r] = signal;
    data.targets[r] = uniform() < 1.0 / (1.0 + std::exp(-signal)) ? 1.0 : 0.0;
  }
  return data;
}

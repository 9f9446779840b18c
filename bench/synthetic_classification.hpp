#pragma once
// The synthetic binary classification data of the boosting benchmarks: uniform
// features in [-1, 1), a target drawn from a logistic model of the first
// eight features and one interaction. The same seed always gives the same data.
//
// peers_classification makes data of the shape the side-by-side script trains
// on (bench/peers_side_by_side.py, make_data): standard normal features and a
// threshold on a noisy signal of the first seven. Its boosting rounds differ
// from the logistic data's: fewer features carry the signal, so many rows
// share every leaf of the first trees, and their gradient magnitudes tie
// exactly for dozens of rounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gravelwick/data/rng.hpp"

// A draw in [0, 1) from the generator's next 53 bits.
inline double unit_uniform(gravelwick_data::ChaCha12Rng& rng) {
  return static_cast<double>(rng.next_u64() >> 11) * (1.0 / 9007199254740992.0);
}

struct SyntheticClassification {
  std::vector<std::vector<double>> columns;  // one per feature
  std::vector<double> targets;               // 0.0 or 1.0
  std::vector<double> signals;               // each row's logit
};

inline SyntheticClassification synthetic_classification(std::size_t rows, std::size_t features,
                                                        std::uint64_t seed = 7) {
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(seed);
  const auto uniform = [&] { return unit_uniform(rng); };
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

inline SyntheticClassification peers_classification(std::size_t rows, std::size_t features,
                                                    std::uint64_t seed = 7) {
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(seed);
  const auto uniform = [&] { return unit_uniform(rng); };
  // Box-Muller: one standard normal value per pair of draws.
  const auto normal = [&] {
    const double radius = std::sqrt(-2.0 * std::log(1.0 - uniform()));
    return radius * std::cos(6.283185307179586 * uniform());
  };
  SyntheticClassification data{std::vector<std::vector<double>>(features, std::vector<double>(rows)),
                               std::vector<double>(rows), std::vector<double>(rows)};
  double x[7] = {};
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t f = 0; f < features; ++f) {
      const double v = normal();
      data.columns[f][r] = v;
      if (f < 7) x[f] = v;
    }
    const double signal = x[0] * x[1] + std::sin(x[2]) + 0.5 * x[3] * x[3] - x[4] + 0.3 * x[5] * x[6];
    data.signals[r] = signal;
    data.targets[r] = signal + 0.5 * normal() > 0.5 ? 1.0 : 0.0;
  }
  return data;
}

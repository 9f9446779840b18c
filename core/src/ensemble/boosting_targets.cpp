// The booster's targets and base score, and its scores as probabilities.
#include <algorithm>
#include <bit>
#include <cmath>

#include "detail/finite_mean.hpp"
#include "gravelwick/core/ensemble/boosting.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core {

namespace boosting {

std::vector<double> collect_finite_targets(const gravelwick_data::TableAccess& table) {
  const std::size_t n = table.n_rows();
  const gravelwick_data::TargetView view = table.target_view();
  std::vector<double> targets(n);
  for (std::size_t row = 0; row < n; ++row) {
    const double v = view.at(row);
    if (!std::isfinite(v)) throw BoostingError::non_finite_target(row, v);
    targets[row] = v;
  }
  return targets;
}

std::pair<std::vector<double>, std::vector<double>> binary_classification_targets(
    const gravelwick_data::TableAccess& table) {
  std::vector<double> targets = collect_finite_targets(table);
  if (targets.size() < 2) throw BoostingError::unsupported_class_count(targets.size());
  // The usual case, two distinct targets, is found in two scans without a
  // branch on each target's class (classes in row order are close to
  // random): the first target that differs from the first one, then whether
  // every target is one of the two. The full count (for the error) only when
  // a third one turns up, or just one.
  std::vector<double> distinct{targets[0]};
  const auto first = std::find_if(targets.begin(), targets.end(),
                                  [&](double v) { return !tree::total_equal(v, distinct[0]); });
  if (first != targets.end()) {
    const auto a = std::bit_cast<std::uint64_t>(distinct[0]);
    const auto b = std::bit_cast<std::uint64_t>(*first);
    bool two = true;
    for (const double v : targets) {
      const auto bits = std::bit_cast<std::uint64_t>(v);
      two &= (bits == a) | (bits == b);
    }
    if (two) distinct.push_back(*first);
  }
  if (distinct.size() != 2) {
    distinct = targets;
    std::sort(distinct.begin(), distinct.end(), [](double a, double b) { return tree::total_less(a, b); });
    distinct.erase(
        std::unique(distinct.begin(), distinct.end(), [](double a, double b) { return tree::total_equal(a, b); }),
        distinct.end());
    throw BoostingError::unsupported_class_count(distinct.size());
  }
  if (tree::total_less(distinct[1], distinct[0])) std::swap(distinct[0], distinct[1]);
  // 0.0 for the lower label and 1.0 for the other, as a mask of 1.0's bits
  // (a select or a conversion would be compiled to a branch a row).
  const auto lower = std::bit_cast<std::uint64_t>(distinct[0]);
  const auto one = std::bit_cast<std::uint64_t>(1.0);
  for (double& v : targets) {
    const std::uint64_t other = std::uint64_t{0} - static_cast<std::uint64_t>(std::bit_cast<std::uint64_t>(v) != lower);
    v = std::bit_cast<double>(one & other);
  }
  return {std::move(distinct), std::move(targets)};
}

double mean_from_negative_zero(std::span<const double> values) {
  double sum = -0.0;
  for (const double v : values) sum += v;
  return detail::mean_in_range(
      sum / static_cast<double>(values.size()), values.size(), [&](std::size_t i) { return values[i]; }, -0.0);
}

BoostingError targets_out_of_range(std::span<const double> targets) {
  std::size_t largest = 0;
  for (std::size_t row = 1; row < targets.size(); ++row) {
    if (std::fabs(targets[row]) > std::fabs(targets[largest])) largest = row;
  }
  return BoostingError::targets_out_of_range(largest, targets.empty() ? 0.0 : targets[largest]);
}

double logistic_base_score(double q) {
  if (!(1e-6 <= q)) q = 1e-6;
  if (!(q <= 0.999999)) q = 0.999999;
  return std::log(q / (1.0 - q));
}

}  // namespace boosting

ProbabilityRows boosted_score_to_probabilities(std::span<const double> raw_scores) {
  const std::size_t n = raw_scores.size();
  ProbabilityRows rows = ProbabilityRows::zeros(n, 2);
  double* out = rows.data();
  for (std::size_t row = 0; row < n; ++row) {
    const double p = boosting::sigmoid(raw_scores[row]);
    out[2 * row] = 1.0 - p;
    out[2 * row + 1] = p;
  }
  return rows;
}

}  // namespace gravelwick_core

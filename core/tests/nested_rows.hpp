#pragma once
// Probability rows as one vector per row, for tests that compare them with
// per-row expectations or build their expectations row by row.
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "gravelwick/core/probability_rows.hpp"

namespace gravelwick_core {

inline std::vector<std::vector<double>> nested_rows(const ProbabilityRows& rows) {
  std::vector<std::vector<double>> out;
  out.reserve(rows.size());
  for (const auto row : rows) out.emplace_back(row.begin(), row.end());
  return out;
}

// What a failed expectation prints for probability rows.
inline void PrintTo(const ProbabilityRows& rows, std::ostream* os) {
  *os << ::testing::PrintToString(nested_rows(rows));
}

}  // namespace gravelwick_core

#pragma once
// A small hand-built binned table for the regression and second-order tree
// tests: every binned column is given bin by bin, so a test fixes exactly
// which bins, boolean columns and canary columns a learner sees.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"
#include "tree_test_tables.hpp"

namespace regression_fixture {

struct Column {
  std::vector<std::uint16_t> bins;
  bool binary = false;
  bool canary = false;  // a canary copy (copy 0) of real column `source`
  std::size_t source = 0;
};

inline Column numeric(std::vector<std::uint16_t> bins) { return Column{std::move(bins), false, false, 0}; }
inline Column boolean(std::vector<std::uint16_t> bins) { return Column{std::move(bins), true, false, 0}; }
inline Column canary_of(std::size_t source, std::vector<std::uint16_t> bins, bool binary = false) {
  return Column{std::move(bins), binary, true, source};
}

// Real columns first, then canary columns (one canary copy when there are
// any). Raw feature values are the bins.
class FixtureTable final : public gravelwick_test::HandTable {
 public:
  // Inside this class a plain `Column` is HandTable::Column.
  FixtureTable(const std::vector<regression_fixture::Column>& columns, std::vector<double> targets, std::size_t cap = 8)
      : HandTable(hand_columns(columns), std::move(targets), real_count(columns),
                  real_count(columns) != columns.size() ? 1 : 0, cap) {
    for (const regression_fixture::Column& c : columns) GW_CHECK(c.bins.size() == n_rows(), "fixture column length");
  }

 private:
  static std::size_t real_count(const std::vector<regression_fixture::Column>& columns) {
    std::size_t n = 0;
    for (const regression_fixture::Column& c : columns) n += c.canary ? 0 : 1;
    return n;
  }

  static std::vector<HandTable::Column> hand_columns(const std::vector<regression_fixture::Column>& columns) {
    std::vector<HandTable::Column> out;
    out.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const regression_fixture::Column& c = columns[i];
      out.push_back({c.bins, c.binary,
                     c.canary ? gravelwick_data::BinnedColumnKind::Canary(c.source, 0)
                              : gravelwick_data::BinnedColumnKind::Real(i)});
    }
    return out;
  }
};

}  // namespace regression_fixture

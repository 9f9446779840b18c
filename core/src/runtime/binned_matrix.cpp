// Reading the compact bin columns of a prediction input.
#include "gravelwick/core/runtime/binned_matrix.hpp"

#include "gravelwick/data/errors.hpp"

namespace gravelwick_core {

// Reads single bins from columns stored as u8 or u16 and returns both as uint16_t, so callers need
// not know the width. The matrix checks the feature and the column checks the row before either
// vector is indexed.
std::uint16_t CompactBinnedColumn::bin(std::size_t row) const {
  if (is_u8()) {
    const U8& bins = std::get<U8>(*this);
    GW_CHECK(row < bins.size(), "bin column row inside the column");
    return bins[row];
  }
  const U16& bins = std::get<U16>(*this);
  GW_CHECK(row < bins.size(), "bin column row inside the column");
  return bins[row];
}

std::uint16_t ColumnMajorBinnedMatrix::bin(std::uint64_t feature, std::size_t row) const {
  GW_CHECK(feature < columns.size(), "feature index inside the bin matrix");
  return columns[feature].bin(row);
}

}  // namespace gravelwick_core

#pragma once
// The prediction input's bins, one compact column per feature: one byte per
// row when every bin of the column is below 256, else two.
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace gravelwick_core {

struct CompactBinnedColumn : std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>> {
  using U8 = std::vector<std::uint8_t>;
  using U16 = std::vector<std::uint16_t>;
  using variant::variant;

  bool is_u8() const { return index() == 0; }
  std::size_t size() const {
    return is_u8() ? std::get<U8>(*this).size() : std::get<U16>(*this).size();
  }
  // Bin of `row` (below size()); a U8 entry widened.
  std::uint16_t bin(std::size_t row) const;
};

struct ColumnMajorBinnedMatrix {
  std::vector<CompactBinnedColumn> columns;  // one per feature, indexed by feature index
  std::size_t n_rows = 0;

  // Bin of `row` in column `feature`; an internal error outside the matrix.
  std::uint16_t bin(std::uint64_t feature, std::size_t row) const;
};

// Row-major (or any strided) float64 prediction input: value (r, c) is the
// double at data + r * row_stride + c * col_stride (strides in bytes).
struct StridedRows {
  const char* data = nullptr;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
};

}  // namespace gravelwick_core

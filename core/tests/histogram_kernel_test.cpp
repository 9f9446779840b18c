// The histogram kernels of the regression and second-order learners against
// a naive builder: every bin's count and both sums, bit for bit, over
// identity, scattered, unordered and repeated rows, u8 and u16 columns, one
// worker and several.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "../src/tree/histogram_builders.hpp"
#include "gravelwick/core/tree/second_order.hpp"

namespace {

namespace gt = gravelwick_core::tree;
using gravelwick_data::BinnedColumnView;
using gt::second_order::SecondOrderBin;

struct Column {
  BinnedColumnView view;
  std::size_t bins = 0;
};

// A table of u8 or u16 columns with the given bin counts, where bin values
// are drawn so that low bins repeat often (runs of rows share a bin).
struct KernelTable {
  std::vector<std::vector<std::uint8_t>> u8;
  std::vector<std::vector<std::uint16_t>> u16;
  std::vector<Column> columns;
  std::size_t stride = 0;

  KernelTable(std::size_t n_rows, const std::vector<std::size_t>& bins, bool wide_storage, unsigned seed) {
    std::mt19937 gen(seed);
    stride = 2;
    for (const std::size_t b : bins) stride = std::max(stride, b);
    for (std::size_t c = 0; c < bins.size(); ++c) {
      std::vector<std::uint16_t> values(n_rows);
      std::uint16_t previous = 0;
      for (auto& v : values) {
        // Half the rows repeat the previous row's bin.
        v = gen() % 2 == 0 ? previous : static_cast<std::uint16_t>(gen() % bins[c]);
        previous = v;
      }
      BinnedColumnView view;
      view.n_rows = n_rows;
      if (wide_storage) {
        u16.push_back(values);
        view.storage = BinnedColumnView::Storage::U16;
      } else {
        u8.emplace_back(values.begin(), values.end());
        view.storage = BinnedColumnView::Storage::U8;
      }
      columns.push_back({view, bins[c]});
    }
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (wide_storage) {
        columns[c].view.u16 = u16[c].data();
      } else {
        columns[c].view.u8 = u8[c].data();
      }
    }
  }

  // The copy in groups of `group_width` columns (0: one group).
  gt::RowMajorBins row_major(std::size_t group_width = 0) const {
    std::vector<BinnedColumnView> views;
    std::vector<std::size_t> limits;
    for (const Column& c : columns) {
      views.push_back(c.view);
      limits.push_back(c.bins);
    }
    return gt::RowMajorBins::build(views, limits, columns[0].view.n_rows, false,
                                   gt::RowMajorBins::kDefaultBudgetBytes, group_width);
  }
};

// Values whose sums depend on their order: large and small magnitudes of both
// signs, so any reordering of a bin's additions changes its bits.
std::vector<double> order_sensitive_values(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<double> out(n);
  for (auto& v : out) {
    const double unit = static_cast<double>(gen() >> 11) * 0x1p-53;
    const int scale = static_cast<int>(gen() % 4) * 18 - 20;  // 2^-20 .. 2^34
    v = std::ldexp(gen() % 2 == 0 ? unit : -unit, scale);
  }
  return out;
}

// The reference: column by column, rows in order, scalar adds.
std::vector<SecondOrderBin> naive_histograms(const KernelTable& table, const std::vector<std::size_t>& rows,
                                             const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<SecondOrderBin> out(table.columns.size() * table.stride);
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SecondOrderBin& h = out[c * table.stride + table.columns[c].view.bin(rows[i])];
      h.gradient += a[i];
      h.hessian += b[i];
      h.count += 1;
    }
  }
  return out;
}

void expect_same_bins(const std::vector<SecondOrderBin>& expected, const std::vector<SecondOrderBin>& found,
                      const std::string& label) {
  ASSERT_EQ(expected.size(), found.size()) << label;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(expected[k].gradient), std::bit_cast<std::uint64_t>(found[k].gradient))
        << label << " bin " << k;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(expected[k].hessian), std::bit_cast<std::uint64_t>(found[k].hessian))
        << label << " bin " << k;
    ASSERT_EQ(expected[k].count, found[k].count) << label << " bin " << k;
  }
}

enum class RowShape { Identity, Scattered, Unordered, Repeated, Single, Empty };

std::vector<std::size_t> node_rows(RowShape shape, std::size_t n_rows, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::size_t> rows;
  switch (shape) {
    case RowShape::Identity:
      rows.resize(n_rows);
      std::iota(rows.begin(), rows.end(), std::size_t{0});
      break;
    case RowShape::Scattered:  // an increasing subset (a left child)
      for (std::size_t r = 0; r < n_rows; ++r) {
        if (gen() % 5 == 0) rows.push_back(r);
      }
      break;
    case RowShape::Unordered:  // every row, out of order (a right child after swaps)
      rows.resize(n_rows);
      std::iota(rows.begin(), rows.end(), std::size_t{0});
      std::shuffle(rows.begin(), rows.end(), gen);
      break;
    case RowShape::Repeated:  // rows visited twice, side by side and far apart
      for (std::size_t k = 0; k < n_rows / 3; ++k) {
        const std::size_t r = gen() % n_rows;
        rows.push_back(r);
        rows.push_back(r);
      }
      rows.push_back(rows.front());
      break;
    case RowShape::Single: rows.push_back(n_rows / 2); break;
    case RowShape::Empty: break;
  }
  return rows;
}

// Each bin's count, as a node's counts are handed to the builders.
std::vector<std::uint64_t> counts_of(const std::vector<SecondOrderBin>& bins) {
  std::vector<std::uint64_t> counts(bins.size());
  for (std::size_t k = 0; k < bins.size(); ++k) counts[k] = bins[k].count;
  return counts;
}

const char* shape_name(RowShape shape) {
  switch (shape) {
    case RowShape::Identity: return "identity";
    case RowShape::Scattered: return "scattered";
    case RowShape::Unordered: return "unordered";
    case RowShape::Repeated: return "repeated";
    case RowShape::Single: return "single";
    case RowShape::Empty: return "empty";
  }
  return "";
}

TEST(HistogramKernel, RowMajorAndColumnBuildersMatchTheNaiveBuilder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> bins;
    bool u16;
  };
  // Bin counts mix one-bin-heavy boolean columns with full 256-bin ones;
  // 13 columns split unevenly into groups at several workers; u16 columns
  // within 256 bins get a row-major copy, beyond it the column loop runs.
  const std::vector<Case> cases{
      {"u8 mixed", {2, 256, 7, 128, 2, 31, 256, 3, 64, 2, 200, 5, 17}, false},
      {"u8 one column", {100}, false},
      {"u16 within 256", {2, 256, 9, 40, 256}, true},
      {"u16 beyond 256", {2, 300, 1000, 7}, true},
  };
  const std::size_t n_rows = 3001;  // odd: the pairwise loops end on a single row
  for (const Case& c : cases) {
    const KernelTable table(n_rows, c.bins, c.u16, 3);
    const gt::RowMajorBins row_major = table.row_major();
    const bool has_row_major = *std::max_element(c.bins.begin(), c.bins.end()) <= 256;
    ASSERT_EQ(row_major.empty(), !has_row_major) << c.name;
    for (const RowShape shape : {RowShape::Identity, RowShape::Scattered, RowShape::Unordered, RowShape::Repeated,
                                 RowShape::Single, RowShape::Empty}) {
      const std::vector<std::size_t> rows = node_rows(shape, n_rows, 9);
      const std::vector<double> a = order_sensitive_values(rows.size(), 1);
      const std::vector<double> b = order_sensitive_values(rows.size(), 2);
      const std::vector<SecondOrderBin> expected = naive_histograms(table, rows, a, b);
      for (const std::size_t workers : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                        std::size_t{8}}) {
        tbb::task_arena arena(static_cast<int>(workers));
        // The copy of one group (split into passes by the builder), the
        // copy in the column groups a growth on these workers stores, and a
        // copy in groups wider than a pass.
        const gt::RowMajorBins grouped =
            table.row_major(gt::detail::row_major_group_width(c.bins.size(), workers));
        const gt::RowMajorBins wide_groups = table.row_major(7);
        // Given the node's counts, the passes add only the two sums and take
        // the counts as given.
        const std::vector<std::uint64_t> counts = counts_of(expected);
        for (const gt::RowMajorBins* copy : {&row_major, &grouped, &wide_groups}) {
          for (const bool counts_given : {false, true}) {
            std::vector<SecondOrderBin> found(expected.size());
            arena.execute([&] {
              gt::detail::build_node_histograms<SecondOrderBin, &SecondOrderBin::gradient,
                                                &SecondOrderBin::hessian>(
                  table.columns, *copy, rows, table.stride, workers >= 2, workers, found.data(), a.data(), b.data(),
                  false, nullptr, counts_given ? counts.data() : nullptr);
            });
            expect_same_bins(expected, found,
                             std::string(c.name) + " " + shape_name(shape) + " workers " + std::to_string(workers) +
                                 " groups of " + std::to_string(copy->group_width()) +
                                 (counts_given ? " counts given" : ""));
          }
        }
      }
    }
  }
}

TEST(HistogramKernel, NarrowAndWideRowMajorKernelsMatchTheNaiveBuilderOnEveryColumnGroup) {
  const std::vector<std::size_t> bins{2, 256, 7, 128, 2, 31, 256, 3, 64};
  const std::size_t n_rows = 2000;
  const KernelTable table(n_rows, bins, false, 4);
  const gt::RowMajorBins row_major = table.row_major();
  ASSERT_FALSE(row_major.empty());
  for (const RowShape shape : {RowShape::Identity, RowShape::Scattered, RowShape::Repeated, RowShape::Single}) {
    const std::vector<std::size_t> rows = node_rows(shape, n_rows, 10);
    const std::vector<double> a = order_sensitive_values(rows.size(), 5);
    const std::vector<double> b = order_sensitive_values(rows.size(), 6);
    const std::vector<SecondOrderBin> expected = naive_histograms(table, rows, a, b);
    // Null rows stand for the identity.
    const std::size_t* row_data = shape == RowShape::Identity ? nullptr : rows.data();
    for (const bool wide : {false, true}) {
      if (wide && !gt::detail::wide_histograms_supported()) continue;
      // Groups of every width from one column to all of them, each built
      // on its own into one buffer: column ranges of the copy of one group,
      // and the groups of a copy stored in groups of that width (rows of 4,
      // 8 or more bytes).
      for (std::size_t width = 1; width <= bins.size(); ++width) {
        const gt::RowMajorBins grouped = table.row_major(width);
        ASSERT_EQ(grouped.n_groups(), (bins.size() + width - 1) / width);
        for (const gt::RowMajorBins* copy : {&row_major, &grouped}) {
          std::vector<SecondOrderBin> found(expected.size());
          // Scratch left over from other groups must not leak into a group.
          std::vector<gt::detail::WideBin> scratch(width * gt::detail::wide_scratch_stride(table.stride),
                                                   gt::detail::WideBin{1.0, 2.0, 3.0, 4.0});
          for (std::size_t first = 0; first < bins.size(); first += width) {
            const std::size_t last = std::min(bins.size(), first + width);
            if (wide) {
              gt::detail::accumulate_row_major_wide_bins<SecondOrderBin, &SecondOrderBin::gradient,
                                                         &SecondOrderBin::hessian>(
                  *copy, first, last, row_data, rows.size(), table.stride, found.data(), a.data(), b.data(),
                  scratch.data());
            } else {
              gt::detail::accumulate_row_major_narrow<SecondOrderBin, &SecondOrderBin::gradient,
                                                      &SecondOrderBin::hessian>(
                  *copy, first, last, row_data, rows.size(), table.stride, found.data(), a.data(), b.data());
            }
          }
          expect_same_bins(expected, found,
                           std::string(wide ? "wide " : "narrow ") + shape_name(shape) + " width " +
                               std::to_string(width) + " groups " + std::to_string(copy->n_groups()));
        }
      }
    }
  }
}

TEST(HistogramKernel, WideKernelWalkedInRowBlocksAndColumnPartsKeepsRowOrder) {
  // Groups whose histograms outgrow kWidePartBytes are walked in blocks of
  // kWideBlockRows rows, a part of the columns at a time. Cases: one part
  // (no blocks), two uneven parts, many parts, on a copy of one group and
  // on a stored group read from its middle; rows over several blocks with
  // a short odd last block, a row repeated on both sides of a block
  // boundary, and shuffled rows (every block reads scattered rows).
  if (!gt::detail::wide_histograms_supported()) GTEST_SKIP() << "no four-lane kernel on this processor";
  constexpr std::size_t kBlock = gt::detail::kWideBlockRows;
  const std::size_t parts_of_256 = gt::detail::kWidePartBytes / (256 * sizeof(gt::detail::WideBin));
  struct Case {
    const char* name;
    std::size_t columns;
    std::size_t group_width;  // of the stored copy (0: one group)
    std::size_t first;        // the pass reads columns [first, last)
    std::size_t last;
  };
  const std::vector<Case> cases{
      {"one part", parts_of_256, 0, 0, parts_of_256},
      {"two uneven parts", 2 * parts_of_256 - 1, 0, 0, 2 * parts_of_256 - 1},
      {"many parts", 28, 0, 0, 28},
      {"middle of a stored group", 30, 20, 20, 30},
      {"columns of a one-group copy", 28, 0, 3, 3 + 2 * parts_of_256 - 1},
  };
  const std::size_t n_rows = 2 * kBlock + 333;
  for (const Case& c : cases) {
    // Every column may take 256 bins, so the histograms take 256 wide bins each.
    const KernelTable table(n_rows, std::vector<std::size_t>(c.columns, 256), false, 21);
    ASSERT_EQ(table.stride, 256u);
    const gt::RowMajorBins copy = table.row_major(c.group_width);
    ASSERT_TRUE(gt::detail::within_one_group(copy, c.first, c.last)) << c.name;
    for (const RowShape shape : {RowShape::Identity, RowShape::Repeated, RowShape::Unordered}) {
      std::vector<std::size_t> rows = node_rows(shape, n_rows, 22);
      if (shape == RowShape::Repeated) {
        // The pair at kBlock - 1 and kBlock: one row on both sides of the boundary.
        rows[kBlock] = rows[kBlock - 1];
      }
      const std::vector<double> a = order_sensitive_values(rows.size(), 23);
      const std::vector<double> b = order_sensitive_values(rows.size(), 24);
      const std::vector<SecondOrderBin> expected = naive_histograms(table, rows, a, b);
      const std::size_t* row_data = shape == RowShape::Identity ? nullptr : rows.data();
      const std::size_t scratch_size = (c.last - c.first) * gt::detail::wide_scratch_stride(table.stride);
      // Columns outside [first, last) stay zero.
      std::vector<SecondOrderBin> want(expected.size());
      std::copy(expected.begin() + c.first * table.stride, expected.begin() + c.last * table.stride,
                want.begin() + c.first * table.stride);
      std::vector<SecondOrderBin> found(expected.size());
      std::vector<gt::detail::WideBin> scratch(scratch_size, gt::detail::WideBin{5.0, 6.0, 7.0, 8.0});
      gt::detail::accumulate_row_major_wide_bins<SecondOrderBin, &SecondOrderBin::gradient,
                                                 &SecondOrderBin::hessian>(
          copy, c.first, c.last, row_data, rows.size(), table.stride, found.data(), a.data(), b.data(),
          scratch.data());
      expect_same_bins(want, found, std::string(c.name) + " " + shape_name(shape));
      // The two-lane kernel (its parts are narrower), taking the counts.
      const std::vector<std::uint64_t> counts = counts_of(expected);
      std::vector<SecondOrderBin> paired(expected.size());
      std::vector<gt::detail::PairBin> pair_scratch(scratch_size, gt::detail::PairBin{5.0, 6.0});
      gt::detail::accumulate_row_major_wide_bins<SecondOrderBin, &SecondOrderBin::gradient,
                                                 &SecondOrderBin::hessian>(
          copy, c.first, c.last, row_data, rows.size(), table.stride, paired.data(), a.data(), b.data(),
          pair_scratch.data(), nullptr, counts.data());
      expect_same_bins(want, paired, std::string(c.name) + " " + shape_name(shape) + " two lanes");
    }
  }
}

}  // namespace

TEST(HistogramKernel, NodesBuiltConcurrentlyOnOneArenaKeepTheirOwnSums) {
  // Trees grown side by side on one arena, each building its nodes on the
  // workers: no node may see another node's scratch, whichever thread runs
  // it (a worker waiting for its node's column groups may even be handed
  // another tree's node). Tables of different widths make the scratch sizes
  // differ.
  struct Tree {
    KernelTable table;
    gt::RowMajorBins row_major;
    std::vector<std::size_t> rows;
    std::vector<double> a;
    std::vector<double> b;
    std::vector<SecondOrderBin> expected;
  };
  std::vector<Tree> trees;
  for (unsigned t = 0; t < 24; ++t) {
    std::vector<std::size_t> bins(6 + t, 64 + 8 * t);
    KernelTable table(20000, bins, false, 50 + t);
    gt::RowMajorBins row_major = table.row_major();
    std::vector<std::size_t> rows = node_rows(t % 2 == 0 ? RowShape::Identity : RowShape::Unordered, 20000, t);
    std::vector<double> a = order_sensitive_values(rows.size(), 60 + t);
    std::vector<double> b = order_sensitive_values(rows.size(), 80 + t);
    std::vector<SecondOrderBin> expected = naive_histograms(table, rows, a, b);
    trees.push_back({std::move(table), std::move(row_major), std::move(rows), std::move(a), std::move(b),
                     std::move(expected)});
  }
  tbb::task_arena arena(4);
  for (int repeat = 0; repeat < 3; ++repeat) {
    std::vector<std::vector<SecondOrderBin>> found(trees.size());
    arena.execute([&] {
      gt::for_each_index(true, trees.size(), [&](std::size_t t) {
        const Tree& tree = trees[t];
        for (int node = 0; node < 4; ++node) {
          found[t].assign(tree.expected.size(), SecondOrderBin{});
          gt::detail::build_node_histograms<SecondOrderBin, &SecondOrderBin::gradient, &SecondOrderBin::hessian>(
              tree.table.columns, tree.row_major, tree.rows, tree.table.stride, true, 4, found[t].data(),
              tree.a.data(), tree.b.data());
        }
      });
    });
    for (std::size_t t = 0; t < trees.size(); ++t) {
      expect_same_bins(trees[t].expected, found[t], "tree " + std::to_string(t));
    }
  }
}

TEST(HistogramKernel, IdentityRowsAreRecognisedOverEveryBlock) {
  // Several blocks of the parallel check; a node of every row with one pair
  // swapped (in the first, a middle or the last block) is not the identity,
  // nor is a node missing a row.
  const std::size_t n = 200003;
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  tbb::task_arena arena(4);
  for (const bool parallel : {false, true}) {
    auto check = [&](std::span<const std::size_t> r, std::size_t n_rows) {
      return arena.execute([&] { return gt::detail::is_identity_rows(r, n_rows, parallel); });
    };
    EXPECT_TRUE(check(rows, n)) << parallel;
    EXPECT_FALSE(check(std::span<const std::size_t>(rows).first(n - 1), n)) << parallel;
    for (const std::size_t at : {std::size_t{0}, std::size_t{100000}, n - 2}) {
      std::swap(rows[at], rows[at + 1]);
      EXPECT_FALSE(check(rows, n)) << parallel << " " << at;
      std::swap(rows[at], rows[at + 1]);
    }
  }
}

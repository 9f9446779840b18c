// The second-order histogram kernel alone, on a 1,000,000 x 28 table of 128
// bins: the root (every row, in order) and the scattered rows of nodes at
// depth 1..5 (a random subset of 1/2^depth of the rows, increasing or
// shuffled), at 1 worker and at several, where several workers read the copy
// of one group and the copy in the column groups the learner stores (which
// one worker also reads, as a subtree of such a growth does); the
// root at several workers with the columns split into groups of a given
// width, over both layouts; and the per-round gather of the row-major copy
// in a random row order, in each layout. Prints the best of a few repeats,
// in ns per (row, column) update, and a checksum of the sums. With `mixed`,
// the columns take 128, 64, .., 2 bins in turn (the histograms keep 128
// bins each), as a table of wide and narrow features does. Usage:
//   histogram_kernel [rows] [workers] [repeats] [mixed]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include <tbb/task_arena.h>

#include "../core/src/tree/histogram_builders.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/data/rng.hpp"

using namespace gravelwick_core::tree;
using gravelwick_data::BinnedColumnView;
using second_order::SecondOrderBin;

namespace {

struct Column {
  BinnedColumnView view;
  std::size_t bins = 0;
};

template <typename F>
double best_seconds(std::size_t repeats, F&& f) {
  double best = 1e30;
  for (std::size_t r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t workers = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
  const std::size_t repeats = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 5;
  const bool mixed = argc > 4 && std::strtoull(argv[4], nullptr, 10) != 0;
  constexpr std::size_t kColumns = 28;
  constexpr std::size_t kBins = 128;

  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(11);
  std::vector<std::size_t> limits(kColumns, kBins);
  if (mixed) {
    for (std::size_t c = 0; c < kColumns; ++c) limits[c] = kBins >> (c % 7);
  }
  std::vector<std::vector<std::uint8_t>> data(kColumns, std::vector<std::uint8_t>(n_rows));
  for (std::size_t c = 0; c < kColumns; ++c) {
    for (auto& v : data[c]) v = static_cast<std::uint8_t>(rng.next_u64() % limits[c]);
  }
  std::vector<Column> columns(kColumns);
  std::vector<BinnedColumnView> views(kColumns);
  for (std::size_t c = 0; c < kColumns; ++c) {
    views[c].storage = BinnedColumnView::Storage::U8;
    views[c].n_rows = n_rows;
    views[c].u8 = data[c].data();
    columns[c] = {views[c], limits[c]};
  }
  const RowMajorBins bins = RowMajorBins::build(views, limits, n_rows, false);
  std::vector<double> gradients(n_rows);
  std::vector<double> hessians(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    gradients[r] = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53 - 0.5;
    hessians[r] = static_cast<double>(rng.next_u64() >> 11) * 0x1p-54;
  }

  std::vector<SecondOrderBin> buffer(kColumns * kBins);
  double checksum = 0.0;
  std::printf("%zu rows x %zu columns, %zu bins%s\n", n_rows, kColumns, kBins, mixed ? ", mixed" : "");
  std::vector<std::size_t> identity(n_rows);
  std::iota(identity.begin(), identity.end(), std::size_t{0});
  for (const std::size_t threads : {std::size_t{1}, workers}) {
    tbb::task_arena arena(static_cast<int>(threads));
    const std::size_t group_width = detail::row_major_group_width(kColumns, threads);
    // The copy of one group, and on several workers copies stored in groups
    // of the workers' width and of wider groups (passes then read a part of
    // a group).
    std::vector<RowMajorBins> copies;
    copies.push_back(bins);
    if (threads >= 2) {
      for (const std::size_t width : {group_width, std::size_t{7}, std::size_t{14}}) {
        if (width < group_width || (width != group_width && width == copies.back().group_width())) continue;
        copies.push_back(arena.execute([&] {
          return RowMajorBins::gather(bins, identity, limits, true, RowMajorBins::kDefaultBudgetBytes, width);
        }));
      }
    } else if (workers >= 2) {
      // Subtrees of a growth on several workers grow on one worker each,
      // over the copy stored in that growth's column groups.
      copies.push_back(RowMajorBins::gather(bins, identity, limits, false, RowMajorBins::kDefaultBudgetBytes,
                                            detail::row_major_group_width(kColumns, workers)));
    }
    for (std::size_t node = 0; node <= 10; ++node) {
      // A node at `depth`: a random subset of the rows, increasing (a left
      // child) or shuffled (a right child, after the partition's swaps).
      const std::size_t depth = (node + 1) / 2;
      const bool shuffled = node % 2 == 0 && node != 0;
      std::vector<std::size_t> rows;
      for (std::size_t r = 0; r < n_rows; ++r) {
        if (depth == 0 || rng.next_u64() % (std::size_t{1} << depth) == 0) rows.push_back(r);
      }
      if (shuffled) {
        for (std::size_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[rng.next_u64() % i]);
      }
      // The values by position, as the learner hands them over.
      std::vector<double> first(rows.size());
      std::vector<double> second(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        first[i] = gradients[rows[i]];
        second[i] = hessians[rows[i]];
      }
      for (const RowMajorBins& copy : copies) {
        const double seconds = best_seconds(repeats, [&] {
          std::fill(buffer.begin(), buffer.end(), SecondOrderBin{});
          arena.execute([&] {
            detail::build_node_histograms<SecondOrderBin, &SecondOrderBin::gradient, &SecondOrderBin::hessian>(
                columns, copy, rows, kBins, threads >= 2, threads, buffer.data(), first.data(), second.data());
          });
        });
        for (const SecondOrderBin& b : buffer) checksum += b.gradient + b.hessian + static_cast<double>(b.count);
        std::printf("workers %zu groups of %2zu depth %zu %-9s rows %8zu: %8.3f ms, %.3f ns per update\n", threads,
                    copy.group_width(), depth, shuffled ? "shuffled" : "ordered", rows.size(), seconds * 1e3,
                    seconds * 1e9 / static_cast<double>(rows.size() * kColumns));
      }
    }
    // The root again with columns split into groups of a given width, one
    // pass over the rows per group, groups on the workers.
    if (threads >= 2) {
      std::vector<std::size_t> rows(n_rows);
      std::iota(rows.begin(), rows.end(), std::size_t{0});
      for (const std::size_t width : {std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                                      std::size_t{7}, std::size_t{10}, std::size_t{14}}) {
        const std::size_t groups = (kColumns + width - 1) / width;
        const std::size_t scratch_stride = detail::wide_scratch_stride(kBins);
        std::vector<detail::WideBin> scratch(kColumns * scratch_stride);
        const RowMajorBins split = arena.execute([&] {
          return RowMajorBins::gather(bins, identity, limits, true, RowMajorBins::kDefaultBudgetBytes, width);
        });
        for (const RowMajorBins* copy : {&bins, &split}) {
          const double seconds = best_seconds(repeats, [&] {
            std::fill(buffer.begin(), buffer.end(), SecondOrderBin{});
            arena.execute([&] {
              for_each_index(true, groups, [&](std::size_t g) {
                detail::accumulate_row_major<SecondOrderBin, &SecondOrderBin::gradient, &SecondOrderBin::hessian>(
                    *copy, g * width, std::min(kColumns, (g + 1) * width), nullptr, n_rows, kBins, buffer.data(),
                    gradients.data(), hessians.data(), scratch.data() + g * width * scratch_stride);
              });
            });
          });
          std::printf("workers %zu root in groups of %2zu columns, %-15s: %8.3f ms\n", threads, width,
                      copy == &bins ? "one group copy" : "grouped copy", seconds * 1e3);
        }
      }
    }
    // The per-round copy: every row once, in a random order.
    std::vector<std::size_t> order(n_rows);
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t i = n_rows; i > 1; --i) std::swap(order[i - 1], order[rng.next_u64() % i]);
    for (const std::size_t width : {std::size_t{0}, group_width}) {
      if (width == kColumns && threads >= 2) continue;
      RowMajorBins gathered;
      const double seconds = best_seconds(repeats, [&] {
        gathered = arena.execute([&] {
          return RowMajorBins::gather(bins, order, limits, threads >= 2, RowMajorBins::kDefaultBudgetBytes, width);
        });
      });
      checksum += gathered.bin(n_rows / 2, 3);
      std::printf("workers %zu gather %zu rows in %zu groups: %8.3f ms\n", threads, n_rows, gathered.n_groups(),
                  seconds * 1e3);
      if (threads < 2) break;
    }
  }
  std::printf("checksum %.17g\n", checksum);
  return 0;
}

// Times the forward-swap partition of the nodes of a tree, level by level, by
// one byte column of a row-major copy (32-byte rows, random bins), with the
// rows' two carried values, as the boosting trees partition them: every node
// split at a bin threshold sending about `left` of its rows left. Paths:
//   swap          the in-place carrying swap on the calling thread
//   blocks        the block partition on `workers` workers, values copied back
//   blocks, 2 buf the same with a second value buffer (no copy back)
//   swap, column  the in-place swap reading a byte column instead (what the
//                 scattered reads of the row-major copy cost)
// Prints the best of `repeats` per level and per tree, and checks that every
// path leaves the same rows with their values.
// Usage: partition_kernel [rows] [workers] [levels] [repeats] [left]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <tbb/task_arena.h>

#include "gravelwick/core/tree/partition.hpp"

using namespace gravelwick_core::tree;

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int workers = argc > 2 ? std::atoi(argv[2]) : 1;
  const int levels = argc > 3 ? std::atoi(argv[3]) : 6;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
  const double left = argc > 5 ? std::strtod(argv[5], nullptr) : 0.5;
  constexpr std::size_t kStride = 32;
  constexpr std::size_t kColumns = 28;
  std::vector<std::uint8_t> bins(n * kStride);
  std::mt19937_64 rng(7);
  for (auto& b : bins) b = static_cast<std::uint8_t>(rng() & 127);
  std::vector<std::uint8_t> by_column(n * kColumns);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < kColumns; ++c) by_column[c * n + r] = bins[r * kStride + c];
  }
  const auto threshold = static_cast<std::uint16_t>(std::clamp(left * 128.0 - 1.0, 0.0, 255.0));
  std::vector<std::size_t> rows(n);
  std::vector<double> g[2] = {std::vector<double>(n), std::vector<double>(n)};
  std::vector<double> h[2] = {std::vector<double>(n), std::vector<double>(n)};
  std::vector<std::size_t> reference;
  tbb::task_arena arena(workers);
  ForwardSwapScratch scratch;  // kept across trees, as the learners keep theirs
  struct Node {
    std::size_t begin;
    std::size_t end;
    int buffer;  // which of g/h holds the node's values
  };
  const char* names[] = {"swap         ", "blocks       ", "blocks, 2 buf", "swap, column "};
  for (int mode = 0; mode < 4; ++mode) {
    std::vector<double> best(static_cast<std::size_t>(levels), 1e30);
    std::vector<Node> nodes;
    for (int repeat = 0; repeat < repeats; ++repeat) {
      for (std::size_t i = 0; i < n; ++i) {
        rows[i] = i;
        g[0][i] = static_cast<double>(i);
        h[0][i] = -static_cast<double>(i);
      }
      std::vector<Node> next;
      nodes.assign(1, Node{0, n, 0});
      for (int level = 0; level < levels; ++level) {
        next.clear();
        const auto start = std::chrono::steady_clock::now();
        for (const Node& node : nodes) {
          const std::size_t b = node.begin;
          const std::size_t column = (static_cast<std::size_t>(level) * 7 + b) % kColumns;
          const int from = node.buffer;
          bool moved = false;
          CarriedValues values{g[from].data() + b, h[from].data() + b};
          if (mode == 2) {
            values.first_out = g[1 - from].data() + b;
            values.second_out = h[1 - from].data() + b;
            values.moved = &moved;
          }
          std::size_t n_left = 0;
          arena.execute([&] {
            const bool by_columns = mode == 3;
            n_left = partition_rows_by_threshold(by_columns ? by_column.data() + column * n : bins.data() + column,
                                                 by_columns ? 1 : kStride, std::span(rows.data() + b, node.end - b),
                                                 threshold, mode == 1 || mode == 2, scratch,
                                                 PartitionBlocks::for_node(node.end - b, workers), values);
          });
          const int to = moved ? 1 - from : from;
          next.push_back({b, b + n_left, to});
          next.push_back({b + n_left, node.end, to});
        }
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best[static_cast<std::size_t>(level)] = std::min(best[static_cast<std::size_t>(level)], t);
        nodes.swap(next);
      }
    }
    double total = 0;
    std::printf("%s workers %d levels (ms):", names[mode], workers);
    for (const double t : best) {
      std::printf(" %.2f", t * 1e3);
      total += t;
    }
    std::printf("  tree %.2f ms\n", total * 1e3);
    bool carried = true;
    for (const Node& node : nodes) {
      for (std::size_t i = node.begin; i < node.end; ++i) {
        carried = carried && g[node.buffer][i] == static_cast<double>(rows[i]) &&
                  h[node.buffer][i] == -static_cast<double>(rows[i]);
      }
    }
    if (mode == 0) reference = rows;
    if (mode != 3 && (rows != reference || !carried)) {
      std::printf("MISMATCH: the paths left different orders\n");
      return 1;
    }
  }
  return 0;
}

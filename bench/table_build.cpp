// Builds a dense training table of 1,000,000 rows x 20 numeric features with
// 2 canary copies, on the calling thread and on a pool, and reports the time.
//
//   table_build [rows] [features] [workers]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gravelwick/data/lib.hpp"

using namespace gravelwick_data;

namespace {

std::vector<std::vector<double>> make_rows(std::size_t n_rows, std::size_t n_features) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2026);
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(n_features));
  for (auto& row : rows) {
    for (std::size_t f = 0; f < n_features; ++f) {
      const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
      // Mix of continuous features and low-cardinality ones.
      row[f] = f % 4 == 3 ? static_cast<double>(static_cast<int>(u * 12)) : (u - 0.5) * (1.0 + static_cast<double>(f));
    }
  }
  return rows;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
  const std::size_t workers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : physical_core_count();
  const std::size_t canaries = 2;

  std::vector<std::size_t> worker_counts = {1};
  if (workers >= 2) worker_counts.push_back(workers);
  for (const std::size_t w : worker_counts) {
    auto rows = make_rows(n_rows, n_features);
    std::vector<double> targets(n_rows, 1.0);
    auto pool = Pool::create(w);
    const auto start = std::chrono::steady_clock::now();
    const Table table = Table::with_options(std::move(rows), std::move(targets), canaries, std::nullopt, pool.get());
    const double seconds = seconds_since(start);
    std::printf("table_build rows=%zu features=%zu canaries=%zu workers=%zu: %.3f s, %.0f rows/s (%zu binned columns)\n",
                n_rows, n_features, canaries, w, seconds, static_cast<double>(n_rows) / seconds,
                table.binned_feature_count());
  }
  {
    // The part that always runs on the calling thread: shape checks and
    // transposition (releasing the row lists).
    auto rows = make_rows(n_rows, n_features);
    const auto start = std::chrono::steady_clock::now();
    const PreprocessedRows columns = preprocess_rows(std::move(rows), std::vector<double>(n_rows, 1.0));
    std::printf("  of which transposition on the calling thread: %.3f s\n", seconds_since(start));
  }
  return 0;
}

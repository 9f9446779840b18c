// Builds a dense training table from feature columns (DenseTable::from_columns,
// taking the columns over) and reports the time and the memory the build adds
// to the input: the peak resident size during the build minus the resident
// size just before it. The features mix continuous values and low-cardinality
// ones (every fourth feature holds the integers 0 .. 11), or, with `normal`,
// only standard normal values (the table of the boosting benchmarks).
//
//   table_build [rows] [features] [workers] [canaries] [bins] [mixed|normal]
//
// workers = 1 builds on the calling thread; bins = 0 means auto. Run it under
// /usr/bin/time -v for the process's own peak.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gravelwick/data/lib.hpp"

using namespace gravelwick_data;

namespace {

std::vector<std::vector<double>> make_columns(std::size_t n_rows, std::size_t n_features, bool normal) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2026);
  auto uniform = [&] { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; };
  std::vector<std::vector<double>> columns(n_features, std::vector<double>(n_rows));
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < n_features; ++f) {
      const double u = uniform();
      if (normal) {  // Box-Muller
        columns[f][r] = std::sqrt(-2.0 * std::log(1.0 - u)) * std::cos(6.283185307179586 * uniform());
      } else {
        columns[f][r] =
            f % 4 == 3 ? static_cast<double>(static_cast<int>(u * 12)) : (u - 0.5) * (1.0 + static_cast<double>(f));
      }
    }
  }
  return columns;
}

// A "Vm...:" line of /proc/self/status, in kB (0 when unreadable).
std::size_t status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

// Lets the peak restart from the current resident size (Linux 4.0+).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 28;
  const std::size_t workers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const std::size_t canaries = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
  const std::size_t bins_arg = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
  const std::optional<std::size_t> bins = bins_arg == 0 ? std::nullopt : std::optional<std::size_t>(bins_arg);
  const bool normal = argc > 6 && std::string(argv[6]) == "normal";

  auto columns = make_columns(n_rows, n_features, normal);
  std::vector<double> targets(n_rows, 1.0);
  auto pool = Pool::create(workers);
  reset_peak();
  const std::size_t before_kb = status_kb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  const DenseTable table =
      DenseTable::from_columns(std::move(columns), std::move(targets), n_rows, n_features, canaries, bins, pool.get());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t peak_kb = status_kb("VmHWM");
  std::printf(
      "table_build rows=%zu features=%zu (%s) canaries=%zu bins=%s workers=%zu: %.3f s, input %.0f MB, "
      "peak added by the build %.0f MB (%zu binned columns)\n",
      n_rows, n_features, normal ? "normal" : "mixed", canaries, bins ? std::to_string(*bins).c_str() : "auto", workers, seconds,
      static_cast<double>(before_kb) / 1024.0, static_cast<double>(peak_kb - before_kb) / 1024.0,
      table.binned_columns.size());
  return 0;
}

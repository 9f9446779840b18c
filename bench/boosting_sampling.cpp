// Per-round gradient sampling benchmark: the |g| sort, the top rows, the
// shuffle of the rest and the up-weighted draw, on 1,000,000 rows with
// gradients shaped like a boosting round's (p - y of a logistic model), on
// 1 worker and on all physical cores; and the |g| sort alone. Prints a
// checksum of the samples so changes to the sampler can be checked for
// identical output.
//   boosting_sampling [rows] [rounds] [top] [other]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gravelwick/core/ensemble/boosting_magnitude_sort.hpp"
#include "gravelwick/core/ensemble/boosting_sampling.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/rng.hpp"

using namespace gravelwick_core;

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0x100000001B3ull;
}

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const double top = argc > 3 ? std::strtod(argv[3], nullptr) : 0.2;
  const double other = argc > 4 ? std::strtod(argv[4], nullptr) : 0.1;
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(7);
  std::vector<double> gradients(n), hessians(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Margins on a coarse grid, so many gradients tie exactly.
    const double margin = static_cast<double>(rng.next_u64() % 4001) / 500.0 - 4.0;
    const double y = (rng.next_u64() & 1) ? 1.0 : 0.0;
    const double p = boosting::sigmoid(margin);
    gradients[i] = p - y;
    hessians[i] = p * (1.0 - p);
  }
  for (const std::size_t workers : {std::size_t{1}, gravelwick_data::physical_core_count()}) {
    const auto pool = gravelwick_data::Pool::create(workers);
    boosting::GradientSampler sampler;
    sampler.set_all_rows(n);
    boosting::RoundSample sample;
    std::uint64_t hash = 0;
    double best = 1e300, total = 0.0;
    for (int round = 0; round < rounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      sampler.sample(gradients, hessians, top, other, 1000 + round, sample, pool.get());
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best = std::min(best, s);
      total += s;
      for (std::size_t j = 0; j < sample.rows.size(); ++j) {
        hash = mix(hash, sample.rows[j]);
        hash = mix(hash, bits(sample.gradients[j]));
        hash = mix(hash, bits(sample.hessians[j]));
      }
    }
    std::printf("workers %-3zu per round: best %7.2f ms  mean %7.2f ms   checksum %016llx\n", workers, best * 1e3,
                total / rounds * 1e3, static_cast<unsigned long long>(hash));
    boosting::MagnitudeSort sort;
    double sort_best = 1e300, sort_total = 0.0;
    for (int round = 0; round < rounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      sort.sort(gradients, {}, pool.get());
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      sort_best = std::min(sort_best, s);
      sort_total += s;
    }
    std::printf("workers %-3zu |g| sort alone: best %7.2f ms  mean %7.2f ms\n", workers, sort_best * 1e3,
                sort_total / rounds * 1e3);
  }
  return 0;
}

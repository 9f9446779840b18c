#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gravelwick/core/ensemble/boosting_magnitude_sort.hpp"
#include "gravelwick/core/ensemble/boosting_sampling.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/rng.hpp"

using gravelwick_core::boosting::MagnitudeSort;

namespace {

// Candidate positions by |g| descending in the IEEE total order, equal
// magnitudes in position order.
std::vector<std::size_t> reference_order(const std::vector<double>& g, const std::vector<std::size_t>& rows) {
  const std::size_t m = rows.empty() ? g.size() : rows.size();
  auto magnitude = [&](std::size_t i) {
    return std::bit_cast<std::uint64_t>(g[rows.empty() ? i : rows[i]]) & 0x7FFFFFFFFFFFFFFFull;
  };
  std::vector<std::size_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return magnitude(a) > magnitude(b); });
  return order;
}

std::vector<std::size_t> sorted_positions(const MagnitudeSort& sort) {
  std::vector<std::size_t> order(sort.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = sort.position(k);
  return order;
}

double uniform(gravelwick_data::ChaCha12Rng& rng) {
  return static_cast<double>(rng.next_u64() >> 11) * (1.0 / 9007199254740992.0);
}

struct Distribution {
  const char* name;
  std::function<double(gravelwick_data::ChaCha12Rng&, std::size_t)> draw;
};

// Shapes that give the sort different key bits: every key bit varying, few
// distinct magnitudes, no varying bit at all, constant low bits, bits every
// key shares between varying ones, and the IEEE special values.
const Distribution kDistributions[] = {
    {"logistic gradients",
     [](auto& rng, std::size_t) {
       const double p = 1.0 / (1.0 + std::exp(-(uniform(rng) * 8.0 - 4.0)));
       return (rng.next_u32() & 1) != 0 ? p - 1.0 : p;
     }},
    {"few magnitudes of both signs",
     [](auto& rng, std::size_t i) {
       const double v = static_cast<double>(gravelwick_data::uniform_index_u32(rng, 7)) * 0.375;
       return i % 3 == 0 ? -v : v;
     }},
    {"one magnitude", [](auto& rng, std::size_t) { return (rng.next_u32() & 1) != 0 ? -0.5 : 0.5; }},
    {"small integers", [](auto& rng, std::size_t) { return static_cast<double>(rng.next_u32() % 5000) - 2500.0; }},
    {"top and bottom bits",
     [](auto& rng, std::size_t) {
       const std::uint64_t bits = 0x3800000000000000ull | (std::uint64_t{rng.next_u32() & 7} << 52) |
                                  (rng.next_u32() & 0x3Full);
       return std::bit_cast<double>(bits);
     }},
    {"keys agreeing in their top bits, runs short and long",
     [](auto& rng, std::size_t) {
       // The varying bits span more than an item's prefix holds: keys with
       // the same bits 40 to 45 come out as runs, ordered by bits 0 and 1.
       const std::uint64_t bits = 0x3FE0000000000000ull | (std::uint64_t{rng.next_u32() % 64} << 40) |
                                  (rng.next_u32() & 3u);
       return std::bit_cast<double>(bits);
     }},
    {"a shared middle digit",
     [](auto& rng, std::size_t) {
       // Bits 9 to 17 are zero.
       const std::uint64_t bits = (std::uint64_t{gravelwick_data::uniform_index_u32(rng, 1023) + 1} << 52) |
                                  ((rng.next_u64() & 0x3FFFFFFFFull) << 18) | (rng.next_u32() & 0x1FFu);
       return std::bit_cast<double>(bits);
     }},
    {"special values",
     [](auto& rng, std::size_t) {
       constexpr double kValues[] = {0.0,
                                     -0.0,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN(),
                                     -std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::denorm_min(),
                                     -std::numeric_limits<double>::max(),
                                     1e-300,
                                     0.25};
       return kValues[gravelwick_data::uniform_index_u32(rng, 10)];
     }},
};

}  // namespace

TEST(MagnitudeSort, EveryShapeAndSizeGivesTheStableOrderAndGradientsOnAnyWorkerCount) {
  const auto pool = gravelwick_data::Pool::create(4);
  // Tiny, in-cache and large enough to be split with every worker.
  for (const std::size_t m : {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{2049},
                              std::size_t{150001}}) {
    for (const Distribution& distribution : kDistributions) {
      auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(m + 17);
      std::vector<double> g(m);
      for (std::size_t i = 0; i < m; ++i) g[i] = distribution.draw(rng, i);
      // Bootstrap-like candidates: ascending rows with repeats, so equal
      // magnitudes also come from one row listed twice.
      std::vector<std::size_t> rows(m);
      for (std::size_t i = 0; i < m; ++i) rows[i] = gravelwick_data::uniform_index_u64(rng, m);
      std::sort(rows.begin(), rows.end());

      for (const bool listing : {false, true}) {
        const std::vector<std::size_t> listed = listing ? rows : std::vector<std::size_t>{};
        const auto expected = reference_order(g, listed);
        const std::string what = std::string(distribution.name) + ", " + std::to_string(m) + " candidates" +
                                 (listing ? " listed" : "");
        MagnitudeSort sequential;
        sequential.sort(g, listed, nullptr);
        EXPECT_EQ(sorted_positions(sequential), expected) << what;
        MagnitudeSort parallel;
        parallel.sort(g, listed, pool.get());
        EXPECT_EQ(sorted_positions(parallel), expected) << what << ", 4 workers";
        // Each rank also gives back its gradient bit for bit (signs of zeros
        // and NaNs included).
        std::size_t wrong_gradients = 0;
        for (std::size_t k = 0; k < m; ++k) {
          const double original = g[listing ? rows[expected[k]] : expected[k]];
          wrong_gradients += std::bit_cast<std::uint64_t>(sequential.gradient(k)) != std::bit_cast<std::uint64_t>(original);
          wrong_gradients += std::bit_cast<std::uint64_t>(parallel.gradient(k)) != std::bit_cast<std::uint64_t>(original);
        }
        EXPECT_EQ(wrong_gradients, 0u) << what;
      }
    }
  }
}

TEST(MagnitudeSort, ReusedSortersForgetTheirLastInput) {
  // A sorter that sorted many spread keys, then one key, then few keys
  // again, reusing the buffers each time.
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(3);
  std::vector<double> spread(40000), same(40000, 2.0), few(5000);
  for (double& v : spread) v = uniform(rng) - 0.5;
  for (double& v : few) v = static_cast<double>(rng.next_u32() % 3);
  MagnitudeSort sort;
  for (const auto* g : {&spread, &same, &few, &spread}) {
    sort.sort(*g, {}, nullptr);
    EXPECT_EQ(sorted_positions(sort), reference_order(*g, {}));
  }
}

namespace {

// Sorts g through a pass handed the rows in chunks, last chunk first: the
// caller may split and order the rows any way. Every other chunk is handed
// over as a block (add_block), the others row by row.
// `read` is where the sort reads the gradients afterwards (g itself unless
// given).
std::vector<std::size_t> sorted_after_pass(MagnitudeSort& sort, const std::vector<double>& g,
                                           gravelwick_data::Pool* pool, MagnitudeSort::Gradients read = {}) {
  const MagnitudeSort::PassLayout layout = sort.begin_pass(g.size());
  MagnitudeSort::PassBits total;
  bool as_block = false;
  for (std::size_t end = g.size(); end > 0;) {
    const std::size_t begin = end > 997 ? end - 997 : 0;
    MagnitudeSort::PassBits bits;
    if (as_block) {
      MagnitudeSort::add_block(
          layout, begin, end - begin, [&](std::size_t k) { return MagnitudeSort::key_of_gradient(g[begin + k]); },
          bits);
    } else {
      for (std::size_t i = begin; i < end; ++i) bits.add(layout, i, g[i]);
    }
    as_block = !as_block;
    total.add(bits);
    end = begin;
  }
  sort.sort_after_pass(read.data != nullptr ? read : MagnitudeSort::Gradients(g), layout, total, pool);
  return sorted_positions(sort);
}

}  // namespace

TEST(MagnitudeSort, SortsAfterAPassWhateverLayoutThePassWroteItemsWith) {
  // A pass writes the items with the previous sort's layout: none (a new
  // sorter), the right one (the same gradients sorted before), or one that
  // may be wrong (other gradients of the same count sorted before).
  const auto pool = gravelwick_data::Pool::create(4);
  for (const std::size_t m : {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{150001}}) {
    std::vector<std::vector<double>> inputs;
    for (const Distribution& distribution : kDistributions) {
      auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(m + 5);
      std::vector<double> g(m);
      for (std::size_t i = 0; i < m; ++i) g[i] = distribution.draw(rng, i);
      inputs.push_back(std::move(g));
    }
    for (std::size_t d = 0; d < inputs.size(); ++d) {
      const std::vector<double>& g = inputs[d];
      const auto expected = reference_order(g, {});
      const std::vector<double>& previous = inputs[(d + 1) % inputs.size()];
      for (gravelwick_data::Pool* p : {static_cast<gravelwick_data::Pool*>(nullptr), pool.get()}) {
        const std::string what = std::string(kDistributions[d].name) + ", " + std::to_string(m) + " candidates" +
                                 (p != nullptr ? ", 4 workers" : "");
        MagnitudeSort fresh;
        EXPECT_EQ(sorted_after_pass(fresh, g, p), expected) << what << ", no layout";
        MagnitudeSort same;
        same.sort(g, {}, p);
        EXPECT_EQ(sorted_after_pass(same, g, p), expected) << what << ", the previous layout";
        // Twice: the second pass takes the layout the first one found.
        MagnitudeSort other;
        other.sort(previous, {}, p);
        EXPECT_EQ(sorted_after_pass(other, g, p), expected) << what << ", another input's layout";
        EXPECT_EQ(sorted_after_pass(other, g, p), expected) << what << ", another input's layout, again";
        std::size_t wrong_gradients = 0;
        for (std::size_t k = 0; k < m; ++k) {
          wrong_gradients += std::bit_cast<std::uint64_t>(other.gradient(k)) != std::bit_cast<std::uint64_t>(g[expected[k]]);
        }
        EXPECT_EQ(wrong_gradients, 0u) << what;
        // Gradients read from gradient-hessian records, as a booster keeps
        // them; the hessians would order the rows otherwise.
        std::vector<gravelwick_core::boosting::GradientPair> records(m);
        for (std::size_t i = 0; i < m; ++i) records[i] = {g[i], static_cast<double>(m - i)};
        MagnitudeSort from_records;
        from_records.sort(previous, {}, p);
        EXPECT_EQ(sorted_after_pass(from_records, g, p, gravelwick_core::boosting::gradients_of(records)), expected)
            << what << ", from records";
        wrong_gradients = 0;
        for (std::size_t k = 0; k < m; ++k) {
          wrong_gradients +=
              std::bit_cast<std::uint64_t>(from_records.gradient(k)) != std::bit_cast<std::uint64_t>(g[expected[k]]);
        }
        EXPECT_EQ(wrong_gradients, 0u) << what << ", from records";
      }
    }
  }
}

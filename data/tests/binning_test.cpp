/*
 * Tests how numeric columns are cut into bins by rank and how canary columns are shuffled from
 * them. Binning is compared with hand-worked cases, with a slower reference that sorts and ranks
 * independently, and with a lookup that turns boundaries back into bins. Canary tests rebuild the
 * expected permutation from the same seed and apply it to the source. The pooled builders must
 * return exactly what the sequential calls return, so results are compared whole. Random inputs
 * come from fixed seeds, which makes a failure repeatable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "gravelwick/data/binning.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/rng.hpp"

using namespace gravelwick_data;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Reads through bin(), so u8, u16 and flag columns can be compared with the same kind of expected
// list.
std::vector<std::uint16_t> bins_of(const BinnedFeatureColumn& column) {
  std::vector<std::uint16_t> out;
  for (std::size_t r = 0; r < column.size(); ++r) out.push_back(column.bin(r));
  return out;
}

std::vector<std::uint16_t> bins_of(const std::vector<double>& values, std::optional<std::size_t> bins) {
  const auto column = build_binned_feature_column(values, bins);
  // Guards the rank tests against values that happen to be all binary, whose bins would come from
  // flags and not from ranks.
  EXPECT_NE(column.kind(), BinnedFeatureColumn::Kind::Binary);
  return bins_of(column);
}

// Comparing bits is needed because == calls a NaN unequal to itself and treats -0.0 and +0.0 as
// equal.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// A value as binning ranks it: every NaN is the usual NaN, -0.0 is +0.0.
double folded(double v) { return std::isnan(v) ? kNaN : v == 0.0 ? 0.0 : v; }

// Independent reference: distinct folded values via std::strong_order (the
// IEEE total order), bins from the run start / rank.
std::vector<std::uint16_t> reference_bins(const std::vector<double>& raw, std::optional<std::size_t> bins) {
  std::vector<double> values(raw.size());
  // Folding comes before sorting because the total order separates NaNs by sign and payload and
  // puts -0.0 below +0.0, which would split one value into several runs.
  std::transform(raw.begin(), raw.end(), values.begin(), folded);
  const std::size_t n = values.size();
  std::vector<double> sorted = values;
  // A plain < is not a valid sort order once NaNs are present. Under the total order the folded
  // NaN lands after +inf.
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  std::vector<double> distinct;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < n; ++i) {
    // Each new run records its value and its first sorted position: 1, 1, 2 gives distinct {1, 2}
    // and starts {0, 2}.
    if (i == 0 || !same_bits(sorted[i], sorted[i - 1])) {
      distinct.push_back(sorted[i]);
      starts.push_back(i);
    }
  }
  const std::size_t d = distinct.size();
  std::size_t b = 1;
  if (!bins) {
    // Automatic binning takes the largest power of two that exceeds neither half the rows, nor the
    // distinct count, nor 128. Ten distinct rows give a limit of 5 and so 4 bins, and a single row
    // still gets one.
    const std::size_t c = std::min({std::max<std::size_t>(1, n / 2), d, std::size_t{128}});
    while (b * 2 <= c) b *= 2;
  } else {
    // An explicit count is capped by the distinct count but not rounded to a power of two.
    b = std::max<std::size_t>(1, std::min(d, *bins));
  }
  std::vector<std::uint16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The search uses the same order as the sort. The value is always found, because distinct was
    // built from these same folded values.
    const auto it = std::lower_bound(distinct.begin(), distinct.end(), values[i],
                                     [](double a, double v) { return std::strong_order(a, v) < 0; });
    const std::size_t rank = static_cast<std::size_t>(it - distinct.begin());
    // Automatic bins scale the run's start by b / n, so equal values share a bin and long runs
    // push later values upward: start 3 of 10 rows with 4 bins gives 12 / 10 = 1. Explicit bins
    // scale the rank instead and ignore run lengths: rank 9 of 10 values gives 9 * 3 / 9 = 3. A
    // single distinct value is handled apart to avoid dividing by zero.
    out[i] = !bins ? static_cast<std::uint16_t>(starts[rank] * b / n)
                   : static_cast<std::uint16_t>(d == 1 ? 0 : rank * (b - 1) / (d - 1));
  }
  return out;
}

// Bin of a value read back through the boundaries as prediction reads it:
// the first boundary whose upper bound is at least the value (an IEEE
// comparison), else the last boundary's.
std::uint16_t bin_via_boundaries(const std::vector<NumericBinBoundary>& boundaries, double value) {
  // Comparing with a NaN is false on either side, so a NaN value runs through the loop and takes
  // the last bin, which is where NaNs are ranked. The list must not be empty, since the fallback
  // reads its last entry.
  for (const auto& b : boundaries) {
    if (b.upper_bound >= value) return b.bin;
  }
  return boundaries.back().bin;
}

}  // namespace

TEST(RankBinning, WorkedExample) {
  // 1 .. 10 in a scrambled row order; bins are reported per value.
  const std::vector<double> values = {7, 3, 10, 1, 5, 2, 9, 4, 8, 6};
  // Automatic binning and an explicit 4 both give four bins but cut differently. Value 6 sits at
  // position 5: automatic gives 5 * 4 / 10 = 2, while explicit gives 5 * 3 / 9 = 1. Asking for 128
  // leaves one bin per value.
  const struct {
    std::optional<std::size_t> bins;
    std::vector<std::uint16_t> by_value;  // bins of 1 .. 10
    std::vector<std::pair<std::uint16_t, double>> boundaries;
  } cases[] = {
      {std::nullopt, {0, 0, 0, 1, 1, 2, 2, 2, 3, 3}, {{0, 3.0}, {1, 5.0}, {2, 8.0}, {3, 10.0}}},
      {128, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}}},
      {4, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3}, {{0, 3.0}, {1, 6.0}, {2, 9.0}, {3, 10.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bins ? std::to_string(*c.bins) : "auto");
    const auto column = build_binned_feature_column(values, c.bins);
    ASSERT_EQ(column.kind(), BinnedFeatureColumn::Kind::U8);
    for (std::size_t r = 0; r < values.size(); ++r) {
      // The rows are scrambled, so the expected bin is looked up by value and not by row.
      EXPECT_EQ(column.bin(r), c.by_value[static_cast<std::size_t>(values[r]) - 1]) << "value " << values[r];
    }
    const auto boundaries = numeric_bin_boundaries(values, c.bins);
    // A size mismatch must end the test here, because the loop below indexes both lists.
    ASSERT_EQ(boundaries.size(), c.boundaries.size());
    for (std::size_t i = 0; i < boundaries.size(); ++i) {
      EXPECT_EQ(boundaries[i].bin, c.boundaries[i].first);
      // A boundary's upper bound is the largest value that falls in its bin, not a midpoint
      // between neighbours.
      EXPECT_EQ(boundaries[i].upper_bound, c.boundaries[i].second);
    }
  }
}

TEST(RankBinning, AutoBinEdgeCases) {
  // Builds a column from value and count pairs, so the long runs in the cases stay readable.
  auto repeated = [](std::initializer_list<std::pair<double, std::size_t>> parts) {
    std::vector<double> v;
    for (const auto& [value, count] : parts) v.insert(v.end(), count, value);
    return v;
  };
  std::vector<double> thousand(1000);
  // The values already ascend, so row s also has sorted position s, and its expected bin is s *
  // 128 / 1000.
  std::iota(thousand.begin(), thousand.end(), 0.5);
  std::vector<std::uint16_t> thousand_bins(1000);
  for (std::size_t s = 0; s < 1000; ++s) thousand_bins[s] = static_cast<std::uint16_t>(s * 128 / 1000);

  // An empty bins or boundaries list switches off that comparison, while the reference check still
  // runs for the case. In the four-row case there are two bins, so the value 4.0 at position 2
  // gets 2 * 2 / 4 = 1. With 600/200/200 there are also two bins, and the starts 600 and 800 both
  // land in bin 1.
  const struct {
    const char* name;
    std::vector<double> values;
    std::vector<std::uint16_t> bins;  // empty: checked through `first_last`
    std::vector<std::pair<std::uint16_t, double>> boundaries;
  } cases[] = {
      {"single row", {2.5}, {0}, {{0, 2.5}}},
      {"two rows", {3.0, 2.0}, {0, 0}, {{0, 3.0}}},
      {"three rows", {3.0, 2.0, 7.0}, {0, 0, 0}, {{0, 7.0}}},
      {"four rows", {4.0, 2.0, 3.0, 5.0}, {1, 0, 0, 1}, {{0, 3.0}, {1, 5.0}}},
      {"thousand distinct", thousand, thousand_bins, {}},
      {"990 x 5, 10 x 7", repeated({{5.0, 990}, {7.0, 10}}), {}, {{0, 5.0}, {1, 7.0}}},
      {"600/200/200", repeated({{1.0, 600}, {2.0, 200}, {3.0, 200}}), {}, {{0, 1.0}, {1, 3.0}}},
      {"97 x 1 then 2, 3, 4", repeated({{1.0, 97}, {2.0, 1}, {3.0, 1}, {4.0, 1}}), {}, {{0, 1.0}, {3, 4.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = bins_of(c.values, std::nullopt);
    if (!c.bins.empty()) {
      EXPECT_EQ(got, c.bins);
    }
    EXPECT_EQ(got, reference_bins(c.values, std::nullopt));
    if (!c.boundaries.empty()) {
      const auto boundaries = numeric_bin_boundaries(c.values, std::nullopt);
      ASSERT_EQ(boundaries.size(), c.boundaries.size());
      for (std::size_t i = 0; i < boundaries.size(); ++i) {
        EXPECT_EQ(boundaries[i].bin, c.boundaries[i].first);
        EXPECT_EQ(boundaries[i].upper_bound, c.boundaries[i].second);
      }
    }
  }
  // 97 x 1.0 then 2, 3, 4: the three single values share bin 3.
  const auto sparse_bins = bins_of(repeated({{1.0, 97}, {2.0, 1}, {3.0, 1}, {4.0, 1}}), std::nullopt);
  // Four distinct values in 100 rows give 4 bins. The single values start at 97, 98 and 99, and 97
  // * 4 / 100 is already 3, so bins 1 and 2 stay empty and have no boundary.
  EXPECT_EQ(sparse_bins[96], 0);
  EXPECT_EQ(sparse_bins[97], 3);
  EXPECT_EQ(sparse_bins[99], 3);
}

TEST(RankBinning, NaNsOfEverySignAndPayloadAndSignedZerosRankAsPredictionReadsThem) {
  // The NaNs differ in sign or payload, and all of them must fall in one run with the usual NaN.
  const double negative_nan = -kNaN;
  const double payload_nan = std::bit_cast<double>(0x7FF00000000007A2ull);  // R's NA
  const double negative_payload_nan = std::bit_cast<double>(0xFFF0000000000001ull);
  const std::vector<double> values = {kNaN, 1.5, -0.0, kInf, negative_nan, 0.0, -kInf, -2.0, payload_nan,
                                      negative_payload_nan};
  // Ranks: -inf 0, -2 1, zeros 2, 1.5 3, inf 4, every NaN 5.
  EXPECT_EQ(bins_of(values, 128), (std::vector<std::uint16_t>{5, 3, 2, 4, 5, 2, 0, 1, 5, 5}));
  const auto boundaries = numeric_bin_boundaries(values, 128);
  // Six ranks mean six boundaries. The count is asserted because entries 2 and 5 are read next.
  ASSERT_EQ(boundaries.size(), 6u);
  // Bounds are the folded values: +0.0 for the zeros, the usual NaN last.
  EXPECT_TRUE(same_bits(boundaries[2].upper_bound, 0.0));
  EXPECT_TRUE(same_bits(boundaries[5].upper_bound, kNaN));
  const auto bins = bins_of(values, 128);
  // The raw values are looked up, not the folded ones: -0.0 meets the +0.0 bound through the IEEE
  // comparison, and any NaN falls through to the last bin.
  for (std::size_t r = 0; r < values.size(); ++r) EXPECT_EQ(bin_via_boundaries(boundaries, values[r]), bins[r]) << r;
  // Signed zeros are one value.
  EXPECT_EQ(bins_of({0.0, -0.0, 0.0, -0.0, 1.5}, 2), (std::vector<std::uint16_t>{0, 0, 0, 0, 1}));
  // The column holds no +0.0 at all, yet its bound is +0.0, so the folded value is what gets
  // stored.
  EXPECT_TRUE(same_bits(numeric_bin_boundaries(std::vector<double>{-0.0, -0.0, 2.0}, 2).front().upper_bound, 0.0));
  // Any NaN sorts after +inf, so a column of NaNs of two payloads beside
  // finite values still has one NaN run, in the last bin.
  const std::vector<double> mixed = {1.0, 2.0, payload_nan, kNaN, 3.0, negative_nan};
  // The finite values take ranks 0, 1 and 2, and the three NaNs share rank 3 although they are not
  // bitwise equal.
  EXPECT_EQ(bins_of(mixed, 128), (std::vector<std::uint16_t>{0, 1, 3, 3, 2, 3}));
  // A column whose NaNs are all the usual NaN bins and bounds alike.
  std::vector<double> usual = mixed;
  for (double& v : usual) v = folded(v);
  EXPECT_EQ(build_binned_feature_column(mixed, std::nullopt), build_binned_feature_column(usual, std::nullopt));
  const auto a = numeric_bin_boundaries(mixed, std::nullopt);
  const auto b = numeric_bin_boundaries(usual, std::nullopt);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].bin, b[i].bin);
    // The last bound is a NaN, which EXPECT_EQ would report as different from itself.
    EXPECT_TRUE(same_bits(a[i].upper_bound, b[i].upper_bound));
  }
  // The usual NaN sorts after +inf: the last boundary's upper bound is NaN.
  EXPECT_EQ(bins_of({kNaN, 3.0, kInf, 1.0}, std::nullopt), (std::vector<std::uint16_t>{1, 0, 1, 0}));
  // Every bin a u16 holds, and negative NaNs beside them.
  std::vector<double> widest(65536);
  std::iota(widest.begin(), widest.end(), 0.0);
  // The NaNs make one more distinct value than there are bins. The largest finite value gets 65535
  // * 65535 / 65536 = 65534, so the NaNs at rank 65536 have bin 65535 to themselves.
  widest.insert(widest.end(), {negative_nan, kNaN});
  const auto widest_bins = bins_of(widest, 65536);
  EXPECT_EQ(widest_bins, reference_bins(widest, 65536));
  EXPECT_EQ(widest_bins.back(), 65535);
  EXPECT_EQ(widest_bins[65536], 65535);
}

TEST(RankBinning, ExplicitBinsAndColumnWidth) {
  // k above the distinct count: one bin per distinct value.
  EXPECT_EQ(bins_of({5.0, 1.0, 5.0, 3.0}, 100), (std::vector<std::uint16_t>{2, 0, 2, 1}));
  // One distinct value yields one bin whatever count is asked for.
  EXPECT_EQ(bins_of({5.0, 5.0, 5.0}, 7), (std::vector<std::uint16_t>{0, 0, 0}));
  std::vector<double> values(1000);
  std::iota(values.begin(), values.end(), -500.25);
  // The width follows the highest bin: 256 bins end at 255 and fit a u8, while 257 need a u16. The
  // request for 65536 is cut down to the 1000 distinct values.
  const struct {
    std::size_t bins;
    BinnedFeatureColumn::Kind kind;
  } widths[] = {{256, BinnedFeatureColumn::Kind::U8},
                {257, BinnedFeatureColumn::Kind::U16},
                {65536, BinnedFeatureColumn::Kind::U16}};
  for (const auto& w : widths) {
    const auto column = build_binned_feature_column(values, w.bins);
    EXPECT_EQ(column.kind(), w.kind) << w.bins;
    EXPECT_EQ(bins_of(column), reference_bins(values, w.bins)) << w.bins;
    // The values ascend, so the last row has the top rank and must land in the last used bin: 255,
    // 256 and 999 for the three cases.
    EXPECT_EQ(column.bin(999), std::min<std::size_t>(w.bins, 1000) - 1);
  }
}

TEST(RankBinning, BinaryColumnsAreNotSorted) {
  const auto binary = build_binned_feature_column(std::vector<double>{1.0, 0.0, 1.0}, std::nullopt);
  // Ranking would put three rows into a single automatic bin, so getting 1, 0, 1 back shows that
  // flags are used as bins directly.
  ASSERT_EQ(binary.kind(), BinnedFeatureColumn::Kind::Binary);
  EXPECT_EQ(bins_of(binary), (std::vector<std::uint16_t>{1, 0, 1}));
  // A column without rows counts as binary, since no value contradicts it.
  EXPECT_EQ(build_binned_feature_column(std::vector<double>{}, 4).kind(), BinnedFeatureColumn::Kind::Binary);
  // A single -0.0 (or any other value) makes the column numeric.
  const auto numeric = build_binned_feature_column(std::vector<double>{1.0, -0.0, 0.0}, std::nullopt);
  EXPECT_EQ(numeric.kind(), BinnedFeatureColumn::Kind::U8);
  // No rows means no bins, so the boundary list is empty as well.
  EXPECT_TRUE(numeric_bin_boundaries(std::vector<double>{}, std::nullopt).empty());
}

TEST(RankBinning, MatchesReferenceAndBoundariesReproduceBins) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(99);
  // Lengths run from a handful of rows to thousands, with 63 and 64 on either side of a power of
  // two.
  for (const std::size_t n : {5u, 63u, 64u, 257u, 5000u}) {
    // Few distinct values give long runs. Drawing from n choices gives mostly short runs, though
    // repeats still occur.
    for (const std::size_t distinct : {std::size_t{3}, std::size_t{40}, n}) {
      std::vector<double> values(n);
      for (auto& v : values) {
        const auto pick = uniform_index_u32(rng, static_cast<std::uint32_t>(distinct));
        // Every seventh pick turns negative, so value order differs from pick order. Pick 0
        // becomes -0.0 and no pick yields 1.0 or +0.0, which keeps the column numeric.
        v = pick % 7 == 0 ? -static_cast<double>(pick) * 0.5 : static_cast<double>(pick) * 1.25;
      }
      for (const std::optional<std::size_t> bins : {std::optional<std::size_t>{}, std::optional<std::size_t>{1},
                                                    std::optional<std::size_t>{5}, std::optional<std::size_t>{128}}) {
        SCOPED_TRACE("n " + std::to_string(n) + " distinct " + std::to_string(distinct));
        const auto got = bins_of(values, bins);
        EXPECT_EQ(got, reference_bins(values, bins));
        const auto boundaries = numeric_bin_boundaries(values, bins);
        // Bins must rise strictly along the list, because the lookup stops at the first bound that
        // fits. They need not be consecutive.
        for (std::size_t i = 1; i < boundaries.size(); ++i) EXPECT_LT(boundaries[i - 1].bin, boundaries[i].bin);
        // Stops at the first wrong row instead of printing one failure for each of up to 5000
        // rows.
        for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(bin_via_boundaries(boundaries, values[r]), got[r]);
      }
    }
  }
}

TEST(RankBinning, LongColumnsMatchTheReferenceAndEveryPoolBinsThemAlike) {
  // Columns long enough to be sorted and walked in several chunks, with runs
  // and bin changes across chunk edges, binned one by one and together.
  constexpr std::size_t n = 200000;
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2026);
  // The top 53 bits scaled by 2^-53 give a double in [0, 1) without rounding.
  auto uniform = [&] { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; };
  std::vector<std::vector<double>> columns(6, std::vector<double>(n));
  for (std::size_t r = 0; r < n; ++r) {
    const double u = uniform();
    columns[0][r] = (u - 0.5) * 3.0;                                       // continuous
    columns[1][r] = static_cast<double>(static_cast<int>(u * 12));        // 12 values
    // The constant stretch spans 100000 of the 200000 rows, so equal values cross chunk edges in
    // row order as well as in sorted order.
    columns[2][r] = r >= 50000 && r < 150000 ? 0.5 : u * 100.0;           // one run of half the rows
    columns[3][r] = r % 3 == 0 ? 1.0 : 0.0;                                // binary
    // Mixes both NaN signs, a NaN payload, both zeros and magnitudes from 2^-30 up to 2^30, so
    // folding is tested at full length too.
    columns[4][r] = r % 7 == 0 ? (r % 3 == 0 ? -kNaN : kNaN) : r % 11 == 0 ? -0.0 : r % 13 == 0 ? 0.0
                    : r % 17 == 0 ? std::bit_cast<double>(0x7FF00000000007A2ull) : std::exp2(u * 60.0 - 30.0);
    // 1000 groups of values that share every high bit and differ in the low ones
    columns[5][r] = static_cast<double>(1 + r % 1000) * (1.0 + std::ldexp(u, -40));
  }
  auto pool = Pool::create(4);
  auto two_workers = Pool::create(2);
  for (const std::optional<std::size_t> bins :
       {std::optional<std::size_t>{}, std::optional<std::size_t>{5}, std::optional<std::size_t>{128},
        std::optional<std::size_t>{1000}}) {
    SCOPED_TRACE(bins ? std::to_string(*bins) : "auto");
    // The columns built without a pool are the baseline. They are first checked against the
    // reference, then each pooled result is compared with them.
    std::vector<BinnedFeatureColumn> one_by_one;
    for (std::size_t f = 0; f < columns.size(); ++f) {
      one_by_one.push_back(build_binned_feature_column(columns[f], bins));
      // The binary column has no rank bins to compare, but it stays in the baseline so that the
      // indexes match the pooled results.
      if (f == 3) {
        EXPECT_TRUE(one_by_one.back().is_binary());
        continue;
      }
      const auto got = bins_of(one_by_one.back());
      ASSERT_EQ(got, reference_bins(columns[f], bins)) << "feature " << f;
      // The boundaries give every row its bin back as prediction reads them.
      const auto boundaries = numeric_bin_boundaries(columns[f], bins);
      for (std::size_t r = 0; r < n; ++r) {
        ASSERT_EQ(bin_via_boundaries(boundaries, columns[f][r]), got[r]) << "feature " << f << " row " << r;
      }
    }
    EXPECT_EQ(build_binned_feature_columns(columns, bins), one_by_one);
    // Equality covers the storage kind as well as the bins, so splitting the work may not change
    // either.
    EXPECT_EQ(build_binned_feature_columns(columns, bins, pool.get()), one_by_one);
    // Two lanes of three columns: each lane writes a column's bins (the
    // binary one among them) while it sorts its next.
    EXPECT_EQ(build_binned_feature_columns(columns, bins, two_workers.get()), one_by_one);
    // A column alone: every worker inside it, none beside it.
    const std::vector<std::vector<double>> first(columns.begin(), columns.begin() + 1);
    EXPECT_EQ(build_binned_feature_columns(first, bins, pool.get()).at(0), one_by_one[0]);
  }
  // Short columns are binned side by side.
  std::vector<std::vector<double>> short_columns;
  // The first 3000 rows of each column keep the same mix of kinds at a length where whole columns
  // are the unit of work.
  for (const auto& column : columns) short_columns.emplace_back(column.begin(), column.begin() + 3000);
  std::vector<BinnedFeatureColumn> expected;
  for (const auto& column : short_columns) expected.push_back(build_binned_feature_column(column, std::nullopt));
  EXPECT_EQ(build_binned_feature_columns(short_columns, std::nullopt, pool.get()), expected);
  // An empty column list must come back empty even with a pool waiting for work.
  EXPECT_TRUE(build_binned_feature_columns({}, std::nullopt, pool.get()).empty());
}

TEST(RankBinning, BinsOutsideTheLibraryRangeAreInternalErrors) {
  const std::vector<double> values = {1.0, 2.0, 3.0};
  // These sit just outside the range 1..65536 at both ends, plus the largest size_t. All three
  // entry points must refuse them by throwing, not by clamping.
  for (const std::size_t bad : {std::size_t{0}, std::size_t{65537}, std::numeric_limits<std::size_t>::max()}) {
    EXPECT_THROW(build_binned_feature_column(values, bad), InternalError) << bad;
    EXPECT_THROW(build_binned_feature_columns(std::vector<std::vector<double>>{values}, bad), InternalError) << bad;
    EXPECT_THROW(numeric_bin_boundaries(values, bad), InternalError) << bad;
  }
}

// ---------------------------------------------------------------------------
// Canaries

TEST(Canary, SeedsMixCopyRowsAndFeature) {
  // Exact values are pinned because the seed decides the permutation, so any change to the mixing
  // would reorder all canaries. The last line checks that two copies of one feature get different
  // seeds.
  EXPECT_EQ(canary_seed(0, 0, 100), 0xA11AA5EEDull);
  EXPECT_EQ(canary_seed(1, 2, 100), 0xB11AA5EEFull);
  EXPECT_NE(canary_seed(0, 3, 50), canary_seed(1, 3, 50));
}

TEST(Canary, DenseCanaryIsTheSeededPermutationOfItsSource) {
  const std::size_t n = 300;
  std::vector<double> values(n);
  // Since 37 and 101 share no factor, the 300 rows cover all 101 values with repeats, and asking
  // for 300 bins gives each value its own.
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>((i * 37) % 101);
  const auto source = build_binned_feature_column(values, 300);
  const auto canary = shuffle_canary_column(source, 1, 4);
  ASSERT_EQ(canary.kind(), source.kind());
  // Entry i of the canary is entry p(i) of the source, p = shuffled 0..n-1.
  std::vector<std::size_t> p(n);
  std::iota(p.begin(), p.end(), 0);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(canary_seed(1, 4, n));
  // Shuffling the indexes with the canary's own seed exposes the permutation itself, which the
  // bins alone could not show because of their repeats.
  shuffle(rng, std::span<std::size_t>(p));
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(canary.bin(i), source.bin(p[i])) << i;
  // Rules out a canary that merely copies its source, which would pass the checks on kind.
  EXPECT_NE(bins_of(canary), bins_of(source));
  // Same shape, same feature index, other values: same permutation.
  std::vector<double> other(n);
  // A different column with the same length, copy and feature must reuse p, so the permutation
  // cannot depend on the values or their bins.
  for (std::size_t i = 0; i < n; ++i) other[i] = -static_cast<double>(i);
  const auto other_source = build_binned_feature_column(other, std::nullopt);
  const auto other_canary = shuffle_canary_column(other_source, 1, 4);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(other_canary.bin(i), other_source.bin(p[i])) << i;
  // Copy 0 of the same feature uses another permutation.
  EXPECT_NE(bins_of(shuffle_canary_column(other_source, 0, 4)), bins_of(other_canary));
}

TEST(Canary, EveryColumnVariantKeepsItsKindAndBinCounts) {
  std::vector<double> numeric(500);
  for (std::size_t i = 0; i < numeric.size(); ++i) numeric[i] = static_cast<double>(i % 300);
  std::vector<double> flags(500);
  for (std::size_t i = 0; i < flags.size(); ++i) flags[i] = i % 3 == 0 ? 1.0 : 0.0;
  // These sources cover the three storage kinds: automatic binning ends at 128 bins in a u8, 1000
  // requested bins leave 300 distinct ones that need a u16, and the flags are binary.
  for (const auto& source : {build_binned_feature_column(numeric, std::nullopt),
                             build_binned_feature_column(numeric, 1000), build_binned_feature_column(flags, 8)}) {
    const auto canary = shuffle_canary_column(source, 0, 2);
    EXPECT_EQ(canary.kind(), source.kind());
    auto a = bins_of(source);
    auto b = bins_of(canary);
    // Compared before sorting to show that rows moved; after sorting, equality shows that the
    // number of rows in each bin is unchanged.
    EXPECT_NE(a, b);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
  }
  // One row: the canary is its source.
  const auto one = build_binned_feature_column(std::vector<double>{4.5}, std::nullopt);
  // A single row has just one permutation, so the copy and feature numbers cannot matter.
  EXPECT_EQ(shuffle_canary_column(one, 3, 9), one);
}

TEST(Canary, BinaryCanaryIsTheSeededShuffleOfItsFlags) {
  // Lengths around the 64-bit words the flags are packed in.
  for (const std::size_t n : {1u, 2u, 63u, 64u, 65u, 1000u}) {
    std::vector<double> values(n);
    std::vector<std::uint8_t> flags(n);
    for (std::size_t r = 0; r < n; ++r) {
      // The bytes mirror the flags unpacked, so an ordinary shuffle of them gives the expected
      // order for the packed column.
      flags[r] = (r * 5) % 7 < 3 ? 1 : 0;
      values[r] = flags[r];
    }
    const auto source = build_binned_feature_column(values, std::nullopt);
    ASSERT_TRUE(source.is_binary());
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(canary_seed(2, 5, n));
    // The same seed must move packed bits exactly as it moves bytes, including across a word edge,
    // as with 65 flags.
    shuffle(rng, std::span<std::uint8_t>(flags));
    const auto canary = shuffle_canary_column(source, 2, 5);
    ASSERT_TRUE(canary.is_binary());
    for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(canary.bin(r), flags[r]) << "n " << n << " row " << r;
  }
}

TEST(Canary, SparseCanaryListsTheTrueRowsOfTheDenseCanary) {
  const std::size_t n = 777;
  SparseBinaryColumn rows;
  std::vector<double> values(n, 0.0);
  // Every fifth row is true, and the list and the dense column are filled together so that both
  // describe the same feature.
  for (std::size_t r = 0; r < n; r += 5) {
    rows.push_back(r);
    values[r] = 1.0;
  }
  const auto dense = build_binned_feature_column(values, std::nullopt);
  ASSERT_TRUE(dense.is_binary());
  for (std::size_t copy = 0; copy < 3; ++copy) {
    const auto dense_canary = shuffle_canary_column(dense, copy, 6);
    SparseBinaryColumn expected;
    // Collecting in row order makes the expected list ascending, so the comparison also requires
    // the sparse shuffle to return sorted rows.
    for (std::size_t r = 0; r < n; ++r) {
      if (dense_canary.bin(r) == 1) expected.push_back(r);
    }
    EXPECT_EQ(shuffle_sparse_binary_column(rows, n, copy, 6), expected);
  }
  // Valid rows of a nine-row table are 0..8, so the entry 9 has to be rejected.
  EXPECT_THROW(shuffle_sparse_binary_column({2, 9}, 9, 0, 0), InternalError);
}

TEST(Canary, OrderIsCopiesOutermostAndPoolDoesNotChangeTheResult) {
  std::vector<BinnedFeatureColumn> real;
  for (std::size_t f = 0; f < 3; ++f) {
    std::vector<double> v(50);
    // The multipliers 3, 4 and 5 give the three features different contents, so a canary made from
    // the wrong source would be noticed.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>((i * (f + 3)) % 17);
    real.push_back(build_binned_feature_column(v, std::nullopt));
  }
  const auto sequential = build_canary_columns(real, 50, 2);
  ASSERT_EQ(sequential.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) {
    // All features of copy 0 come before copy 1: k = 4 is feature 4 % 3 = 1 of copy 4 / 3 = 1.
    EXPECT_EQ(sequential[k].first, BinnedColumnKind::Canary(k % 3, k / 3));
    EXPECT_EQ(sequential[k].second, shuffle_canary_column(real[k % 3], k / 3, k % 3));
  }
  auto pool = Pool::create(4);
  const auto parallel = build_canary_columns(real, 50, 2, pool.get());
  // Each canary has its own seed, so the order in which workers finish must not show in the list.
  EXPECT_EQ(parallel, sequential);
  EXPECT_TRUE(build_canary_columns(real, 50, 0).empty());
}

TEST(Canary, AbsurdCanaryCountsFailCleanly) {
  std::vector<BinnedFeatureColumn> real{build_binned_feature_column(std::vector<double>{1.5, 2.5}, std::nullopt)};
  // Two features double the canary count, which is what makes the totals below overflow.
  real.push_back(real[0]);
  EXPECT_THROW(build_canary_columns(real, 2, std::numeric_limits<std::size_t>::max()), InternalError);
  // Doubling max / 2 gives max - 1, which still fits, but the two real columns push the total past
  // the range.
  EXPECT_THROW(build_canary_columns(real, 2, std::numeric_limits<std::size_t>::max() / 2), InternalError);
  // Counts that fit but exceed any possible column list.
  EXPECT_THROW(build_canary_columns(real, 2, std::numeric_limits<std::size_t>::max() / 4), InternalError);
  // No features: no canary column, whatever the count (and no loop over it).
  EXPECT_TRUE(build_canary_columns({}, 2, std::numeric_limits<std::size_t>::max() - 1).empty());
  // Canary entries (columns x rows) must be countable too.
  const std::vector<SparseBinaryColumn> empty_lists(2);
  // Two lists with 8 copies make 16 columns, and 16 * 2^62 is 2^66, beyond a 64-bit count. The
  // lists are empty, so the counts alone cause the failure.
  EXPECT_THROW(build_sparse_canary_columns(empty_lists, std::size_t{1} << 62, 8), InternalError);
  // Three real columns plus two canaries for each make 3 + 6 = 9.
  EXPECT_EQ(checked_binned_column_count(3, 2), 9u);
  EXPECT_THROW(checked_binned_column_count(3, std::numeric_limits<std::size_t>::max()), InternalError);
}

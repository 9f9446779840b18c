/*
 * Compares the ChaCha12 generator and the draws built on it with recorded vectors and with slower
 * reference paths. The vector test loads JSON lines and replays each record on a newly seeded
 * generator, checking both the outputs and the stream position left behind. The other tests seed
 * two generators alike, drive one through the fast or batched path and the other through the
 * simple one, and then expect equal results and an equal next output. That last comparison matters
 * because a path can return the right values and still consume a different number of words.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "gravelwick/data/rng.hpp"
#include "mini_json.hpp"

using gravelwick_data::ChaCha12Rng;

namespace {

// Reads one JSON record per non-empty line. A file that cannot be opened yields an empty vector
// rather than an error, so the caller has to check the record count.
std::vector<mini_json::Value> load_vectors() {
  std::ifstream in(std::string(GRAVELWICK_TESTDATA_DIR) + "/chacha12-vectors.jsonl");
  std::vector<mini_json::Value> records;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) records.push_back(mini_json::parse(line));
  }
  return records;
}

ChaCha12Rng fresh(const mini_json::Value& record) {
  return ChaCha12Rng::seed_from_u64(record["seed_dec"].number);
}

// Checks one record against a freshly seeded generator; returns the kind so
// the caller can count coverage.
void check_record(const mini_json::Value& r) {
  // Failures are reported through gtest. A failed ASSERT leaves only this function, so the
  // remaining records are still checked.
  const std::string kind = r["kind"].text;
  ChaCha12Rng rng = fresh(r);
  if (kind == "seed_key") {
    const auto words = r["key_u32_le"].numbers();
    ASSERT_EQ(words.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(rng.key()[i], words[i]) << "key word " << i;
    EXPECT_EQ(rng.word_pos(), r["word_pos"].number);
    // These records describe the state right after seeding and were compared with word_pos above,
    // so the check of word_pos_after at the end does not apply.
    return;
  }
  if (kind == "u32" || kind == "u32_stream72") {
    for (const auto expected : r["values"].numbers()) EXPECT_EQ(rng.next_u32(), expected);
  } else if (kind == "u64") {
    for (const auto expected : r["values"].numbers()) EXPECT_EQ(rng.next_u64(), expected);
  } else if (kind == "interleave") {
    const auto& pattern = r["pattern"].items;
    const auto values = r["values"].numbers();
    ASSERT_EQ(pattern.size(), values.size());
    // Mixing widths shows whether a 64-bit draw following an odd number of 32-bit draws continues
    // at the very next word or skips one.
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (pattern[i].text == "u32") {
        EXPECT_EQ(rng.next_u32(), values[i]) << "position " << i;
      } else {
        EXPECT_EQ(rng.next_u64(), values[i]) << "position " << i;
      }
    }
  } else if (kind == "boundary") {
    const auto u32 = r["u32"].numbers();
    ASSERT_EQ(u32.size(), r["n_u32"].number);
    for (const auto expected : u32) EXPECT_EQ(rng.next_u32(), expected);
    const auto u64 = r["u64"].numbers();
    ASSERT_EQ(u64.size(), r["n_u64"].number);
    for (const auto expected : u64) EXPECT_EQ(rng.next_u64(), expected);
  } else if (kind == "shuffle") {
    const std::size_t n = r["n"].number;
    std::vector<std::uint64_t> v(n);
    // Starting from the identity makes the shuffled vector the permutation itself, so it can be
    // compared directly with the recorded one.
    std::iota(v.begin(), v.end(), 0);
    gravelwick_data::shuffle(rng, std::span<std::uint64_t>(v));
    if (r.has("result")) {
      EXPECT_EQ(v, r["result"].numbers());
    }
    if (r.has("first20")) {
      EXPECT_EQ(std::vector<std::uint64_t>(v.begin(), v.begin() + 20), r["first20"].numbers());
      EXPECT_EQ(std::vector<std::uint64_t>(v.end() - 20, v.end()), r["last20"].numbers());
    }
    // Covers the whole permutation even when a record lists only its ends. The sum depends on
    // order: for three elements, 0 1 2 gives 0 + 1 + 4 = 5, while 2 1 0 gives 0 + 1 + 0 = 1. It
    // wraps modulo 2^64 if it overflows.
    std::uint64_t checksum = 0;
    for (std::size_t i = 0; i < n; ++i) checksum += i * v[i];
    EXPECT_EQ(checksum, r["checksum"].number);
  } else if (kind == "gen_range") {
    // The index functions take only an exclusive upper bound, so a record with another lower bound
    // could not be replayed here.
    ASSERT_EQ(r["low"].number, 0u);
    const std::uint64_t high = r["high_exclusive"].number;
    const std::string type = r["int_type"].text;
    std::vector<std::uint64_t> drawn;
    for (std::uint64_t i = 0; i < r["count"].number; ++i) {
      if (type == "u32") {
        drawn.push_back(gravelwick_data::uniform_index_u32(rng, static_cast<std::uint32_t>(high)));
      } else {
        drawn.push_back(gravelwick_data::uniform_index_u64(rng, high));
      }
    }
    EXPECT_EQ(drawn, r["values"].numbers());
  } else {
    // An unknown kind must fail, or a new sort of record would pass without being tested.
    FAIL() << "unknown record kind " << kind;
  }
  // Catches draws that return the expected values but use too many or too few words, for instance
  // through a different rejection rule.
  EXPECT_EQ(rng.word_pos(), r["word_pos_after"].number) << "words consumed";
}

}  // namespace

TEST(ChaCha12, MatchesEveryReferenceVector) {
  const auto records = load_vectors();
  // Without this minimum, a missing or truncated vector file would make the loop below pass with
  // little or nothing checked.
  ASSERT_GE(records.size(), 90u) << "reference vectors not found under " << GRAVELWICK_TESTDATA_DIR;
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i) + " (" + records[i]["kind"].text + ", seed " +
                 records[i]["seed"].text + ")");
    check_record(records[i]);
  }
}

TEST(ChaCha12, U64PairsStraddleTheBufferEdge) {
  // The buffer's words but one, then a 64-bit output made of its last word
  // (low) and the first word of the next refill (high).
  constexpr std::size_t kEdge = ChaCha12Rng::kBufferWords;
  ChaCha12Rng words = ChaCha12Rng::seed_from_u64(7);
  std::vector<std::uint64_t> stream;
  // Two words past the edge are needed: one for the high half of the straddling output and one to
  // show where the stream goes on afterwards.
  for (std::size_t i = 0; i < kEdge + 2; ++i) stream.push_back(words.next_u32());
  ChaCha12Rng mixed = ChaCha12Rng::seed_from_u64(7);
  for (std::size_t i = 0; i + 1 < kEdge; ++i) EXPECT_EQ(mixed.next_u32(), stream[i]);
  EXPECT_EQ(mixed.next_u64(), stream[kEdge - 1] | (stream[kEdge] << 32));
  EXPECT_EQ(mixed.next_u32(), stream[kEdge + 1]);
}

TEST(ChaCha12, EmptyRangeIsAnInternalError) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(1);
  EXPECT_THROW(gravelwick_data::uniform_index_u32(rng, 0), gravelwick_data::InternalError);
  EXPECT_THROW(gravelwick_data::uniform_index_u64(rng, 0), gravelwick_data::InternalError);
}

TEST(Shuffle, BatchedDrawsGiveTheOneStepFisherYates) {
  // Reference: one draw per position from the last down to 1, then the swap.
  for (const std::size_t n : {0u, 1u, 2u, 3u, 31u, 32u, 33u, 64u, 65u, 1000u}) {
    for (const std::uint64_t seed : {1u, 99u}) {
      std::vector<std::size_t> expected(n);
      // Distinct values that differ from their positions, so a shuffle that wrote indexes instead
      // of moving elements would be noticed.
      for (std::size_t i = 0; i < n; ++i) expected[i] = i * 3 + 1;
      std::vector<std::size_t> values = expected;
      ChaCha12Rng reference = ChaCha12Rng::seed_from_u64(seed);
      // For n = 3 this draws from a range of 3 and then from a range of 2. For n of 0 or 1 it
      // draws nothing, and the batched shuffle must leave the stream untouched as well.
      for (std::size_t i = n; i > 1; --i) {
        const std::size_t j = gravelwick_data::uniform_position(reference, i);
        std::swap(expected[i - 1], expected[j]);
      }
      ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
      gravelwick_data::shuffle(rng, std::span<std::size_t>(values));
      EXPECT_EQ(values, expected) << "n " << n << " seed " << seed;
      // Both consumed the same draws.
      EXPECT_EQ(rng.next_u64(), reference.next_u64()) << "n " << n << " seed " << seed;
    }
  }
}

TEST(ChaCha12, DescendingIndexBatchesDrawLikeOneCallPerIndex) {
  // Ranges whose top bits reject few or about half of the words, the
  // smallest ranges, batches crossing refills from any word offset, and
  // ranges falling past powers of two (where the zone's shift changes).
  struct Case {
    std::uint32_t m;
    std::size_t count;
    std::size_t skip;  // words consumed before the batch
  };
  // The last case runs from 1030 down to 31 and so passes 1024, 512 and every smaller power of two
  // down to 32. The case of three from 3 ends at a range of 1, the smallest one allowed.
  const Case cases[] = {{1, 1, 0},           {2, 2, 5},          {3, 3, 63},          {64, 64, 1},
                        {800000, 200, 17},   {0x80000001u, 150, 0}, {0xC0000000u, 300, 40},
                        {0xFFFFFFFFu, 70, 63}, {0x7FFFFFFFu, 129, 2}, {1030, 1000, 9}};
  for (const Case& c : cases) {
    for (const std::uint64_t seed : {3u, 11u}) {
      SCOPED_TRACE("m " + std::to_string(c.m) + " count " + std::to_string(c.count) + " skip " +
                   std::to_string(c.skip) + " seed " + std::to_string(seed));
      ChaCha12Rng reference = ChaCha12Rng::seed_from_u64(seed);
      ChaCha12Rng batched = ChaCha12Rng::seed_from_u64(seed);
      // Both generators move together, so the batch starts at the same word offset in each.
      for (std::size_t w = 0; w < c.skip; ++w) {
        reference.next_u32();
        batched.next_u32();
      }
      std::vector<std::uint32_t> expected(c.count);
      for (std::size_t k = 0; k < c.count; ++k) {
        expected[k] = gravelwick_data::uniform_index_u32(reference, c.m - static_cast<std::uint32_t>(k));
      }
      std::vector<std::uint32_t> picks(c.count);
      batched.uniform_indices_descending(c.m, c.count, picks.data());
      EXPECT_EQ(picks, expected);
      EXPECT_EQ(batched.word_pos(), reference.word_pos());
      EXPECT_EQ(batched.next_u64(), reference.next_u64());
    }
  }
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(1);
  std::uint32_t pick = 0;
  // Three picks from 2 would use ranges 2, 1 and 0, and a range of 0 has no valid index.
  EXPECT_THROW(rng.uniform_indices_descending(2, 3, &pick), gravelwick_data::InternalError);
}

TEST(ChaCha12, WideBlocksMatchThePortableOnes) {
  // Keys from seeds, and first blocks whose counters carry into the high
  // word within the eight (the lanes' counters differ in both words).
  const std::uint64_t firsts[] = {0, 8, 1000, 0xFFFFFFFCull, 0xFFFFFFFFull, 0x1FFFFFFF9ull, ~std::uint64_t{0} - 3};
  bool wide_ran = false;
  for (const std::uint64_t seed : {0u, 7u, 123456789u}) {
    const std::array<std::uint32_t, 8> key = ChaCha12Rng::seed_from_u64(seed).key();
    for (const std::uint64_t first : firsts) {
      // Eight blocks of 16 words each.
      std::array<std::uint32_t, 128> portable{};
      gravelwick_data::chacha12_detail::eight_blocks_portable(key, first, portable.data());
      // The best kernel the processor has, and the AVX2 one.
      for (const bool rotates : {true, false}) {
        std::array<std::uint32_t, 128> wide{};
        // False means that this processor cannot run the requested kernel; the output is then not
        // compared.
        if (!gravelwick_data::chacha12_detail::eight_blocks_wide(key, first, wide.data(), rotates)) continue;
        wide_ran = true;
        EXPECT_EQ(wide, portable) << "seed " << seed << " first block " << first << " rotates " << rotates;
      }
    }
  }
  if (!wide_ran) GTEST_SKIP() << "no AVX2 on this processor";
}

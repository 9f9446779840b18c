/*
 * Checks that the parallel helpers give the same results on a worker pool as on the calling
 * thread. Several tests run one body twice, first with a null Pool and then with a real one,
 * because a null pool selects the sequential path. The raw pointers handed to the helpers come
 * from a local that holds the pool until the test ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "gravelwick/data/parallel.hpp"

using gravelwick_data::parallel_for_chunks;
using gravelwick_data::parallel_map;
using gravelwick_data::Pool;

TEST(Parallel, PhysicalCoreCountIsPositive) { EXPECT_GE(gravelwick_data::physical_core_count(), 1u); }

TEST(Parallel, PoolsExistFromTwoWorkers) {
  // Fewer than two workers gives a null pool, which the helpers accept as a request to run
  // sequentially.
  EXPECT_EQ(Pool::create(0), nullptr);
  EXPECT_EQ(Pool::create(1), nullptr);
  auto pool = Pool::create(3);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->workers(), 3u);
  EXPECT_EQ(pool->run([] { return tbb::this_task_arena::max_concurrency(); }), 3);
}

TEST(Parallel, MapGathersInIndexOrderWithAndWithoutPool) {
  auto pool = Pool::create(4);
  for (Pool* p : {static_cast<Pool*>(nullptr), pool.get()}) {
    const auto squares = parallel_map(p, 1000, [](std::size_t i) { return std::to_string(i * i); });
    ASSERT_EQ(squares.size(), 1000u);
    for (std::size_t i = 0; i < squares.size(); ++i) EXPECT_EQ(squares[i], std::to_string(i * i));
    EXPECT_TRUE(parallel_map(p, 0, [](std::size_t i) { return i; }).empty());
  }
}

TEST(Parallel, MapRethrowsTheLowestFailingIndex) {
  auto pool = Pool::create(4);
  for (Pool* p : {static_cast<Pool*>(nullptr), pool.get()}) {
    // Atomic because several workers may write their entries at the same time; every entry starts
    // at 0.
    std::vector<std::atomic<int>> ran(200);
    try {
      parallel_map(p, ran.size(), [&](std::size_t i) -> int {
        ran[i] = 1;
        // With four workers, index 150 may throw before 37 does, so the map has to compare
        // failures by index rather than by time.
        if (i == 37 || i == 150 || i == 151) throw std::runtime_error("failed at " + std::to_string(i));
        return 0;
      });
      FAIL() << "no error surfaced";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "failed at 37");
    }
    for (std::size_t i = 0; i <= 37; ++i) EXPECT_EQ(ran[i], 1) << "index " << i << " below the failure must run";
    // A pool may already have started indexes above 37 when the failure happens, so only the
    // sequential run can promise that they stay untouched.
    if (p == nullptr) {
      for (std::size_t i = 38; i < ran.size(); ++i) EXPECT_EQ(ran[i], 0) << "sequential map stops at the failure";
    }
  }
}

TEST(Parallel, NestedMapsInsideThePoolWork) {
  auto pool = Pool::create(2);
  // Eight outer items share two workers, so inner maps must finish even while both workers are
  // inside outer items.
  const auto sums = parallel_map(pool.get(), 8, [&](std::size_t i) {
    const auto inner = parallel_map(pool.get(), 100, [i](std::size_t j) { return i * j; });
    std::size_t total = 0;
    for (auto v : inner) total += v;
    return total;
  });
  // The inner indexes 0 to 99 add up to 4950, so item 3 must give 14850.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(sums[i], i * 4950);
}

TEST(Parallel, ChunksCoverTheRangeOnce) {
  auto pool = Pool::create(4);
  for (Pool* p : {static_cast<Pool*>(nullptr), pool.get()}) {
    std::vector<std::atomic<int>> hits(1001);
    parallel_for_chunks(p, hits.size(), 256, [&](std::size_t begin, std::size_t end) {
      // With 1001 items the chunks begin at 0, 256, 512 and 768, and the last holds only 233.
      EXPECT_EQ(begin % 256, 0u);
      EXPECT_LE(end - begin, 256u);
      for (std::size_t i = begin; i < end; ++i) ++hits[i];
    });
    for (const auto& h : hits) EXPECT_EQ(h, 1);
  }
}

TEST(Parallel, RunInUsesThePoolOrTheCallingThread) {
  auto pool = Pool::create(2);
  EXPECT_EQ(gravelwick_data::run_in(pool.get(), [] { return tbb::this_task_arena::max_concurrency(); }), 2);
  // A plain int is enough because run_in returns only after the callable has finished.
  int calls = 0;
  gravelwick_data::run_in(nullptr, [&] { ++calls; });
  gravelwick_data::run_in(pool.get(), [&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_THROW(gravelwick_data::run_in(pool.get(), []() -> int { throw std::runtime_error("inside"); }),
               std::runtime_error);
}

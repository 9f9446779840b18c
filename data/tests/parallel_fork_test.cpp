// Forks while pools of the process are running work. Each child must finish
// (a child that does not within the time limit is killed and counts as hung)
// and compute what its parent computes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/parallel.hpp"

using gravelwick_data::parallel_map;
using gravelwick_data::Pool;

namespace {

constexpr int kHung = -1;

// Forks; the child runs `body` and exits with its result. The exit status of
// the child, or kHung when it has not ended after 20 seconds.
template <typename Body>
int in_child(Body&& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return kHung;
}

std::uint64_t checksum(Pool* pool) {
  const auto values = parallel_map(pool, 4000, [](std::size_t i) {
    std::uint64_t h = i;
    for (int k = 0; k < 200; ++k) h = h * 6364136223846793005u + 1442695040888963407u;
    return h;
  });
  return std::accumulate(values.begin(), values.end(), std::uint64_t{0});
}

}  // namespace

TEST(ParallelFork, ChildrenForkedWhilePoolsRunFinishOnTheCallingThread) {
  const std::uint64_t expected = checksum(nullptr);
  auto shared = Pool::create(4);
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(checksum(shared.get()), expected);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> busy;
  // Two threads on one shared pool, one building a pool per call.
  for (int t = 0; t < 2; ++t) {
    busy.emplace_back([&] {
      while (!stop) wrong += checksum(shared.get()) != expected;
    });
  }
  busy.emplace_back([&] {
    while (!stop) wrong += checksum(Pool::create(3).get()) != expected;
  });

  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
    const int status = in_child([&] {
      if (gravelwick_data::pools_usable() || Pool::create(4) != nullptr) return 2;
      if (checksum(nullptr) != expected) return 3;
      try {
        shared->run([] { return 0; });
        return 4;
      } catch (const gravelwick_data::InternalError&) {
      }
      // A grandchild inherits the state; ending through exit() keeps its status.
      if (in_child([]() -> int { std::exit(gravelwick_data::pools_usable() ? 5 : 7); }) != 7) return 6;
      shared.reset();  // an inherited pool is given up without entering the scheduler
      return 0;
    });
    EXPECT_EQ(status, 0) << "fork " << i << (status == kHung ? " hung" : "");
    if (status != 0) break;
  }
  stop = true;
  for (auto& thread : busy) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(checksum(shared.get()), expected);
  EXPECT_TRUE(gravelwick_data::pools_usable());
}

TEST(ParallelFork, ChildrenForkedBeforeAnyPoolRanKeepPools) {
  if (gravelwick_data::detail::pool_use.load() != gravelwick_data::detail::PoolUse::None) {
    GTEST_SKIP() << "needs a process where no pool has run (ctest runs each test alone)";
  }
  const std::uint64_t expected = checksum(nullptr);
  auto built = Pool::create(4);
  ASSERT_NE(built, nullptr);
  const int status = in_child([&] {
    if (!gravelwick_data::pools_usable()) return 2;
    if (built->run([] { return tbb::this_task_arena::max_concurrency(); }) != 4) return 3;
    if (checksum(built.get()) != expected || checksum(Pool::create(3).get()) != expected) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(checksum(built.get()), expected);
  // From now on the process's children give pools up.
  EXPECT_EQ(in_child([] { return gravelwick_data::pools_usable() ? 1 : 0; }), 0);
}

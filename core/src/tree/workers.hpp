#pragma once
// The workers a tree grows with: a learner converts its worker count once, at
// its entry, and hands this to every stage as it is.
#include <cstddef>

namespace gravelwick_core::tree {

class Workers {
 public:
  // `count` workers (0 counts as 1).
  explicit Workers(std::size_t count) : count_(count == 0 ? 1 : count) {}

  std::size_t count() const { return count_; }
  // Whether large work may run on the workers of the current oneTBB arena.
  bool parallel() const { return count_ >= 2; }

 private:
  std::size_t count_;
};

namespace detail {

// Work below this many (rows x columns) stays on the calling thread.
inline constexpr std::size_t kParallelRowWork = std::size_t{1} << 15;
// Scoring a column from its histogram reads two sums per bin: parallel once
// the candidates hold enough bin sums between them to outweigh waking the
// workers (a hundred columns of 256 bins score faster on the calling thread).
inline constexpr std::size_t kParallelBinWork = std::size_t{1} << 17;

// Selects the constructor of a statistic (and of its histograms) for one
// subtree grown apart from the rest: on one worker, or on the whole growth's
// workers when `workers` is above 1.
struct SubtreeLaneTag {
  std::size_t workers = 1;
};

}  // namespace detail

}  // namespace gravelwick_core::tree

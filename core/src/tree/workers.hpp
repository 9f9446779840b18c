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

}  // namespace gravelwick_core::tree

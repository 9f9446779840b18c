#pragma once
// How many workers prediction of an optimized model may use, and the private
// pool it runs on when that number is 2 or more.
#include <cstddef>
#include <memory>

namespace gravelwick_data {
class Pool;
}  // namespace gravelwick_data

namespace gravelwick_core {

class InferenceExecutor {
 public:
  // An executor of `threads` workers: with 2 or more it owns a pool of exactly
  // that many (none in a forked child where pools are not usable); 0 behaves
  // as 1 (no pool, everything on the calling thread).
  // Throws OptimizeError::ThreadPoolBuildFailed with the builder's text when
  // the pool cannot be built.
  static InferenceExecutor create(std::size_t threads);

  std::size_t threads() const { return threads_; }
  // The pool: present when threads() >= 2, except in a forked child where
  // pools are not usable (there work runs on the calling thread).
  gravelwick_data::Pool* pool() const;

 private:
  InferenceExecutor(std::size_t threads, std::shared_ptr<gravelwick_data::Pool> pool)
      : threads_(threads), pool_(std::move(pool)) {}

  std::size_t threads_ = 1;
  // Shared by copies of the executor; the pool shuts down with its last one.
  std::shared_ptr<gravelwick_data::Pool> pool_;
};

}  // namespace gravelwick_core

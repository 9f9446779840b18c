#pragma once
// The update stage of a boosting round: every row's running prediction moves
// by the learning rate times the value of the leaf the row reaches in the
// round's tree.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gravelwick/core/ensemble/boosting.hpp"
#include "gravelwick/core/ensemble/boosting_sampling.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::boosting {

class GradientPass;

class PredictionUpdate {
 public:
  // predictions[i] is table row i's running prediction.
  PredictionUpdate(double* predictions, const gravelwick_data::TableAccess& table, double learning_rate,
                   bool bootstrap, bool parallel, const RoundTuning& tuning);
  ~PredictionUpdate();

  // Adds the grown tree's values for every row: from the growth's leaves
  // for a deep tree grown on every row without a bootstrap, else through the
  // tree compiled for the runtime's block kernels. When every row walks it
  // without a bootstrap and `next` is given, the next round's gradients are
  // computed in the same pass, chunk by chunk, while the rows are in cache.
  void apply(const tree::second_order::SecondOrderTreeResult& grown, const RoundSample& sample, GradientPass* next);

 private:
  class Blocks;

  // predictions[row] += learning_rate * value for the rows of each leaf of
  // the growth.
  void add_from_leaves(const tree::second_order::LeafRows& leaf_rows, const RoundSample& sample);

  double* predictions_;
  const gravelwick_data::TableAccess& table_;
  double learning_rate_;
  bool bootstrap_;
  bool parallel_;
  RoundTuning tuning_;
  std::unique_ptr<Blocks> blocks_;
};

}  // namespace gravelwick_core::boosting

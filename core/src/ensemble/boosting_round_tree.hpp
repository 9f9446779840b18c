#pragma once
// The tree stage of a boosting round: a second-order regression tree grown on
// the round's sample. Its splits use the whole table's bins, not bins of the
// sample, so it keeps the booster's preprocessing (its exported split bounds
// then name the bins it actually tests).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gravelwick/core/ensemble/boosting_sampling.hpp"
#include "gravelwick/core/tree/columns.hpp"
#include "gravelwick/core/tree/growth_buffers.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/core/types.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::boosting {

class RoundTreeGrower {
 public:
  // `table_bins` is the table's row-major copy: each round's learner copies
  // its sample's rows from it instead of gathering every column. `values`
  // is every row's gradient pair, which nothing reads while a tree grows
  // (the sample holds what the growth needs, and the next gradients come
  // after the update): the growth keeps its values' second buffer there
  // on several workers, its copy's bins column by column on one.
  RoundTreeGrower(const gravelwick_data::TableAccess& table, const tree::RowMajorBins& table_bins,
                  std::span<GradientPair> values, tree::RegressionTreeKind kind, std::size_t workers,
                  const tree::SecondOrderTreeOptions& options,
                  const std::vector<FeaturePreprocessing>& preprocessing, bool bootstrap);

  // The round's tree. The sample's gradients and hessians become the
  // growth's own value buffers (which the growth reorders): it starts from
  // them without a copy, and they come back once the tree is grown, for the
  // next sample to be assembled in (one set of buffers for both). The
  // sampler's sort storage holds the growth's copy of the sample's bins
  // meanwhile, and the gradient pairs' storage what `values` above says:
  // neither is in use at once with what it holds. Throws BoostingError.
  tree::second_order::SecondOrderTreeResult grow(RoundSample& sample, GradientSampler& sampler,
                                                 std::uint64_t round_seed);

  // Takes back the row list of a grown tree once its leaves have been read,
  // for the next growth to work in.
  void recycle(tree::second_order::LeafRows& leaf_rows) { buffers_.rows = std::move(leaf_rows.rows); }

 private:
  const gravelwick_data::TableAccess& table_;
  const tree::RowMajorBins& table_bins_;
  std::span<GradientPair> values_;
  tree::RegressionTreeKind kind_;
  std::size_t workers_;
  tree::SecondOrderTreeOptions options_;
  const std::vector<FeaturePreprocessing>& preprocessing_;
  bool bootstrap_;
  tree::GrowthBuffers buffers_;  // handed from round to round
};

}  // namespace gravelwick_core::boosting

/*
 * Grows one tree for each round by handing the learner storage that the sampler, the sample and
 * the gradient pairs already own, then taking it back. The sample must be assembled before the
 * call, and its gradients, its hessians and the sampler's order are not usable until the storage
 * is returned.
 */
#include "ensemble/boosting_round_tree.hpp"

#include "gravelwick/core/ensemble/boosting.hpp"
#include "gravelwick/core/ensemble/bootstrap.hpp"

namespace gravelwick_core::boosting {

RoundTreeGrower::RoundTreeGrower(const gravelwick_data::TableAccess& table, const tree::RowMajorBins& table_bins,
                                 std::span<GradientPair> values, tree::RegressionTreeKind kind, std::size_t workers,
                                 const tree::SecondOrderTreeOptions& options,
                                 const std::vector<FeaturePreprocessing>& preprocessing, bool bootstrap)
    : table_(table), table_bins_(table_bins), values_(values), kind_(kind), workers_(workers), options_(options),
      preprocessing_(preprocessing), bootstrap_(bootstrap) {}

tree::second_order::SecondOrderTreeResult RoundTreeGrower::grow(RoundSample& sample, GradientSampler& sampler,
                                                                std::uint64_t round_seed) {
  // Only the seed changes between rounds; the other options stay as constructed.
  options_.seed = round_seed;
  const SampledTable view(sample.rows, table_);
  // Without a bootstrap the sampled rows are distinct: a sample of every
  // row holds the same rows in every round.
  const bool same_rows = !bootstrap_ && sample.rows.size() == table_.n_rows();
  sampler.lend_sort_storage(table_bins_);
  // Swapping exchanges vector storage without copying values. Until the swaps back, the sample
  // holds whatever the buffers held before.
  buffers_.first.swap(sample.gradients);
  buffers_.second.swap(sample.hessians);
  // The growth may overwrite these bytes, so the pairs must be computed again before another
  // sample is assembled from them.
  buffers_.lent = std::as_writable_bytes(values_);
  auto grown = [&] {
    try {
      return tree::second_order::train_second_order_regressor(
          view, buffers_.first, buffers_.second, kind_, workers_, options_, preprocessing_,
          tree::second_order::SampledRowMajor{&table_bins_, sample.rows, &buffers_, sample.values_valid, same_rows});
    } catch (const tree::SecondOrderRegressionTreeError& error) {
      // Only the learner's own error is translated; other exceptions pass through unchanged.
      throw BoostingError::second_order_tree(error);
    }
  }();
  buffers_.lent = {};
  buffers_.first.swap(sample.gradients);
  buffers_.second.swap(sample.hessians);
  sampler.reclaim_sort_storage(table_bins_);
  return grown;
}

}  // namespace gravelwick_core::boosting

#include "ensemble/boosting_gradient_pass.hpp"

#include <algorithm>

#include "gravelwick/core/ensemble/boosting_exponentials.hpp"

namespace gravelwick_core::boosting {

namespace {

constexpr double kHessianFloor = 1e-12;

// The logistic loss's gradients and hessians of `n` rows from row `first`
// on, given their predictions and e[k] = exp(-|prediction|) (taken apart,
// through the library's exp); with `layout`, also the rows' sort keys into
// `bits` (and their items when the layout has room, through
// MagnitudeSort::add_block). The same arithmetic as boosting::sigmoid,
// written so that it runs in vector registers: every operation rounds as it
// does one row at a time.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void logistic_gradients(const double* predictions, const double* e, const std::uint8_t* positive, std::size_t n,
                        std::size_t first, double hessian_floor, GradientPair* values,
                        const MagnitudeSort::PassLayout* layout, MagnitudeSort::PassBits* bits) {
  for (std::size_t k = 0; k < n; ++k) {
    const double x = predictions[k];
    const double p = (x >= 0.0 ? 1.0 : e[k]) / (1.0 + e[k]);
    const double g = p - static_cast<double>(positive[k]);
    const double h = p * (1.0 - p);
    values[k].gradient = g;
    values[k].hessian = h < hessian_floor ? hessian_floor : h;
  }
  if (layout == nullptr) return;
  MagnitudeSort::add_block(
      *layout, first, n, [&](std::size_t k) { return MagnitudeSort::key_of_gradient(values[k].gradient); }, *bits);
}

}  // namespace

GradientPass::GradientPass(const double* predictions, std::span<GradientPair> values, const LossTargets& targets,
                           GradientSampler& sampler, bool sort_pass, bool parallel)
    : predictions_(predictions), values_(values), targets_(targets), sampler_(sampler), sort_pass_(sort_pass),
      parallel_(parallel) {}

void GradientPass::compute() {
  if (!ready_) run([](std::size_t, std::size_t) {});
  ready_ = false;
}

void GradientPass::sort(gravelwick_data::Pool* pool) {
  if (sort_pass_) {
    sampler_.sort_after_pass(gradients_of(values_), layout_, bits_, pool);
  } else {
    sampler_.sort(gradients_of(values_), pool);
  }
}

void GradientPass::rows(std::size_t begin, std::size_t end, const MagnitudeSort::PassLayout* layout,
                        MagnitudeSort::PassBits& bits) const {
  GradientPair* values = values_.data();
  if (targets_.classification) {
    // Pieces of rows: their exponentials, then the rest of the arithmetic
    // over the piece in vector registers.
    constexpr std::size_t kPiece = 256;
    double negative[kPiece];
    double e[kPiece];
    for (std::size_t first = begin; first < end; first += kPiece) {
      const std::size_t count = std::min(kPiece, end - first);
      for (std::size_t k = 0; k < count; ++k) {
        const double x = predictions_[first + k];
        negative[k] = x >= 0.0 ? -x : x;
      }
      exponentials(negative, count, e);
      logistic_gradients(predictions_ + first, e, targets_.positive.data() + first, count, first, kHessianFloor,
                         values + first, layout, &bits);
    }
    return;
  }
  const double* y = targets_.y.data();
  for (std::size_t i = begin; i < end; ++i) {
    const double g = predictions_[i] - y[i];
    values[i] = {g, 1.0};
    if (layout != nullptr) bits.add(*layout, i, g);
  }
}

}  // namespace gravelwick_core::boosting

#pragma once
// Histogram buffers of the regression statistics and the partitions that
// move their carried values with the rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/tree/growth_buffers.hpp"
#include "gravelwick/data/table.hpp"
#include "histogram_builders.hpp"
#include "histogram_columns.hpp"
#include "workers.hpp"

namespace gravelwick_core::tree::detail {

// The histograms of the regression statistics (mean: sum and sum of squares;
// second order: gradient and hessian; both with a count per bin): a pool of
// flat buffers, the row-major copy of the bins, and the column views the
// partition reads. A subtree grown on one worker has histograms of its own
// that share the whole growth's columns, copy and carried values.
template <typename Bin, double Bin::*First, double Bin::*Second>
class RegressionHistograms {
 public:
  // Given `base` and `sampled_rows` (the table is a row sample of base's
  // table), the row-major copy is gathered from `base`. The row-sized
  // arrays live in `buffers` when given (else in storage of its own); with
  // `same_rows`, every growth given them holds the same rows, and the
  // counts of the whole row list are kept there (GrowthBuffers).
  RegressionHistograms(const gravelwick_data::TableAccess& table, Workers workers,
                       const RowMajorBins* base = nullptr, std::span<const std::size_t> sampled_rows = {},
                       GrowthBuffers* buffers = nullptr, bool same_rows = false)
      : parallel_(workers.parallel()),
        workers_(workers),
        owned_(std::make_unique<Shared>(table, workers, base, sampled_rows, buffers, same_rows)),
        shared_(owned_.get()),
        pool_(shared_->columns.size() * shared_->stride) {}

  // The histograms of one subtree of `whole`'s growth (whose own growth is
  // done or waits), on the calling thread only, or on `whole`'s workers when
  // the tag asks for several. On one thread its partitions move the carried
  // values in place; on several they also gather them into the other buffer,
  // and use the growth's partition arrays over the subtree's positions
  // (subtrees growing side by side hold disjoint positions). Either way the
  // record of which buffer holds a position starts as `whole`'s.
  RegressionHistograms(RegressionHistograms& whole, SubtreeLaneTag tag)
      : parallel_(whole.parallel_ && tag.workers > 1),
        shared_passes_(whole.parallel_),
        workers_(parallel_ ? whole.workers_.count() : 1),
        shared_(whole.shared_),
        pool_(whole.pool_.buffer_size()),
        holders_(whole.holders_),
        lane_(true) {}

  const std::vector<HistogramColumn>& columns() const { return shared_->columns; }
  bool parallel() const { return parallel_; }
  Workers workers() const { return workers_; }

  // The bins of one column in the histograms `id`.
  std::span<const Bin> column(std::size_t id, std::size_t column) const {
    return {pool_.data(id) + column * shared_->stride, shared_->columns[column].bins};
  }
  bool score_in_parallel(std::size_t candidates) const {
    return parallel_ && candidates * shared_->stride * 2 >= kParallelBinWork;
  }
  // Nodes below this many rows are partitioned on the calling thread where
  // the carrying swap trades blocks of rows (GrowthTuning).
  void set_parallel_partition_rows(std::size_t rows) { parallel_partition_rows_ = rows; }

  // Starts a growth over the row list `rows`, which holds every row 0 .. n-1
  // in order (every node is a slice of it): values(row, first, second) gives
  // the two sums a row adds. They are kept by position in the row list and
  // move with the rows at each partition, so a node's values are contiguous
  // and in its row order.
  template <typename Values>
  void start(std::span<const std::size_t> rows, Values&& values) {
    shared_->first.resize(rows.size());
    shared_->second.resize(rows.size());
    prepare(rows);
    gather(rows, 0, values);
  }
  // The same when the values already are the growth's value buffers, by
  // position (the caller assembled them there): nothing is copied.
  void start_in_place(std::span<const std::size_t> rows) {
    GW_CHECK(shared_->first.size() == rows.size() && shared_->second.size() == rows.size(),
             "values in place cover the growth's row list");
    prepare(rows);
  }
  // Whether `first` and `second` are the growth's own value buffers.
  bool holds_values(const double* first, const double* second) const {
    return first == shared_->first.data() && second == shared_->second.data();
  }

  // The values of a node's rows (a slice of the started row list).
  const double* first(std::span<const std::size_t> rows) const {
    const std::size_t begin = offset(rows);
    return first_buffer(holder(begin)) + begin;
  }
  const double* second(std::span<const std::size_t> rows) const {
    const std::size_t begin = offset(rows);
    return second_buffer(holder(begin)) + begin;
  }
  // The same values, to be written anew: values(row, first, second) gives
  // the two sums of each row of a node's slice, in place of the ones it
  // holds (the histograms built from the slice afterwards add the new ones).
  template <typename Values>
  void rewrite(std::span<const std::size_t> rows, Values&& values) {
    const std::size_t begin = offset(rows);
    const std::uint8_t buffer = holder(begin);
    double* first = first_buffer(buffer) + begin;
    double* second = second_buffer(buffer) + begin;
    for (std::size_t i = 0; i < rows.size(); ++i) values(rows[i], first[i], second[i]);
  }

  // The histograms of `rows`; `side`, when given, is finished on return
  // (see build_node_histograms).
  std::size_t build(std::span<const std::size_t> rows, SideSums* side = nullptr) {
    const std::size_t id = pool_.acquire_zeroed();
    const Shared& s = *shared_;
    const bool parallel = shared_passes_ && rows.size() * s.columns.size() >= kParallelRowWork;
    // Only the root holds the whole row list, and its histograms are built
    // before it is partitioned, while the list is every row in order: the
    // kernels then read the rows' bins one after another.
    const bool in_order = whole_list(rows);
    // The root's counts, when an earlier growth on the same rows kept them.
    std::vector<std::uint64_t>& kept = s.buffers->row_list_counts;
    const bool keep_counts = in_order && s.same_rows;
    const bool counts_kept = keep_counts && kept.size() == pool_.buffer_size();
    build_node_histograms<Bin, First, Second>(s.columns, s.row_major, rows, s.stride, parallel, workers_.count(),
                                              pool_.data(id), first(rows), second(rows), in_order, side,
                                              counts_kept ? kept.data() : nullptr);
    if (keep_counts && !counts_kept) {
      const Bin* bins = pool_.data(id);
      kept.resize(pool_.buffer_size());
      for (std::size_t k = 0; k < kept.size(); ++k) kept[k] = bins[k].count;
    }
    return id;
  }
  void subtract(std::size_t parent, std::size_t child) {
    subtract_bins<Bin, First, Second>(pool_.span(parent), pool_.span(child));
  }
  void release(std::size_t id) { pool_.release(id); }
  // A copy of `whole`'s histograms `id` in a buffer of this pool.
  std::size_t adopt(const RegressionHistograms& whole, std::size_t id) { return pool_.acquire_copy(whole.pool_, id); }

  // The split column's bins are read from the densest source that holds
  // them by the node's row positions: the column itself when it is an array
  // of bins without a row map; else the copy's bins column by column when it
  // keeps them; else the row-major copy's rows (the node's rows are positions
  // of the copy, mostly increasing, where a column read through the sample's
  // row map costs two scattered reads a row). The node's values move with
  // its rows.
  std::size_t partition(std::span<std::size_t> rows, const SplitChoice& choice) {
    Shared& s = *shared_;
    const std::size_t begin = offset(rows);
    const std::uint8_t from = holder(begin);
    const std::uint8_t to = from ^ 1;
    bool moved = false;
    CarriedValues carried{first_buffer(from) + begin, second_buffer(from) + begin};
    if (parallel_) {
      carried.first_out = first_buffer(to) + begin;
      carried.second_out = second_buffer(to) + begin;
      carried.moved = &moved;
    }
    // The growth's first node (the whole row list) is partitioned over row
    // blocks whatever its size: no other node grows beside it, so on one
    // worker its partition would leave the others idle.
    const bool first_node = whole_list(rows);
    PartitionBlocks shape =
        PartitionBlocks::for_node(rows.size(), workers_.count(), first_node ? 0 : parallel_partition_rows_);
    // Nothing has moved the first node's rows yet: they are 0 .. n-1.
    shape.rows_in_order = first_node;
    const gravelwick_data::BinnedColumnView& view = s.columns[choice.feature].view;
    using Storage = gravelwick_data::BinnedColumnView::Storage;
    const bool plain_view = view.row_map == nullptr && (view.storage == Storage::U8 || view.storage == Storage::U16);
    const std::uint8_t* by_column = s.row_major.column_bins(choice.feature);
    std::size_t n_left = 0;
    ForwardSwapScratch& scratch = lane_ ? lane_scratch_ : s.partition_scratch;
    if (lane_) {
      lane_scratch_.window_of = &s.partition_scratch;
      lane_scratch_.window_begin = begin;
    }
    if (plain_view || s.row_major.empty()) {
      n_left = partition_rows_by_threshold(view, rows, choice.threshold_bin, parallel_, scratch, shape, carried);
    } else if (by_column != nullptr) {
      n_left = partition_rows_by_threshold(by_column, 1, rows, choice.threshold_bin, parallel_, scratch, shape,
                                           carried);
    } else {
      n_left = partition_rows_by_threshold(s.row_major, choice.feature, rows, choice.threshold_bin, parallel_,
                                           scratch, shape, carried);
    }
    if (moved) set_holder(begin, begin + rows.size(), to);
    return n_left;
  }

 private:
  // Whether `rows` is the whole row list the growth started with, which only
  // its first node holds.
  bool whole_list(std::span<const std::size_t> rows) const {
    return rows.data() == shared_->base && rows.size() == shared_->first.size();
  }
  // Which buffer holds the values at each position: holders lists where the
  // holder changes, in position order (a holder runs to the next entry).
  struct Holder {
    std::size_t begin;
    std::uint8_t buffer;
  };
  // What every subtree's histograms share with the whole growth's.
  struct Shared {
    Shared(const gravelwick_data::TableAccess& table, Workers workers, const RowMajorBins* base_bins,
           std::span<const std::size_t> sampled_rows, GrowthBuffers* given, bool same_rows_)
        : columns(read_histogram_columns(table)),
          stride(std::max<std::size_t>(table.numeric_bin_cap(), 2)),
          row_major(histogram_row_major(columns, table.n_rows(), workers.parallel(), workers.count(), base_bins,
                                        sampled_rows, given != nullptr ? given->lent : std::span<std::byte>{})),
          own(given == nullptr ? std::make_unique<GrowthBuffers>() : nullptr),
          buffers(given == nullptr ? own.get() : given),
          first(buffers->first),
          second(buffers->second),
          partition_scratch(buffers->partition),
          same_rows(given != nullptr && same_rows_) {}

    std::vector<HistogramColumn> columns;
    std::size_t stride;
    RowMajorBins row_major;
    std::unique_ptr<GrowthBuffers> own;
    GrowthBuffers* buffers;
    std::vector<double>& first;  // values by position in the row list
    std::vector<double>& second;
    ForwardSwapScratch& partition_scratch;
    // The values' second buffer on several workers: storage lent by the
    // buffers' owner, else the partition's first and second.
    double* spare_first = nullptr;
    double* spare_second = nullptr;
    bool same_rows;                         // every growth on `buffers` holds the same rows
    const std::size_t* base = nullptr;     // the row list of the growth
  };

  std::size_t offset(std::span<const std::size_t> rows) const {
    GW_CHECK(shared_->base != nullptr && rows.data() >= shared_->base &&
                 rows.data() + rows.size() <= shared_->base + shared_->first.size(),
             "a node's rows are a slice of the started row list");
    return static_cast<std::size_t>(rows.data() - shared_->base);
  }
  std::uint8_t holder(std::size_t position) const {
    const std::vector<Holder>& holders = holders_;
    const auto after = std::upper_bound(holders.begin(), holders.end(), position,
                                        [](std::size_t p, const Holder& h) { return p < h.begin; });
    return std::prev(after)->buffer;
  }
  // [begin, end) (a node's slice, within one holder's run) now held by `buffer`.
  void set_holder(std::size_t begin, std::size_t end, std::uint8_t buffer) {
    std::vector<Holder>& holders = holders_;
    const std::uint8_t at_end = holder(end);
    auto first = std::lower_bound(holders.begin(), holders.end(), begin,
                                  [](const Holder& h, std::size_t p) { return h.begin < p; });
    auto last = std::lower_bound(first, holders.end(), end, [](const Holder& h, std::size_t p) { return h.begin < p; });
    const bool end_listed = last != holders.end() && last->begin == end;
    first = holders.erase(first, last);
    first = holders.insert(first, Holder{begin, buffer});
    if (!end_listed && end < shared_->first.size()) holders.insert(std::next(first), Holder{end, at_end});
  }
  double* first_buffer(std::uint8_t buffer) const {
    return buffer == 0 ? shared_->first.data() : shared_->spare_first;
  }
  double* second_buffer(std::uint8_t buffer) const {
    return buffer == 0 ? shared_->second.data() : shared_->spare_second;
  }

  // Takes `rows` as the growth's row list. On several workers the values
  // have a second buffer: a large node's partition gathers its values into
  // the other buffer at the same positions instead of copying them back.
  // The partition arrays cover every row (subtrees on the workers partition
  // over windows of them).
  void prepare(std::span<const std::size_t> rows) {
    Shared& s = *shared_;
    s.base = rows.data();
    if (parallel_) {
      ForwardSwapScratch& arrays = s.partition_scratch;
      const std::span<std::byte> lent = s.buffers->lent;
      if (lent.size() / (2 * sizeof(double)) >= rows.size() &&
          reinterpret_cast<std::uintptr_t>(lent.data()) % alignof(double) == 0) {
        s.spare_first = reinterpret_cast<double*>(lent.data());
        s.spare_second = s.spare_first + rows.size();
      } else {
        arrays.first.resize(rows.size());
        arrays.second.resize(rows.size());
        s.spare_first = arrays.first.data();
        s.spare_second = arrays.second.data();
      }
      arrays.sides.resize(rows.size());
      arrays.rows.resize(rows.size());
      if (rows.size() <= std::size_t{std::numeric_limits<std::uint32_t>::max()}) {
        arrays.sources.resize(rows.size());
      } else {
        arrays.wide_sources.resize(rows.size());
      }
    }
    holders_.assign(1, Holder{0, 0});
  }
  // first/second at [begin, begin + rows.size()) from the rows' values, in
  // row blocks on the workers for large nodes.
  template <typename Values>
  void gather(std::span<const std::size_t> rows, std::size_t begin, Values&& values) {
    const std::size_t n = rows.size();
    double* first = shared_->first.data() + begin;
    double* second = shared_->second.data() + begin;
    constexpr std::size_t kBlock = 16384;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    for_each_index(parallel_ && blocks > 1, blocks, [&](std::size_t block) {
      const std::size_t end = std::min(n, (block + 1) * kBlock);
      for (std::size_t i = block * kBlock; i < end; ++i) values(rows[i], first[i], second[i]);
    });
  }

  bool parallel_;
  // Whether a node's histograms are built in tasks over its column groups:
  // on the growth's workers, and in a subtree on one worker as well, whose
  // tasks then run on that worker unless another one is idle and takes some
  // (a subtree left growing after the others have finished is then helped).
  bool shared_passes_ = parallel_;
  Workers workers_;
  std::unique_ptr<Shared> owned_;  // the whole growth's (none in a subtree's)
  Shared* shared_;
  HistogramPool<Bin> pool_;
  std::vector<Holder> holders_;
  bool lane_ = false;                 // of one subtree of a growth
  ForwardSwapScratch lane_scratch_;  // a subtree's window onto the growth's partition arrays
  std::size_t parallel_partition_rows_ = 0;
};


// What a regression statistic (mean or second order) takes from its
// histograms as it is: the columns and workers, the histogram handles and
// the partition. The statistics derive from it and add their sums, leaves
// and scoring.
template <typename Bin, double Bin::*First, double Bin::*Second>
class HistogramStatistic {
 public:
  std::size_t n_columns() const { return histograms_.columns().size(); }
  std::size_t subtree_workers() const { return histograms_.workers().count(); }
  void set_parallel_partition_rows(std::size_t rows) { histograms_.set_parallel_partition_rows(rows); }
  std::size_t adopt_histograms(const HistogramStatistic& whole, std::size_t handle) {
    return histograms_.adopt(whole.histograms_, handle);
  }
  bool is_canary(std::size_t column) const { return histograms_.columns()[column].canary; }
  bool score_in_parallel(std::size_t candidates, std::size_t) const {
    return histograms_.score_in_parallel(candidates);
  }
  std::size_t partition(std::span<std::size_t> rows, const SplitChoice& choice) {
    return histograms_.partition(rows, choice);
  }
  std::size_t build_histograms(std::span<const std::size_t> rows) { return histograms_.build(rows); }
  void subtract_histograms(std::size_t parent, std::size_t child) { histograms_.subtract(parent, child); }
  void release_histograms(std::size_t handle) { histograms_.release(handle); }

 protected:
  HistogramStatistic(const gravelwick_data::TableAccess& table, Workers workers, const RowMajorBins* base = nullptr,
                     std::span<const std::size_t> sampled_rows = {}, GrowthBuffers* buffers = nullptr,
                     bool same_rows = false)
      : histograms_(table, workers, base, sampled_rows, buffers, same_rows) {}
  // One subtree of `whole`'s growth (see RegressionHistograms).
  HistogramStatistic(HistogramStatistic& whole, SubtreeLaneTag tag) : histograms_(whole.histograms_, tag) {}

  RegressionHistograms<Bin, First, Second> histograms_;
};

}  // namespace gravelwick_core::tree::detail

#include "gravelwick/core/tree/classifier.hpp"

#include "gravelwick/core/runtime/layouts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "classifier_internal.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::tree {

namespace classifier {

using detail::BuildContext;

// Small scratch of class counts: on the stack for up to 16 classes.
class CountScratch {
 public:
  explicit CountScratch(std::size_t n) : n_(n) {
    if (n > kInline) heap_.resize(2 * n);
  }
  std::uint64_t* left() { return n_ > kInline ? heap_.data() : inline_; }
  std::uint64_t* right() { return n_ > kInline ? heap_.data() + n_ : inline_ + kInline; }

 private:
  static constexpr std::size_t kInline = 16;
  std::size_t n_;
  std::uint64_t inline_[2 * kInline] = {};
  std::vector<std::uint64_t> heap_;
};

void unsupported_impurity_criterion() {
  GW_CHECK(false, "internal error: entered unreachable code: classification impurity only supports gini or entropy");
  throw gravelwick_data::InternalError("unreachable");
}

std::vector<std::size_t> class_counts(std::span<const std::size_t> rows, std::span<const std::size_t> class_indices,
                                      std::size_t n_classes) {
  std::vector<std::size_t> counts(n_classes, 0);
  for (const std::size_t r : rows) {
    const std::size_t k = class_indices[r];
    GW_CHECK(k < n_classes, "class index below the class count");
    ++counts[k];
  }
  return counts;
}

// ---------------------------------------------------------------------------
// Histograms

ClassHistogramLayout::ClassHistogramLayout(const gravelwick_data::TableAccess& table, std::size_t n_classes)
    : n_classes_(n_classes), cap_(table.numeric_bin_cap()) {
  const std::size_t n = table.binned_feature_count();
  offsets_.resize(n);
  binary_.resize(n);
  std::size_t offset = 0;
  for (std::size_t c = 0; c < n; ++c) {
    binary_[c] = table.is_binary_binned_feature(c) ? 1 : 0;
    offsets_[c] = offset;
    offset += n_bins(c) * n_classes_;
  }
  total_ = offset;
}

std::vector<std::uint16_t> ColumnClassHistogram::observed_bins() const {
  std::vector<std::uint16_t> out;
  for (std::size_t b = 0; b < n_bins; ++b) {
    if (bin_total(b) != 0) out.push_back(static_cast<std::uint16_t>(b));
  }
  return out;
}

namespace {

// Histogram of one column over `rows` into `counts` (zeroed here), with the
// class of position i in node_classes[i]. `rows` null means rows 0..n-1.
void build_column_histogram(const gravelwick_data::BinnedColumnView& view, std::size_t n_bins, std::size_t n_classes,
                            const std::size_t* rows, std::size_t n, const std::uint32_t* node_classes,
                            HistogramCount* counts) {
  std::fill(counts, counts + n_bins * n_classes, HistogramCount{0});
  bool out_of_range = false;
  view.for_each_bin(rows, n, [&](std::size_t i, std::uint16_t bin) {
    if (bin < n_bins) {
      ++counts[static_cast<std::size_t>(bin) * n_classes + node_classes[i]];
    } else {
      out_of_range = true;
    }
  });
  GW_CHECK(!out_of_range, "binned value below numeric_bin_cap");
}

// Columns stored as plain bytes without a row map, histogrammed four at a
// time: one pass over the rows and their classes feeds four columns.
constexpr std::size_t kColumnBlock = 4;

bool is_plain_u8(const gravelwick_data::BinnedColumnView& view) {
  return view.storage == gravelwick_data::BinnedColumnView::Storage::U8 && view.row_map == nullptr;
}

void build_u8_block_histograms(const std::uint8_t* const* columns, const std::size_t* n_bins, std::size_t n_classes,
                               const std::size_t* rows, std::size_t n, const std::uint32_t* node_classes,
                               HistogramCount* const* counts) {
  for (std::size_t j = 0; j < kColumnBlock; ++j) {
    std::fill(counts[j], counts[j] + n_bins[j] * n_classes, HistogramCount{0});
  }
  const std::uint8_t* c0 = columns[0];
  const std::uint8_t* c1 = columns[1];
  const std::uint8_t* c2 = columns[2];
  const std::uint8_t* c3 = columns[3];
  HistogramCount* h0 = counts[0];
  HistogramCount* h1 = counts[1];
  HistogramCount* h2 = counts[2];
  HistogramCount* h3 = counts[3];
  // Every column holds at least `limit` bins, so bytes below it index safely;
  // any larger byte is checked against its own column's bin count.
  const std::size_t limit = std::min(std::min(n_bins[0], n_bins[1]), std::min(n_bins[2], n_bins[3]));
  bool out_of_range = false;
  auto add = [&](HistogramCount* h, std::size_t bins, std::size_t bin, std::size_t k) {
    if (bin < bins) {
      ++h[bin * n_classes + k];
    } else {
      out_of_range = true;
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = rows != nullptr ? rows[i] : i;
    const std::size_t k = node_classes[i];
    const std::size_t b0 = c0[r], b1 = c1[r], b2 = c2[r], b3 = c3[r];
    if ((b0 | b1 | b2 | b3) < limit) {
      ++h0[b0 * n_classes + k];
      ++h1[b1 * n_classes + k];
      ++h2[b2 * n_classes + k];
      ++h3[b3 * n_classes + k];
    } else {
      add(h0, n_bins[0], b0, k);
      add(h1, n_bins[1], b1, k);
      add(h2, n_bins[2], b2, k);
      add(h3, n_bins[3], b3, k);
    }
  }
  GW_CHECK(!out_of_range, "binned value below numeric_bin_cap");
}

// Whether `rows` is 0, 1, ..., n - 1 (the root before any partition).
bool is_identity(std::span<const std::size_t> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] != i) return false;
  }
  return true;
}

// Histograms of every column of the layout over `rows` into `buffer`.
void build_all_histograms(const std::vector<gravelwick_data::BinnedColumnView>& views,
                          const ClassHistogramLayout& layout, std::span<const std::size_t> class_indices,
                          std::span<const std::size_t> rows, bool parallel, std::vector<std::uint32_t>& node_classes,
                          HistogramCount* buffer) {
  const std::size_t n = rows.size();
  node_classes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = class_indices[rows[i]];
    GW_CHECK(k < layout.n_classes(), "class index below the class count");
    node_classes[i] = static_cast<std::uint32_t>(k);
  }
  const std::size_t* row_data = is_identity(rows) ? nullptr : rows.data();
  // Work items: blocks of four plain byte columns, then every other column alone.
  std::vector<std::size_t> plain;
  std::vector<std::size_t> other;
  for (std::size_t c = 0; c < layout.n_columns(); ++c) (is_plain_u8(views[c]) ? plain : other).push_back(c);
  const std::size_t n_blocks = plain.size() / kColumnBlock;
  for (std::size_t c = n_blocks * kColumnBlock; c < plain.size(); ++c) other.push_back(plain[c]);
  const std::size_t n_items = n_blocks + other.size();
  const bool run_parallel = parallel && n * layout.n_columns() >= detail::kParallelRowColumnWork;
  const std::uint32_t* classes = node_classes.data();
  for_each_index(run_parallel, n_items, [&](std::size_t item) {
    if (item < n_blocks) {
      const std::uint8_t* columns[kColumnBlock];
      std::size_t bins[kColumnBlock];
      HistogramCount* counts[kColumnBlock];
      for (std::size_t j = 0; j < kColumnBlock; ++j) {
        const std::size_t c = plain[item * kColumnBlock + j];
        columns[j] = views[c].u8;
        bins[j] = layout.n_bins(c);
        counts[j] = buffer + layout.offset(c);
      }
      build_u8_block_histograms(columns, bins, layout.n_classes(), row_data, n, classes, counts);
      return;
    }
    const std::size_t c = other[item - n_blocks];
    build_column_histogram(views[c], layout.n_bins(c), layout.n_classes(), row_data, n, classes,
                           buffer + layout.offset(c));
  });
}

// Rows of a thin node are scattered over the table: loops over the
// row-major bins fetch the row this many places ahead.
constexpr std::size_t kPrefetchAhead = 8;

inline void prefetch_row(const RowMajorBins& bins, std::size_t row) {
  const std::uint8_t* p = bins.row(row);
  const std::size_t width = bins.n_columns();
  for (std::size_t offset = 0; offset < width; offset += 64) __builtin_prefetch(p + offset);
  __builtin_prefetch(p + width - 1);
}

// Histograms of columns [first, last) from the row-major bins, the class of
// each row read from its byte at `class_column`; `kClasses` is the class
// count when fixed at compile time (two classes), else 0.
template <std::size_t kClasses>
void build_row_major_histograms(const RowMajorBins& bins, std::size_t class_column, const ClassHistogramLayout& layout,
                                std::size_t first, std::size_t last, const std::size_t* rows, std::size_t n,
                                HistogramCount* buffer) {
  const std::size_t nc = kClasses != 0 ? kClasses : layout.n_classes();
  for (std::size_t c = first; c < last; ++c) {
    std::fill(buffer + layout.offset(c), buffer + layout.offset(c) + layout.n_bins(c) * nc, HistogramCount{0});
  }
  // Column first + j's counter of bin b and class k: base[j][b * nc + k].
  constexpr std::size_t kMaxGroup = 128;
  HistogramCount* base[kMaxGroup];
  const std::size_t width = last - first;
  for (std::size_t j = 0; j < width; ++j) base[j] = buffer + layout.offset(first + j);
  for (std::size_t i = 0; i < n; ++i) {
    if (rows != nullptr && i + kPrefetchAhead < n) prefetch_row(bins, rows[i + kPrefetchAhead]);
    const std::uint8_t* full = bins.row(rows != nullptr ? rows[i] : i);
    const std::size_t k = full[class_column];
    const std::uint8_t* row = full + first;
    for (std::size_t j = 0; j < width; ++j) ++base[j][static_cast<std::size_t>(row[j]) * nc + k];
  }
}

void build_all_histograms_row_major(const RowMajorBins& bins, std::size_t class_column,
                                    const ClassHistogramLayout& layout, std::span<const std::size_t> rows,
                                    std::size_t n_threads, HistogramCount* buffer) {
  const std::size_t n = rows.size();
  const std::size_t* row_data = is_identity(rows) ? nullptr : rows.data();
  const std::size_t n_columns = layout.n_columns();
  // Column groups: one pass per group over the node's rows. Sequentially one
  // group of up to 128 columns at a time; in parallel about one group per worker.
  std::size_t width = 128;
  const bool parallel = n_threads >= 2 && n * n_columns >= detail::kParallelRowColumnWork;
  if (parallel) width = std::clamp<std::size_t>((n_columns + n_threads - 1) / n_threads, 4, 128);
  const std::size_t n_groups = (n_columns + width - 1) / width;
  for_each_index(parallel, n_groups, [&](std::size_t g) {
    const std::size_t first = g * width;
    const std::size_t last = std::min(n_columns, first + width);
    if (layout.n_classes() == 2) {
      build_row_major_histograms<2>(bins, class_column, layout, first, last, row_data, n, buffer);
    } else {
      build_row_major_histograms<0>(bins, class_column, layout, first, last, row_data, n, buffer);
    }
  });
}

void subtract_in_place(HistogramCount* parent, const HistogramCount* child, std::size_t total) {
  for (std::size_t i = 0; i < total; ++i) parent[i] -= child[i];
}

}  // namespace

ClassificationNodeHistograms build_classification_node_histograms(const gravelwick_data::TableAccess& table,
                                                                  std::span<const std::size_t> class_indices,
                                                                  std::span<const std::size_t> rows,
                                                                  std::size_t n_classes) {
  ClassificationNodeHistograms out;
  out.layout = ClassHistogramLayout(table, n_classes);
  out.counts.assign(out.layout.total(), 0);
  std::vector<std::uint32_t> node_classes;
  build_all_histograms(column_views(table), out.layout, class_indices, rows, false, node_classes, out.counts.data());
  return out;
}

ClassificationNodeHistograms subtract_classification_histograms(const ClassificationNodeHistograms& parent,
                                                                const ClassificationNodeHistograms& child) {
  const auto& a = parent.layout;
  const auto& b = child.layout;
  bool same = a.n_columns() == b.n_columns() && a.n_classes() == b.n_classes() && a.total() == b.total();
  for (std::size_t c = 0; same && c < a.n_columns(); ++c) {
    same = a.is_binary(c) == b.is_binary(c) && a.n_bins(c) == b.n_bins(c);
  }
  GW_CHECK(same, "internal error: entered unreachable code: histogram shapes must match");
  ClassificationNodeHistograms out = parent;
  subtract_in_place(out.counts.data(), child.counts.data(), out.counts.size());
  return out;
}

// ---------------------------------------------------------------------------
// Column scorers

namespace {

std::optional<SplitChoice> score_boolean_column(const ClassificationScoringContext& context,
                                                const ColumnClassHistogram& h, std::size_t feature,
                                                std::span<const std::size_t> parent_counts) {
  const std::size_t nc = context.n_classes;
  const std::uint64_t false_count = h.bin_total(0);
  const std::uint64_t true_count = h.bin_total(1);
  const std::size_t m = context.min_samples_leaf;
  if (false_count < m || true_count < m) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(false_count + true_count);
  const double parent = impurity(parent_counts.data(), nc, n, context.criterion);
  const double left = impurity(h.counts, nc, static_cast<std::size_t>(false_count), context.criterion);
  const double right = impurity(h.counts + nc, nc, static_cast<std::size_t>(true_count), context.criterion);
  const double gain = split_gain(parent, n, static_cast<std::size_t>(false_count), left,
                                 static_cast<std::size_t>(true_count), right);
  return SplitChoice{feature, gain, 0};
}

std::optional<SplitChoice> score_cart_column(const ClassificationScoringContext& context,
                                             const ColumnClassHistogram& h, std::size_t feature, std::size_t n,
                                             std::span<const std::size_t> parent_counts) {
  const std::size_t nc = context.n_classes;
  const std::size_t m = context.min_samples_leaf;
  std::size_t observed = 0;
  for (std::size_t b = 0; b < h.n_bins && observed < 2; ++b) {
    if (h.bin_total(b) != 0) ++observed;
  }
  if (observed < 2) return std::nullopt;
  const double parent = impurity(parent_counts.data(), nc, n, context.criterion);
  CountScratch scratch(nc);
  std::uint64_t* left = scratch.left();
  std::uint64_t* right = scratch.right();
  std::fill(left, left + nc, std::uint64_t{0});
  std::size_t n_left = 0;
  double best = -std::numeric_limits<double>::infinity();
  std::optional<std::uint16_t> threshold;
  for (std::size_t b = 0; b < h.n_bins; ++b) {
    const HistogramCount* bin_counts = h.counts + b * nc;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < nc; ++k) total += bin_counts[k];
    if (total == 0) continue;
    for (std::size_t k = 0; k < nc; ++k) left[k] += bin_counts[k];
    n_left += static_cast<std::size_t>(total);
    const std::size_t n_right = n - n_left;
    if (n_right < m) break;  // later bins only move more rows to the left
    if (n_left < m) continue;
    for (std::size_t k = 0; k < nc; ++k) right[k] = parent_counts[k] - left[k];
    const double gain = split_gain(parent, n, n_left, impurity(left, nc, n_left, context.criterion), n_right,
                                   impurity(right, nc, n_right, context.criterion));
    if (gain > best) {
      best = gain;
      threshold = static_cast<std::uint16_t>(b);
    }
  }
  if (!threshold) return std::nullopt;
  return SplitChoice{feature, best, *threshold};
}

std::optional<SplitChoice> score_randomized_column(const ClassificationScoringContext& context,
                                                   const ColumnClassHistogram& h, std::size_t feature, std::size_t n,
                                                   std::span<const std::size_t> parent_counts,
                                                   const RandomizedRowFold& fold) {
  const std::size_t nc = context.n_classes;
  const std::size_t m = context.min_samples_leaf;
  std::size_t observed = 0;
  for (std::size_t b = 0; b < h.n_bins; ++b) {
    if (h.bin_total(b) != 0) ++observed;
  }
  if (observed == 0) return std::nullopt;
  const std::size_t index = draw_randomized_index(fold.threshold_seed(feature, kClassifierThresholdSeed), observed);
  CountScratch scratch(nc);
  std::uint64_t* left = scratch.left();
  std::uint64_t* right = scratch.right();
  std::fill(left, left + nc, std::uint64_t{0});
  std::size_t n_left = 0;
  std::size_t seen = 0;
  std::size_t threshold = 0;
  for (std::size_t b = 0; b < h.n_bins; ++b) {
    const HistogramCount* bin_counts = h.counts + b * nc;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < nc; ++k) total += bin_counts[k];
    if (total == 0) continue;
    for (std::size_t k = 0; k < nc; ++k) left[k] += bin_counts[k];
    n_left += static_cast<std::size_t>(total);
    if (seen++ == index) {
      threshold = b;
      break;
    }
  }
  const std::size_t n_right = n - n_left;
  if (n_left < m || n_right < m) return std::nullopt;
  for (std::size_t k = 0; k < nc; ++k) right[k] = parent_counts[k] - left[k];
  const double parent = impurity(parent_counts.data(), nc, n, context.criterion);
  const double gain = split_gain(parent, n, n_left, impurity(left, nc, n_left, context.criterion), n_right,
                                 impurity(right, nc, n_right, context.criterion));
  return SplitChoice{feature, gain, static_cast<std::uint16_t>(threshold)};
}

}  // namespace

std::optional<SplitChoice> score_binary_split_choice_from_hist(const ClassificationScoringContext& context,
                                                               const ColumnClassHistogram& histogram,
                                                               std::size_t feature, std::size_t n,
                                                               std::span<const std::size_t> parent_counts,
                                                               TreeType tree_type, const RandomizedRowFold& fold) {
  if (tree_type != TreeType::Cart && tree_type != TreeType::Randomized) return std::nullopt;
  if (histogram.binary) return score_boolean_column(context, histogram, feature, parent_counts);
  if (tree_type == TreeType::Cart) return score_cart_column(context, histogram, feature, n, parent_counts);
  return score_randomized_column(context, histogram, feature, n, parent_counts, fold);
}

std::optional<SplitChoice> score_binary_split_choice_from_hist(const ClassificationScoringContext& context,
                                                               const ColumnClassHistogram& histogram,
                                                               std::size_t feature,
                                                               std::span<const std::size_t> rows,
                                                               std::span<const std::size_t> parent_counts,
                                                               TreeType tree_type) {
  const RandomizedRowFold fold =
      tree_type == TreeType::Randomized ? RandomizedRowFold::from_rows(rows) : RandomizedRowFold{1, 0, rows.size()};
  return score_binary_split_choice_from_hist(context, histogram, feature, rows.size(), parent_counts, tree_type, fold);
}

std::optional<SplitChoice> score_binary_cart_split_choice_from_counts(
    std::size_t min_samples_leaf, Criterion criterion, std::size_t feature, std::span<const std::size_t> parent_counts,
    std::span<const std::size_t> false_class_counts, std::size_t false_count,
    std::span<const std::size_t> true_class_counts, std::size_t true_count) {
  if (false_count < min_samples_leaf || true_count < min_samples_leaf) return std::nullopt;
  const std::size_t n = false_count + true_count;
  const double parent = impurity(parent_counts, n, criterion);
  const double gain = split_gain(parent, n, false_count, impurity(false_class_counts, false_count, criterion),
                                 true_count, impurity(true_class_counts, true_count, criterion));
  return SplitChoice{feature, gain, 0};
}

// ---------------------------------------------------------------------------
// Node histograms

namespace detail {

NodeHistogramSource::NodeHistogramSource(const BuildContext& context)
    : context_(context), layout_(context.table, context.n_classes), pool_(layout_.total()) {
  // Row-major bins with each row's class as one more byte, so that a node's
  // rows, their classes and their bins come from the same cache lines.
  const std::size_t n_columns = layout_.n_columns();
  if (context.n_classes > 256) return;
  const std::size_t n_rows = context.table.n_rows();
  std::vector<std::uint8_t> class_bytes(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) class_bytes[r] = static_cast<std::uint8_t>(context.class_indices[r]);
  std::vector<gravelwick_data::BinnedColumnView> views = context.views;
  gravelwick_data::BinnedColumnView class_view;
  class_view.storage = gravelwick_data::BinnedColumnView::Storage::U8;
  class_view.n_rows = n_rows;
  class_view.u8 = class_bytes.data();
  views.push_back(class_view);
  std::vector<std::size_t> n_bins(n_columns + 1);
  for (std::size_t c = 0; c < n_columns; ++c) n_bins[c] = layout_.n_bins(c);
  n_bins[n_columns] = context.n_classes;
  row_major_ = RowMajorBins::build(views, n_bins, n_rows, context.may_run_parallel());
  class_column_ = n_columns;
}

bool NodeHistogramSource::reads_row_major(std::size_t n) const {
  return !row_major_.empty() && n * 16 < context_.table.n_rows();
}

std::size_t NodeHistogramSource::build(std::span<const std::size_t> rows) {
  const std::size_t id = pool_.acquire();
  // Row-major bins for nodes whose rows are spread thinly over the table
  // (one or two cache lines per row); column views for dense nodes on the
  // pool, where each worker streams its own columns.
  const bool dense_parallel = context_.may_run_parallel() && !reads_row_major(rows.size());
  if (!row_major_.empty() && !dense_parallel) {
    build_all_histograms_row_major(row_major_, class_column_, layout_, rows, context_.n_threads, pool_.data(id));
  } else {
    build_all_histograms(context_.views, layout_, context_.class_indices, rows, context_.may_run_parallel(),
                         node_classes_, pool_.data(id));
  }
  return id;
}

void NodeHistogramSource::subtract(std::size_t parent, std::size_t child) {
  subtract_in_place(pool_.data(parent), pool_.data(child), layout_.total());
}

void NodeHistogramSource::count_classes(std::span<const std::size_t> rows, std::span<std::size_t> counts) const {
  if (!reads_row_major(rows.size())) {
    detail::count_classes(rows, context_.class_indices, counts);
    return;
  }
  std::fill(counts.begin(), counts.end(), std::size_t{0});
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n) prefetch_row(row_major_, rows[i + kPrefetchAhead]);
    ++counts[row_major_.row(rows[i])[class_column_]];
  }
}

std::size_t NodeHistogramSource::partition(std::span<std::size_t> rows, std::size_t feature,
                                           std::uint16_t threshold) const {
  // The forward swap only writes positions up to i, so the row fetched ahead
  // is the one the partition will visit there.
  const std::size_t n = rows.size();
  std::size_t* data = rows.data();
  std::size_t k = 0;
  if (!reads_row_major(n)) {
    const auto& view = context_.views[feature];
    if (view.storage != gravelwick_data::BinnedColumnView::Storage::U8 || view.row_map != nullptr) {
      return partition_rows_by_threshold(view, rows, threshold);
    }
    const std::uint8_t* bins = view.u8;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 4 * kPrefetchAhead < n) __builtin_prefetch(bins + data[i + 4 * kPrefetchAhead]);
      const std::size_t r = data[i];
      if (bins[r] <= threshold) {
        data[i] = data[k];
        data[k] = r;
        ++k;
      }
    }
    return k;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n) prefetch_row(row_major_, data[i + kPrefetchAhead]);
    const std::size_t r = data[i];
    if (row_major_.row(r)[feature] <= threshold) {
      data[i] = data[k];
      data[k] = r;
      ++k;
    }
  }
  return k;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Binary growth (CART and randomized)

namespace {

class BinaryBuilder {
 public:
  struct Split {
    SplitChoice choice{};
    std::vector<std::size_t> counts{};
    std::size_t n = 0;
    double impurity = 0.0;
  };

  BinaryBuilder(const BuildContext& context, std::vector<TreeNode>& nodes)
      : context_(context), nodes_(nodes), histograms_(context), scoring_(context.scoring()) {}

  bool needs_histograms(std::size_t n_rows, std::size_t depth) const {
    return n_rows > 0 && depth < context_.options.max_depth && n_rows >= context_.options.min_samples_split;
  }
  std::size_t build_histograms(std::span<const std::size_t> rows) { return histograms_.build(rows); }
  void subtract_histograms(std::size_t parent, std::size_t child) { histograms_.subtract(parent, child); }
  void release_histograms(std::size_t id) { histograms_.release(id); }

  std::optional<std::size_t> evaluate(std::span<std::size_t> rows, std::size_t depth, std::size_t& histograms,
                                      Split& split) {
    const std::size_t n = rows.size();
    std::vector<std::size_t> counts(context_.n_classes, 0);
    if (histograms != kNoHistogram && context_.n_columns() > 0) {
      // Every row sits in exactly one bin of column 0: its histogram, summed
      // over the bins, holds the node's class counts.
      histograms_.class_counts_of(histograms, counts);
    } else {
      histograms_.count_classes(rows, counts);
    }
    const std::size_t class_index = majority_class(std::span<const std::size_t>(counts));
    const auto& options = context_.options;
    if (n == 0 || depth >= options.max_depth || n < options.min_samples_split ||
        counts[context_.class_indices[rows[0]]] == n) {
      return make_leaf(std::move(counts), class_index, n, histograms);
    }
    if (histograms == kNoHistogram) histograms = build_histograms(rows);

    const std::uint64_t seed =
        options.max_features ? node_seed(options.seed, depth, kClassifierNodeSeed, rows) : std::uint64_t{0};
    candidate_columns(context_.n_columns(), options.max_features, seed, candidates_);
    const RandomizedRowFold fold = context_.tree_type == TreeType::Randomized ? RandomizedRowFold::from_rows(rows)
                                                                              : RandomizedRowFold{1, 0, n};
    const std::span<const std::size_t> parent_counts(counts);
    auto score = [&](std::size_t column) {
      return score_binary_split_choice_from_hist(scoring_, histograms_.column(histograms, column), column, n,
                                                 parent_counts, context_.tree_type, fold);
    };
    const auto& layout = histograms_.layout();
    const bool parallel = context_.may_run_parallel() &&
                          candidates_.size() * layout.numeric_bin_cap() * layout.n_classes() >=
                              detail::kParallelScoreWork;
    const std::optional<SplitChoice> best =
        select_best_candidate<SplitChoice>(std::span<const std::size_t>(candidates_), parallel, score, scratch_);
    if (!best || context_.canary[best->feature] != 0 || !(best->gain > 0.0)) {
      return make_leaf(std::move(counts), class_index, n, histograms);
    }
    split.choice = *best;
    split.impurity = impurity(std::span<const std::size_t>(counts), n, context_.criterion);
    split.counts = std::move(counts);
    split.n = n;
    return std::nullopt;
  }

  std::size_t partition(std::span<std::size_t> rows, const Split& split) {
    return histograms_.partition(rows, split.choice.feature, split.choice.threshold_bin);
  }

  std::size_t append_split(Split&& split, std::size_t left, std::size_t right) {
    nodes_.push_back(TreeNode::Binary{std::move(split.counts), split.choice.feature, left, right, split.n,
                                      split.impurity, split.choice.gain, split.choice.threshold_bin});
    return nodes_.size() - 1;
  }

 private:
  std::size_t make_leaf(std::vector<std::size_t>&& counts, std::size_t class_index, std::size_t n,
                        std::size_t& histograms) {
    histograms_.release(histograms);
    histograms = kNoHistogram;
    nodes_.push_back(TreeNode::Leaf{std::move(counts), class_index, n});
    return nodes_.size() - 1;
  }

  const BuildContext& context_;
  std::vector<TreeNode>& nodes_;
  detail::NodeHistogramSource histograms_;
  ClassificationScoringContext scoring_;
  std::vector<std::size_t> candidates_;
  std::vector<std::optional<SplitChoice>> scratch_;
};

// Distinct targets in ascending total order and each row's class index.
struct ClassLabels {
  std::vector<double> labels;
  std::vector<std::size_t> class_indices;
};

ClassLabels collect_class_labels(const std::vector<double>& targets) {
  // Keys in the total order: equal keys are equal bit patterns.
  std::vector<std::int64_t> keys;
  constexpr std::size_t kSmallVocabulary = 256;
  bool small = true;
  for (const double t : targets) {
    const std::int64_t key = total_order_key(t);
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    if (it != keys.end() && *it == key) continue;
    if (keys.size() >= kSmallVocabulary) {
      small = false;
      break;
    }
    keys.insert(it, key);
  }
  if (!small) {
    keys.resize(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) keys[i] = total_order_key(targets[i]);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  ClassLabels out;
  out.labels.reserve(keys.size());
  for (const std::int64_t key : keys) {
    // Invert the key mapping (it is its own inverse).
    const std::int64_t bits = key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1);
    out.labels.push_back(std::bit_cast<double>(bits));
  }
  out.class_indices.resize(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::int64_t key = total_order_key(targets[i]);
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    GW_CHECK(it != keys.end() && *it == key, "target value must exist in class label vocabulary");
    out.class_indices[i] = static_cast<std::size_t>(it - keys.begin());
  }
  return out;
}

}  // namespace

DecisionTreeClassifier train_classifier(const gravelwick_data::TableAccess& table, TreeType tree_type,
                                        Criterion criterion, std::size_t n_threads,
                                        const TreeTrainingOptions& options,
                                        const std::vector<FeaturePreprocessing>* feature_preprocessing) {
  const std::size_t n_rows = table.n_rows();
  if (n_rows == 0) throw TargetError::empty(TargetLearner::Classification);
  std::vector<double> targets(n_rows);
  const gravelwick_data::TargetView target_view = table.target_view();
  for (std::size_t row = 0; row < n_rows; ++row) {
    const double value = target_view.at(row);
    if (!std::isfinite(value)) throw TargetError::non_finite(TargetLearner::Classification, row, value);
    targets[row] = value;
  }
  GW_CHECK(n_rows <= std::numeric_limits<HistogramCount>::max(), "row count fits the histogram counters");
  ClassLabels labels = collect_class_labels(targets);
  targets = {};

  BuildContext context{table,
                       column_views(table),
                       canary_columns(table),
                       labels.class_indices,
                       labels.labels.size(),
                       options,
                       n_threads,
                       tree_type,
                       criterion};

  std::vector<std::size_t> rows(n_rows);
  std::iota(rows.begin(), rows.end(), std::size_t{0});

  DecisionTreeClassifier tree;
  switch (tree_type) {
    case TreeType::Id3:
    case TreeType::C45: {
      TreeStructure::Standard standard;
      standard.root = detail::grow_multiway(context, standard.nodes, rows);
      tree.structure = std::move(standard);
      break;
    }
    case TreeType::Cart:
    case TreeType::Randomized: {
      TreeStructure::Standard standard;
      BinaryBuilder builder(context, standard.nodes);
      standard.root = grow_binary_tree(builder, std::span<std::size_t>(rows));
      tree.structure = std::move(standard);
      break;
    }
    default:
      tree.structure = detail::grow_oblivious(context, rows);
      break;
  }
  tree.options = options;
  tree.class_labels = std::move(labels.labels);
  tree.feature_preprocessing =
      feature_preprocessing ? *feature_preprocessing : build_feature_preprocessing(table, n_threads >= 2);
  tree.n_features = table.n_features();
  tree.canaries = table.canaries();
  tree.tree_type = tree_type;
  tree.criterion = criterion;
  return tree;
}

}  // namespace classifier

// ---------------------------------------------------------------------------
// Prediction

namespace {

// The class index and class counts where the walk for `row` stops.
struct Reached {
  std::size_t class_index;
  const std::vector<std::size_t>* counts;
};

Reached walk(const DecisionTreeClassifier& tree, const gravelwick_data::TableAccess& table, std::size_t row) {
  if (const auto* oblivious = std::get_if<TreeStructure::Oblivious>(&tree.structure)) {
    std::size_t leaf = 0;
    for (const auto& level : oblivious->levels) {
      leaf = 2 * leaf + (table.binned_value(level.feature, row) > level.threshold_bin ? 1 : 0);
    }
    GW_CHECK(leaf < oblivious->leaf_class_indices.size() && leaf < oblivious->leaf_class_counts.size(),
             "oblivious leaf index within the leaf lists");
    return {oblivious->leaf_class_indices[leaf], &oblivious->leaf_class_counts[leaf]};
  }
  const auto& standard = std::get<TreeStructure::Standard>(tree.structure);
  const auto& nodes = standard.nodes;
  std::size_t index = standard.root;
  // A grown tree reaches a leaf in fewer steps than it has nodes; the bound
  // keeps a malformed rebuilt tree (a cycle) from walking forever.
  for (std::size_t steps = 0; steps <= nodes.size(); ++steps) {
    GW_CHECK(index < nodes.size(), "tree node index within the node list");
    const TreeNode& node = nodes[index];
    if (const auto* leaf = std::get_if<TreeNode::Leaf>(&node)) return {leaf->class_index, &leaf->class_counts};
    if (const auto* binary = std::get_if<TreeNode::Binary>(&node)) {
      index = table.binned_value(binary->feature, row) > binary->threshold_bin ? binary->right : binary->left;
      continue;
    }
    const auto& multiway = std::get<TreeNode::Multiway>(node);
    const std::uint16_t bin = table.binned_value(multiway.feature, row);
    const auto it = std::find_if(multiway.branches.begin(), multiway.branches.end(),
                                 [bin](const auto& branch) { return branch.first == bin; });
    if (it == multiway.branches.end()) return {multiway.class_index, &multiway.class_counts};
    index = it->second;
  }
  GW_CHECK(false, "tree walk ends at a leaf");
  return {0, nullptr};
}

}  // namespace

double DecisionTreeClassifier::predict_row(const gravelwick_data::TableAccess& table, std::size_t row) const {
  const Reached reached = walk(*this, table, row);
  GW_CHECK(reached.class_index < class_labels.size(), "class index within the class labels");
  return class_labels[reached.class_index];
}

std::vector<double> DecisionTreeClassifier::predict_proba_row(const gravelwick_data::TableAccess& table,
                                                              std::size_t row) const {
  const Reached reached = walk(*this, table, row);
  return normalized_probabilities_from_counts(*reached.counts);
}

}  // namespace gravelwick_core::tree

// Class-count histograms of classification nodes: builders, subtraction and the
// per-node source the growth reads them from.
#include "gravelwick/core/tree/classifier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "classifier_internal.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::tree {

namespace classifier {

using detail::BuildContext;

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
                                    Workers workers, HistogramCount* buffer) {
  const std::size_t n = rows.size();
  const std::size_t* row_data = is_identity(rows) ? nullptr : rows.data();
  const std::size_t n_columns = layout.n_columns();
  // Column groups: one pass per group over the node's rows. Sequentially one
  // group of up to 128 columns at a time; in parallel about one group per worker.
  std::size_t width = 128;
  const bool parallel = workers.parallel() && n * n_columns >= detail::kParallelRowColumnWork;
  if (parallel) width = std::clamp<std::size_t>((n_columns + workers.count() - 1) / workers.count(), 4, 128);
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
// Node histograms

namespace detail {

std::vector<std::size_t> class_row_major_limits(const ClassHistogramLayout& layout) {
  const std::size_t n_columns = layout.n_columns();
  std::vector<std::size_t> n_bins(n_columns + 1);
  for (std::size_t c = 0; c < n_columns; ++c) n_bins[c] = layout.n_bins(c);
  n_bins[n_columns] = layout.n_classes();
  return n_bins;
}

RowMajorBins build_class_row_major(std::span<const gravelwick_data::BinnedColumnView> columns,
                                   const ClassHistogramLayout& layout, std::span<const std::size_t> class_indices,
                                   bool parallel) {
  if (layout.n_classes() > 256) return {};
  const std::size_t n_rows = class_indices.size();
  std::vector<std::uint8_t> class_bytes(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) class_bytes[r] = static_cast<std::uint8_t>(class_indices[r]);
  std::vector<gravelwick_data::BinnedColumnView> views(columns.begin(), columns.end());
  gravelwick_data::BinnedColumnView class_view;
  class_view.storage = gravelwick_data::BinnedColumnView::Storage::U8;
  class_view.n_rows = n_rows;
  class_view.u8 = class_bytes.data();
  views.push_back(class_view);
  return RowMajorBins::build(views, class_row_major_limits(layout), n_rows, parallel);
}

NodeHistogramSource::NodeHistogramSource(const BuildContext& context)
    : context_(context),
      workers_(context.workers),
      layout_(context.table, context.n_classes),
      pool_(layout_.total()),
      row_major_(std::make_shared<const RowMajorBins>()) {
  // Row-major bins with each row's class as one more byte, so that a node's
  // rows, their classes and their bins come from the same cache lines:
  // copied row by row from the base copy of a sample's table when it serves
  // (its rows hold the same bins, and the same class bytes when the class
  // labels are the same: a base with more classes has a looser limit on
  // the class byte, which the copy refuses), else built from the columns.
  if (context.n_classes > 256) return;
  const bool parallel = workers_.parallel();
  RowMajorBins bins;
  if (context.sampled != nullptr && context.sampled->base != nullptr) {
    GW_CHECK(context.sampled->rows.size() == context.table.n_rows(), "a sample lists one base row per row");
    bins = RowMajorBins::gather(*context.sampled->base, context.sampled->rows, class_row_major_limits(layout_),
                                parallel);
  }
  if (bins.empty()) bins = build_class_row_major(context.views, layout_, context.class_indices, parallel);
  row_major_ = std::make_shared<const RowMajorBins>(std::move(bins));
  class_column_ = layout_.n_columns();
}

NodeHistogramSource::NodeHistogramSource(const NodeHistogramSource& whole, Workers workers)
    : context_(whole.context_),
      workers_(workers),
      layout_(whole.layout_),
      pool_(whole.pool_.buffer_size()),
      row_major_(whole.row_major_),
      class_column_(whole.class_column_) {}

std::size_t NodeHistogramSource::adopt(const NodeHistogramSource& whole, std::size_t id) {
  return pool_.acquire_copy(whole.pool_, id);
}

bool NodeHistogramSource::reads_row_major(std::size_t n) const {
  return !row_major_->empty() && n * 16 < context_.table.n_rows();
}

std::size_t NodeHistogramSource::build(std::span<const std::size_t> rows) {
  const std::size_t id = pool_.acquire();
  // Row-major bins for nodes whose rows are spread thinly over the table
  // (one or two cache lines per row); column views for dense nodes on the
  // pool, where each worker streams its own columns.
  const bool dense_parallel = workers_.parallel() && !reads_row_major(rows.size());
  if (!row_major_->empty() && !dense_parallel) {
    build_all_histograms_row_major(*row_major_, class_column_, layout_, rows, workers_, pool_.data(id));
  } else {
    build_all_histograms(context_.views, layout_, context_.class_indices, rows, workers_.parallel(), node_classes_,
                         pool_.data(id));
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
    if (i + kPrefetchAhead < n) prefetch_row(*row_major_, rows[i + kPrefetchAhead]);
    ++counts[row_major_->row(rows[i])[class_column_]];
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
    if (i + kPrefetchAhead < n) prefetch_row(*row_major_, data[i + kPrefetchAhead]);
    const std::size_t r = data[i];
    if (row_major_->row(r)[feature] <= threshold) {
      data[i] = data[k];
      data[k] = r;
      ++k;
    }
  }
  return k;
}

}  // namespace detail

}  // namespace classifier

}  // namespace gravelwick_core::tree

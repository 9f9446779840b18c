#pragma once
// The growth driver of binary node trees: post-order, depth-first, with
// histogram subtraction between siblings, over a builder the learner supplies.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gravelwick/core/tree/candidates.hpp"
#include "gravelwick/data/cancellation.hpp"

namespace gravelwick_core::tree {

inline constexpr std::size_t kNoHistogram = std::numeric_limits<std::size_t>::max();

// How a growth on several workers shares its nodes out; the trees are the
// same for every setting (tests lower the cut-off to reach every path on
// small tables).
struct GrowthTuning {
  // A node (other than the root) below this many rows, and holding at most
  // `worker_shares` times a worker's share of the root's rows, grows its
  // whole subtree on one worker, beside the other such subtrees: on the
  // mid-size and small nodes, passes split across the workers cost more in
  // hand-offs and re-read rows than they gain, while the share keeps the
  // largest subtree from holding up the rest.
  std::size_t subtree_rows = std::size_t{1} << 18;
  double worker_shares = 1.5;
  // On at least this many workers, every other node that may split (other
  // than the growth's first) is set aside too, and grows side by side with
  // its siblings, each using every worker for its passes: one node's passes
  // then fill the workers that its sibling's sequential steps (scoring, the
  // partition's ranks) and the uneven ends of its passes leave idle. Its
  // small descendants are set aside within it and start as soon as its own
  // large nodes are grown.
  std::size_t side_by_side_workers = 4;
  // Where the carrying swap trades blocks of rows at once, a node below this
  // many rows (other than the growth's first, which grows alone) is
  // partitioned on one worker even in a growth on several: beside the nodes
  // growing with it, the swap is then faster than the partition over row
  // blocks, whose gathers read the node's rows and values back from every
  // worker's share.
  std::size_t parallel_partition_rows = std::size_t{1} << 19;
};

// Grows one binary node tree over `rows` (the whole row list; every node owns
// a contiguous slice of it) depth-first, left subtree before right subtree,
// appending nodes in post-order; returns the index of the root. No recursion:
// the frames live on a heap stack, so any depth is safe on a worker thread.
//
// The builder provides:
//   using Split = ...;   // what a split node needs once its children exist
//   // Decides the node over `rows` at `depth`. `histograms` is the node's
//   // histogram handle (kNoHistogram at the root, or when the learner uses
//   // none); the builder may build it. On a leaf it appends the leaf, releases
//   // the histograms and returns the leaf's index. On a split it fills `split`
//   // and returns nullopt, leaving the histograms to the driver.
//   std::optional<std::size_t> evaluate(std::span<std::size_t> rows, std::size_t depth,
//                                      std::size_t& histograms, Split& split);
//   // Partitions the node's rows in place for the split; returns the left count.
//   std::size_t partition(std::span<std::size_t> rows, const Split& split);
//   // Histograms of a row set (a fresh handle) and in-place subtraction
//   // (parent -= child, leaving the sibling's histograms in the parent's buffer).
//   std::size_t build_histograms(std::span<const std::size_t> rows);
//   void subtract_histograms(std::size_t parent, std::size_t child);
//   void release_histograms(std::size_t handle);
//   // False only when a child of `n_rows` rows at `depth` is certain to become
//   // a leaf without looking at histograms (no rows, depth limit, too few rows
//   // to split); its histograms are then never computed.
//   bool needs_histograms(std::size_t n_rows, std::size_t depth);
//   // Optional: false when the children of the last partition hold values
//   // the parent's histograms do not describe (a child summed about a centre
//   // of its own); both children's histograms are then built from their rows.
//   bool derives_sibling();
//   // Appends the split node after both subtrees; returns its index.
//   std::size_t append_split(Split&& split, std::size_t left, std::size_t right);
//
// Optional, for growths that hand subtrees to single workers:
//   // Whether the node of `n_rows` rows at `depth` (never the growth's first
//   // node) is grown later as a subtree of its own (on one worker, or on all
//   // of them for a large node).
//   bool defers(std::size_t n_rows, std::size_t depth);
//   // Takes the node (its rows, depth and histogram handle) as a deferred
//   // subtree; returns the index its parent links to until the splice.
//   std::size_t defer(std::span<std::size_t> rows, std::size_t depth, std::size_t histograms);
//   std::size_t deferred_subtrees();             // how many are waiting
//   std::size_t deferred_rows(std::size_t i);    // rows of the i-th
//   std::size_t subtree_workers();               // at most this many grow at once
//   // One worker's own builder state, kept from one subtree to its next.
//   struct SubtreeLane { explicit SubtreeLane(Builder&); };
//   // Grows the i-th deferred subtree with `lane` (through grow_binary_tree
//   // from the subtree's node).
//   void grow_subtree(SubtreeLane& lane, std::size_t i);
//   // Puts every subtree's nodes where growing them in place would have
//   // appended them; returns the new index of the node at `root`.
//   std::size_t splice_subtrees(std::size_t root);
// The deferred subtrees grow after the rest of the tree, side by side, the
// largest first; their rows are disjoint slices of `rows`.
//
// Children's histograms (when the node has any): when the right child has fewer
// rows than the left, the right child's are built from its rows and the left
// child's derived by subtraction; otherwise the left child's are built and the
// right child's derived. Work for a child that `needs_histograms` rules out is
// skipped, which never changes the values a child that does need them gets.
//
// `depth` and `histograms` are those of the first node (the whole of `rows`):
// a subtree's growth starts below the root.
template <typename Builder>
std::size_t grow_binary_tree(Builder& builder, std::span<std::size_t> rows, std::size_t depth = 0,
                             std::size_t histograms = kNoHistogram) {
  using Split = typename Builder::Split;
  constexpr bool kSubtrees = requires(Builder& b, std::span<std::size_t> r, std::size_t i) {
    b.defers(i, i);
    b.splice_subtrees(i);
  };
  constexpr bool kSiblingChoice = requires(Builder& b) { b.derives_sibling(); };
  struct Frame {
    std::size_t begin;
    std::size_t end;
    std::size_t depth;
    std::size_t histograms;
    std::size_t right_histograms = kNoHistogram;
    std::size_t middle = 0;
    std::size_t left_index = 0;
    int stage = 0;
    Split split{};
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{0, rows.size(), depth, histograms});
  std::size_t returned = 0;
  while (true) {
    Frame& frame = stack.back();
    if (frame.stage == 0) {
      const std::span<std::size_t> node_rows = rows.subspan(frame.begin, frame.end - frame.begin);
      if constexpr (kSubtrees) {
        if (stack.size() > 1 && builder.defers(node_rows.size(), frame.depth)) {
          returned = builder.defer(node_rows, frame.depth, frame.histograms);
          stack.pop_back();
          continue;
        }
      }
      const std::optional<std::size_t> leaf = builder.evaluate(node_rows, frame.depth, frame.histograms, frame.split);
      if (leaf) {
        returned = *leaf;
        stack.pop_back();
        if (stack.empty()) break;
        continue;
      }
      // A long growth stops here when its call is cancelled (nothing of the
      // builder's runs in the background between evaluate and partition).
      gravelwick_data::throw_if_cancelled();
      const std::size_t n_left = builder.partition(node_rows, frame.split);
      frame.middle = frame.begin + n_left;
      std::size_t left_histograms = kNoHistogram;
      if (frame.histograms != kNoHistogram) {
        const std::size_t n_right = node_rows.size() - n_left;
        const bool left_wants = builder.needs_histograms(n_left, frame.depth + 1);
        const bool right_wants = builder.needs_histograms(n_right, frame.depth + 1);
        const std::size_t parent = frame.histograms;
        bool derive = true;
        if constexpr (kSiblingChoice) derive = builder.derives_sibling();
        frame.histograms = kNoHistogram;
        if (!left_wants && !right_wants) {
          builder.release_histograms(parent);
        } else if (!derive) {
          builder.release_histograms(parent);
          if (left_wants) left_histograms = builder.build_histograms(rows.subspan(frame.begin, n_left));
          if (right_wants) frame.right_histograms = builder.build_histograms(rows.subspan(frame.middle, n_right));
        } else if (n_right < n_left) {
          // The right child is the smaller one: built from its rows.
          std::size_t built = builder.build_histograms(rows.subspan(frame.middle, n_right));
          if (left_wants) {
            builder.subtract_histograms(parent, built);
            left_histograms = parent;
          } else {
            builder.release_histograms(parent);
          }
          if (!right_wants) {
            builder.release_histograms(built);
            built = kNoHistogram;
          }
          frame.right_histograms = built;
        } else {
          // The left child is the smaller one (or equal): built from its rows.
          std::size_t built = builder.build_histograms(rows.subspan(frame.begin, n_left));
          if (right_wants) {
            builder.subtract_histograms(parent, built);
            frame.right_histograms = parent;
          } else {
            builder.release_histograms(parent);
          }
          if (!left_wants) {
            builder.release_histograms(built);
            built = kNoHistogram;
          }
          left_histograms = built;
        }
      }
      frame.stage = 1;
      const Frame child{frame.begin, frame.middle, frame.depth + 1, left_histograms};
      stack.push_back(child);
      continue;
    }
    if (frame.stage == 1) {
      frame.left_index = returned;
      frame.stage = 2;
      const std::size_t right_histograms = frame.right_histograms;
      frame.right_histograms = kNoHistogram;
      const Frame child{frame.middle, frame.end, frame.depth + 1, right_histograms};
      stack.push_back(child);
      continue;
    }
    returned = builder.append_split(std::move(frame.split), frame.left_index, returned);
    stack.pop_back();
    if (stack.empty()) break;
  }
  if constexpr (kSubtrees) {
    const std::size_t n_subtrees = builder.deferred_subtrees();
    if (n_subtrees == 0) return returned;
    // Each worker takes the largest subtree left until none is; which worker
    // grows a subtree never changes its nodes.
    std::vector<std::size_t> order(n_subtrees);
    for (std::size_t i = 0; i < n_subtrees; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return builder.deferred_rows(a) > builder.deferred_rows(b);
    });
    std::atomic<std::size_t> next{0};
    const std::size_t lanes = std::min(n_subtrees, builder.subtree_workers());
    for_each_index(lanes > 1, lanes, [&](std::size_t) {
      typename Builder::SubtreeLane lane(builder);
      for (std::size_t i = next.fetch_add(1); i < n_subtrees; i = next.fetch_add(1)) {
        builder.grow_subtree(lane, order[i]);
      }
    });
    returned = builder.splice_subtrees(returned);
  }
  return returned;
}

}  // namespace gravelwick_core::tree

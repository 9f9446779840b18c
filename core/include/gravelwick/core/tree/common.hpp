#pragma once
// Everything the single-tree learners share, by stage:
//   options.hpp         options, split records, the target error, level bound
//   total_order.hpp     the IEEE total order of the tie rules
//   seeds.hpp           node, level and randomized-threshold seeds
//   candidates.hpp      candidate columns and the best-candidate rule
//   columns.hpp         column views, canary flags, row-major bins
//   partition.hpp       in-place row partitions
//   histogram_pool.hpp  reusable histogram buffers
//   binary_growth.hpp   the post-order binary growth driver
//   export.hpp          shared pieces of the exported tree records
#include "gravelwick/core/tree/binary_growth.hpp"
#include "gravelwick/core/tree/candidates.hpp"
#include "gravelwick/core/tree/columns.hpp"
#include "gravelwick/core/tree/export.hpp"
#include "gravelwick/core/tree/histogram_pool.hpp"
#include "gravelwick/core/tree/options.hpp"
#include "gravelwick/core/tree/partition.hpp"
#include "gravelwick/core/tree/seeds.hpp"
#include "gravelwick/core/tree/total_order.hpp"

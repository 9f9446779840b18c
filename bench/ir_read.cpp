// Reading speed of the model document: a 1,000-tree forest of depth 8 (511
// nodes per tree, leaves at depth 8) read back from compact JSON text and from
// CBOR, on one core (thread CPU time, best of five).
#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "forest_document.hpp"
#include "gravelwick/core/ir/cbor_reader.hpp"
#include "gravelwick/core/ir/plain_record_readers.hpp"
#include "gravelwick/core/ir/write.hpp"

namespace ir = gravelwick_core::ir;

namespace {

// CPU time of the calling thread: steadier than wall time on a busy machine.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class F>
double best_seconds(int repeats, F run) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const double start = thread_seconds();
    run();
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

}  // namespace

int main() {
  constexpr int kTrees = 1000;
  constexpr int kDepth = 7;  // branch levels 0..7, leaves at depth 8: 511 nodes
  constexpr int kRepeats = 5;
  const ir::ModelPackageIr doc = bench_forest::forest_document(kTrees, kDepth);
  const std::string json = ir::to_json(doc);
  const std::vector<std::uint8_t> cbor = ir::to_cbor(doc);

  bool same = true;
  const double json_s = best_seconds(kRepeats, [&] { same &= ir::read_model_package_ir_json_text(json) == doc; });
  const double cbor_s = best_seconds(kRepeats, [&] {
    ir::CborReader reader(cbor);
    same &= ir::read_model_package_ir_cbor(reader) == doc;
  });
  // The comparison is part of the timed runs above; time it alone to report
  // the reading itself.
  const ir::ModelPackageIr copy = doc;
  const double compare_s = best_seconds(kRepeats, [&] { same &= copy == doc; });

  std::printf("document: %d trees x %d nodes%s\n", kTrees, (2 << (kDepth + 1)) - 1, same ? "" : " (MISMATCH)");
  std::printf("compact JSON: %zu bytes in %.1f ms, %.0f MB/s\n", json.size(), (json_s - compare_s) * 1e3,
              static_cast<double>(json.size()) / (json_s - compare_s) / 1e6);
  std::printf("CBOR:         %zu bytes in %.1f ms, %.0f MB/s\n", cbor.size(), (cbor_s - compare_s) * 1e3,
              static_cast<double>(cbor.size()) / (cbor_s - compare_s) / 1e6);
  return same ? 0 : 1;
}

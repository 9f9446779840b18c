// Reading speed of the model document: a 1,000-tree forest of depth 8 (511
// nodes per tree, leaves at depth 8) read back from compact JSON text and from CBOR, on one core.
#include <algorithm>
#include <chrono>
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

template <class F>
double best_seconds(int repeats, F run) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(stop - start).count());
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

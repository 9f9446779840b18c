// Writing speed of the model document: a 1,000-tree forest of 511-node
// classification trees (127 binary branches, 128 leaves each), written as
// compact JSON text and as CBOR.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "forest_document.hpp"
#include "gravelwick/core/ir/write.hpp"

namespace ir = gravelwick_core::ir;

namespace {

// Builds one forest document up front, then times each writer on it from inside a callback that
// also stores the size of its output. Throughput is that size divided by the fastest run, so both
// byte counts must be filled in before the printing at the end reads them.
constexpr int kTrees = 1000;
constexpr int kDepth = 7;  // branch levels 0..7: 2^9 - 1 = 511 nodes

template <class F>
double best_seconds(int repeats, F run) {
  // Far above a real run time, so the first run replaces it; a repeats of 0 would return it
  // unchanged.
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
  const ir::ModelPackageIr doc = bench_forest::forest_document(kTrees, kDepth);
  constexpr int kRepeats = 7;

  std::size_t json_bytes = 0;
  const double json_s = best_seconds(kRepeats, [&] {
    std::string text = ir::to_json(doc);
    json_bytes = text.size();
  });

  std::size_t cbor_bytes = 0;
  const double cbor_s = best_seconds(kRepeats, [&] {
    // A new vector per run makes bytes.size() cover this run alone, and puts the buffer's growth
    // inside the timing.
    std::vector<std::uint8_t> bytes;
    gravelwick_core::CborEncoder encoder(bytes);
    ir::serialize(doc, encoder);
    cbor_bytes = bytes.size();
  });

  std::printf("document: %d trees x 511 nodes\n", kTrees);
  std::printf("compact JSON: %zu bytes in %.2f ms, %.0f MB/s\n", json_bytes, json_s * 1e3,
              static_cast<double>(json_bytes) / json_s / 1e6);
  std::printf("CBOR:         %zu bytes in %.2f ms, %.0f MB/s\n", cbor_bytes, cbor_s * 1e3,
              static_cast<double>(cbor_bytes) / cbor_s / 1e6);
  return 0;
}

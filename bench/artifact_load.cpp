// Loading a compiled artifact of a 1,000-tree forest on one core, phase by
// phase: the payload (document and runtime), the runtime alone, the model
// rebuilt from its document, the optimized model made from the parts, and
// the whole deserialize_compiled; against Model::deserialize of the same
// model's JSON text. Run: artifact_load [trees] [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gravelwick/core/ir/cbor_reader.hpp"
#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/runtime/compiled_artifact.hpp"
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/table.hpp"

namespace gc = gravelwick_core;

namespace {

// Keeps the fastest of the runs rather than their mean, because other load on the machine can only
// add time. With repeats at 0 or below nothing runs and the starting value 1e300 comes back.
double best_seconds(int repeats, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Values come from sines of the row and column numbers, not from a random generator, so a rerun
// trains on the same table. The label reads columns 0, 1, 2 and 4, so features must be at least 5.
gravelwick_data::Table make_table(std::size_t n, std::size_t features) {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<double> row;
    for (std::size_t f = 0; f < features; ++f) row.push_back(std::sin(static_cast<double>(r * (f + 7) + f * 13)));
    // Row 0 has row[0] = sin(0) = 0, row[2] = sin(26), about 0.763, and row[4] = sin(52), about
    // 0.987. The sum is about -0.224, so its label is 0.
    targets.push_back(row[0] * row[1] + row[2] - row[4] > 0.0 ? 1.0 : 0.0);
    rows.push_back(std::move(row));
  }
  return gravelwick_data::Table::with_options(std::move(rows), std::move(targets), 0, std::nullopt);
}

// Megabytes are decimal: 50,000,000 bytes in 0.1 s print as 100.00 ms and 500.0 MB/s.
void report(const char* label, std::size_t bytes, double seconds) {
  std::printf("%-44s %9.2f ms  %8.1f MB/s\n", label, seconds * 1e3, static_cast<double>(bytes) / 1e6 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t trees = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  gc::TrainConfig config;
  config.algorithm = gc::TrainAlgorithm::Rf;
  config.n_trees = trees;
  config.max_depth = 8;
  config.seed = 1;
  const gc::Model model = gc::train(make_table(20000, 28), config);
  const gc::OptimizedModel optimized = model.optimize_inference(1);
  const std::vector<std::uint8_t> artifact = optimized.serialize_compiled();
  const std::string json = model.serialize();
  // A view into artifact, not a copy, so artifact has to outlive the readers below. The fixed-size
  // header is skipped because the CBOR begins after it.
  const std::span<const std::uint8_t> payload = std::span(artifact).subspan(gc::kCompiledArtifactHeaderSize);
  std::printf("forest of %llu trees: artifact %.2f MB, JSON %.2f MB\n", static_cast<unsigned long long>(trees),
              static_cast<double>(artifact.size()) / 1e6, static_cast<double>(json.size()) / 1e6);

  // The runtime's own bytes: what follows the "runtime" key.
  gc::ir::CborReader probe(payload);
  (void)gc::read_compiled_artifact_payload_cbor(probe);
  // In CBOR the byte 0x67 opens a text string of 7 bytes, the length of "runtime", so this is the
  // key exactly as it is encoded.
  const std::string runtime_key = "\x67runtime";
  const auto key_at = std::search(artifact.begin(), artifact.end(), runtime_key.begin(), runtime_key.end());
  // Starts just past the 8 key bytes, at the value itself, and runs to the end of the artifact.
  const std::span<const std::uint8_t> runtime_bytes(&*key_at + runtime_key.size(),
                                                    static_cast<std::size_t>(artifact.end() - key_at) - runtime_key.size());

  // The result is discarded inside the timed lambda, so the time includes freeing it. The same
  // holds for the loads below.
  report("serialize_compiled", artifact.size(), best_seconds(repeats, [&] { (void)optimized.serialize_compiled(); }));
  report("payload read (document and runtime)", payload.size(), best_seconds(repeats, [&] {
           gc::ir::CborReader reader(payload);
           (void)gc::read_compiled_artifact_payload_cbor(reader);
         }));
  report("runtime read alone", runtime_bytes.size(), best_seconds(repeats, [&] {
           gc::ir::CborReader reader(runtime_bytes);
           (void)gc::OptimizedRuntime::deserialize(reader);
         }));
  // Each run builds a fresh document before converting it, so the best time of building alone is
  // subtracted. The figure is a difference of two separate minima and therefore an estimate. Its
  // MB/s is taken over the whole artifact, not the document's share.
  report("model rebuilt from its document", artifact.size(), best_seconds(repeats, [&] {
           (void)gc::ir::model_from_ir(gc::ir::model_to_ir(model));
         }) - best_seconds(repeats, [&] { (void)gc::ir::model_to_ir(model); }));
  // No bytes are parsed here; the artifact size only puts the rate on the same scale as the other
  // rows. Creating the executor is part of the time.
  report("optimized model made from the parts", artifact.size(), best_seconds(repeats, [&] {
           (void)gc::OptimizedModel(model, optimized.runtime(), gc::InferenceExecutor::create(1));
         }));
  report("deserialize_compiled (whole)", artifact.size(), best_seconds(repeats, [&] {
           (void)gc::OptimizedModel::deserialize_compiled(artifact, 1);
         }));
  // The rate is per byte of JSON, so compare milliseconds, not MB/s, with the artifact rows.
  report("Model::deserialize (JSON text)", json.size(), best_seconds(repeats, [&] {
           (void)gc::Model::deserialize(json);
         }));
  return 0;
}

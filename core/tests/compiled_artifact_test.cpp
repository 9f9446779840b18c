// The compiled artifact container: its exact bytes, the header checks and
// their order, the payload map, the nesting budget, and what loading builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cbor_spell.hpp"
#include "error_cases.hpp"
#include "gravelwick/core/ir/cbor.hpp"
#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/ir/write.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/parallel.hpp"
#include "training_fixtures.hpp"

namespace {

namespace gc = gravelwick_core;
using gc::CompiledArtifactError;
using gc::OptimizedModel;
using gravelwick_test::spell;
using Bytes = std::vector<std::uint8_t>;
using Kind = CompiledArtifactError::Kind;

// Four magic bytes, then version 1 and backend 1 as little-endian 16-bit numbers. The byte order
// shows in the header test, where 0001 is reported as version 256.
const Bytes kHeader = spell("47574341 0100 0100");
// The runtime of a single-leaf regression tree predicting 1.5.
const std::string kLeafRuntime = R"(a1 "BinaryRegressor" a1 "nodes" 81 a1 "Leaf" f9 3e00)";

// A regression tree whose every target is 1.5: one leaf.
gc::Model leaf_model() {
  // With equal targets no split can improve the fit, so the tree stays a single leaf whose value
  // matches kLeafRuntime. The fixture's expected bytes depend on that.
  gc::TrainConfig config;
  config.task = gc::Task::Regression;
  config.physical_cores = 1;
  return gc::train(training_fixtures::table_of({{0.0}, {1.0}, {2.0}, {3.0}}, {1.5, 1.5, 1.5, 1.5}, 0), config);
}

Bytes document_bytes(const gc::ir::ModelPackageIr& document) {
  Bytes out;
  gc::CborEncoder encoder(out);
  gc::ir::serialize(document, encoder);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One core by default, which gives an executor without a thread pool. nullopt makes no request and
// takes what is available.
OptimizedModel load(const Bytes& bytes, std::optional<std::uint64_t> cores = 1) {
  return OptimizedModel::deserialize_compiled(bytes, cores);
}

class CompiledArtifact : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, and `document` is built from `model` and
  // `written` from both byte strings, so this order must be kept. The fixture is built anew for
  // each test.
  const gc::Model model = leaf_model();
  const Bytes document = document_bytes(gc::ir::model_to_ir(model));
  const Bytes runtime = spell(kLeafRuntime);
  // The artifact exactly as it must be written.
  const Bytes written = concat({kHeader, spell(R"(a2 "semantic_ir")"), document, spell(R"("runtime")"), runtime});

  // The artifact with `payload` after the header; "IR" and "RT" in `spelled`
  // stand for the document's and the runtime's bytes.
  Bytes with_payload(const std::string& spelled) const {
    Bytes out = kHeader;
    std::size_t start = 0;
    while (start < spelled.size()) {
      // The search is for capital letters, so the lower-case "semantic_ir" is not mistaken for a
      // placeholder. A spelled name holding IR or RT in capitals would be replaced.
      const std::size_t ir = spelled.find("IR", start);
      const std::size_t rt = spelled.find("RT", start);
      // npos is the largest size_t, so the minimum is the nearer placeholder, or npos when neither
      // is left and the rest is the last piece.
      const std::size_t next = std::min(ir, rt);
      const Bytes piece = spell(spelled.substr(start, next == std::string::npos ? std::string::npos : next - start));
      out.insert(out.end(), piece.begin(), piece.end());
      if (next == std::string::npos) break;
      const Bytes& member = next == ir ? document : runtime;
      out.insert(out.end(), member.begin(), member.end());
      // Steps over the two placeholder letters. If they end the text, `start` equals its size and
      // the loop stops.
      start = next + 2;
    }
    return out;
  }
};

TEST_F(CompiledArtifact, WritesTheHeaderAndTheTwoMembers) {
  const OptimizedModel optimized = model.optimize_inference(1);
  // Compared with bytes put together by hand, so a change in the format cannot hide behind a
  // matching change in the loader.
  EXPECT_EQ(optimized.serialize_compiled(), written);
  const OptimizedModel loaded = load(written);
  EXPECT_EQ(loaded.serialize_compiled(), written);
  // The document inside the artifact must give back the same serialized model, not just the same
  // predictions.
  EXPECT_EQ(loaded.serialize(), model.serialize());
  // 9.0 lies outside the trained range of 0 to 3, but a single leaf answers 1.5 for any row.
  EXPECT_EQ(loaded.predict_rows({{0.5}, {9.0}}), (std::vector<double>{1.5, 1.5}));
}

TEST_F(CompiledArtifact, HeaderChecksInOrder) {
  // Spells the bytes once and returns a closure that owns them, so the load happens only when the
  // error table calls it.
  auto header = [](const std::string& spelled) { return [bytes = spell(spelled)] { load(bytes); }; };
  // Several inputs have two faults, and the message shows which check runs first: length, magic,
  // version, backend, then payload. With version 2 and backend 0, only the version is reported.
  // Exactly eight bytes pass all the header checks and fail as an end of input in the payload.
  error_cases::expect_errors<CompiledArtifactError>({
      {"empty", header(""), Kind::TooShort, "Compiled artifact is too short: expected at least 8 bytes, found 0."},
      {"seven bytes", header("47574341 0100 01"), Kind::TooShort,
       "Compiled artifact is too short: expected at least 8 bytes, found 7."},
      {"zero magic before a bad version", header("00000000 0200 0000 a0"), Kind::InvalidMagic,
       "Compiled artifact has invalid magic bytes: [0, 0, 0, 0]."},
      {"lower-case magic", header("67776361 0100 0100"), Kind::InvalidMagic,
       "Compiled artifact has invalid magic bytes: [103, 119, 99, 97]."},
      {"version 2 before a bad backend", header("47574341 0200 0000"), Kind::UnsupportedVersion,
       "Unsupported compiled artifact version: 2."},
      {"version 256", header("47574341 0001 0100"), Kind::UnsupportedVersion,
       "Unsupported compiled artifact version: 256."},
      {"backend 0", header("47574341 0100 0000"), Kind::UnsupportedBackend,
       "Unsupported compiled artifact backend: 0."},
      {"no payload", header("47574341 0100 0100"), Kind::Decode,
       R"(Failed to decode compiled artifact: Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }).)"},
  });
}

TEST_F(CompiledArtifact, PayloadShapeErrors) {
  auto payload = [this](const std::string& spelled) { return [bytes = with_payload(spelled)] { load(bytes); }; };
  const std::string long_key(4097, 'k');
  // Written with its own head because spell handles only strings shorter than 256 bytes: 79
  // announces a two-byte length and 1001 is 4097. The pair has no value, since the key is refused
  // before one is needed.
  Bytes long_key_payload = concat({kHeader, spell("a1 79 1001")});
  long_key_payload.insert(long_key_payload.end(), long_key.begin(), long_key.end());
  const auto decode = [](const std::string& diagnostic) {
    return "Failed to decode compiled artifact: " + diagnostic + ".";
  };
  // The duplicate runtime key is followed by ff, which is no value, so the duplicate must be
  // noticed before reading on. It is also a byte string, which shows that both key spellings name
  // the same field. An empty map lacks both fields and reports semantic_ir.
  error_cases::expect_errors<CompiledArtifactError>({
      {"array", payload("80"), Kind::Decode, decode(R"(Semantic(None, "invalid type: sequence, expected map"))")},
      {"null", payload("d9d9f7 f6"), Kind::Decode, decode(R"(Semantic(None, "invalid type: null, expected map"))")},
      {"semantic_ir missing before runtime", payload("a0"), Kind::Decode,
       decode(R"(Semantic(None, "missing field `semantic_ir`"))")},
      {"only the runtime", payload(R"(a1 "runtime" RT)"), Kind::Decode,
       decode(R"(Semantic(None, "missing field `semantic_ir`"))")},
      {"only the document", payload(R"(a1 "semantic_ir" IR)"), Kind::Decode,
       decode(R"(Semantic(None, "missing field `runtime`"))")},
      {"duplicate runtime before its value", payload(R"(a3 "runtime" RT "semantic_ir" IR b"runtime" ff)"),
       Kind::Decode, decode(R"(Semantic(None, "duplicate field `runtime`"))")},
      {"duplicate document", payload(R"(bf "semantic_ir" IR "semantic_ir" 00)"), Kind::Decode,
       decode(R"(Semantic(None, "duplicate field `semantic_ir`"))")},
      {"integer key", payload("a1 00 00"), Kind::Decode,
       decode(R"(Semantic(None, "invalid type: integer `0`, expected str or bytes"))")},
      {"indefinite key", payload("a1 7f 6161 ff 00"), Kind::Decode,
       decode(R"(Semantic(None, "invalid type: string, expected str or bytes"))")},
      {"key of 4097 bytes", [&] { load(long_key_payload); }, Kind::Decode,
       decode(R"(Semantic(None, "invalid type: string, expected str or bytes"))")},
      {"runtime of the wrong shape", payload(R"(a2 "semantic_ir" IR "runtime" a0)"), Kind::Decode,
       decode(R"(Semantic(None, "invalid type: map, expected enum"))")},
  });
}

TEST_F(CompiledArtifact, EveryTruncationIsAnEndOfInput) {
  // Starts at the header's size because shorter inputs fail the length check instead, and stops
  // one byte short of the complete artifact.
  for (std::size_t size = kHeader.size(); size < written.size(); ++size) {
    try {
      load(Bytes(written.begin(), written.begin() + size));
      ADD_FAILURE() << size << ": loaded";
    } catch (const CompiledArtifactError& error) {
      // text() is the bare diagnostic, without the sentence that what() puts around it.
      EXPECT_TRUE(error.text().starts_with("Io(")) << size << ": " << error.what();
    }
  }
}

TEST_F(CompiledArtifact, AcceptedPayloadSpellings) {
  // Covers either member order, an unknown key whose value is skipped, an indefinite map with
  // byte-string and tagged keys, and a tag before the map. In the last one, bytes after the map
  // are ignored.
  for (const char* spelled : {
           R"(a2 "runtime" RT "semantic_ir" IR)",
           R"(a3 "notes" a1 "x" 9f 01 f6 ff "semantic_ir" IR "runtime" RT)",
           R"(bf b"semantic_ir" IR d9d9f7 b"runtime" RT ff)",
           R"(d9d9f7 a2 "semantic_ir" IR "runtime" RT 00 ff "trailing")",
       }) {
    try {
      const OptimizedModel loaded = load(with_payload(spelled));
      // Writing again gives the one standard form, so nothing of the accepted spelling, unknown
      // keys included, is kept.
      EXPECT_EQ(loaded.serialize_compiled(), written) << spelled;
    } catch (const std::exception& e) {
      ADD_FAILURE() << spelled << ": " << e.what();
    }
  }
}

TEST_F(CompiledArtifact, NestingAtTheExactBudget) {
  // The payload map holds one unit; an unknown key's value may nest 255
  // arrays, and forest runtimes 85 levels of three units each.
  auto nested_arrays = [](int depth) {
    std::string text;
    // Starts at 1 because the final 80, an empty array, is itself a level: depth 255 is 254 times
    // 81 and then 80.
    for (int i = 1; i < depth; ++i) text += "81 ";
    return text + "80";
  };
  auto nested_forests = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"(a1 "ForestRegressor" a1 "trees" 81 )";
    // Cuts the last "81 " (three characters) and puts an empty array in its place, so the
    // innermost level still opens two maps and one array, three units.
    return text.substr(0, text.size() - 3) + "80";
  };
  EXPECT_NO_THROW(load(with_payload(R"(a3 "semantic_ir" IR "runtime" RT "notes" )" + nested_arrays(255))));
  // Both accepted payloads use 256 units: 1 for the payload map plus 255 arrays, or 1 plus 85 * 3.
  // One array more makes 257 and one forest level more makes 259, and both are refused below.
  EXPECT_NO_THROW(load(with_payload(R"(a2 "semantic_ir" IR "runtime" )" + nested_forests(85))));
  for (const std::string& spelled : {R"(a3 "semantic_ir" IR "runtime" RT "notes" )" + nested_arrays(256),
                                     R"(a2 "semantic_ir" IR "runtime" )" + nested_forests(86)}) {
    EXPECT_EQ(training_fixtures::message_of<CompiledArtifactError>([&] { load(with_payload(spelled)); }),
              "Failed to decode compiled artifact: RecursionLimitExceeded.");
  }
}

TEST_F(CompiledArtifact, DocumentAndCoreCountErrors) {
  gc::ir::ModelPackageIr future = gc::ir::model_to_ir(model);
  // Only the version differs from a document that loads, so the refusal can come from nothing
  // else.
  future.ir_version = "9.0.0";
  const Bytes refused_document =
      concat({kHeader, spell(R"(a2 "semantic_ir")"), document_bytes(future), spell(R"("runtime")"), runtime});
  // The expected text is taken from model_from_ir itself, so the artifact error must pass that
  // message on without a prefix of its own.
  std::string ir_text;
  try {
    gc::ir::model_from_ir(future);
  } catch (const gc::ir::IrError& error) {
    ir_text = error.what();
  }
  // Had the document been accepted, the text would be empty and the comparisons below would have
  // nothing to expect.
  ASSERT_FALSE(ir_text.empty());
  const std::uint64_t available = gravelwick_data::physical_core_count();
  // The second case has both a refused document and zero cores and must report the document, which
  // fixes the order of the two checks. The core message names this machine's count, so it is built
  // at run time.
  error_cases::expect_errors<CompiledArtifactError>({
      {"document refused", [&] { load(refused_document); }, Kind::Ir, ir_text},
      {"document refused before the core count", [&] { load(refused_document, 0); }, Kind::Ir, ir_text},
      {"no cores", [&] { load(written, 0); }, Kind::Optimize,
       "Requested 0 physical cores, but the available physical core count is " + std::to_string(available) + "."},
  });
}

TEST_F(CompiledArtifact, ExecutorTakesTheRequestedCoresUpToTheAvailable) {
  const std::size_t available = gravelwick_data::physical_core_count();
  EXPECT_EQ(load(written, std::nullopt).executor().threads(), available);
  EXPECT_EQ(load(written, 1).executor().threads(), 1u);
  // With one thread no pool is created, so pool() is null.
  EXPECT_EQ(load(written, 1).executor().pool(), nullptr);
  // A request above the available count is lowered to it, not refused; zero is the request that
  // fails, as tested above.
  EXPECT_EQ(load(written, available + 5).executor().threads(), available);
}

// Layouts are taken as stored; one that breaks the layout invariants loads,
// and the prediction that meets the broken step stops with an internal error.
TEST_F(CompiledArtifact, BrokenLayoutsLoadAndFailWhenPredicting) {
  // Some of these leave a list empty, with no nodes, no trees or no leaf values. The others hold
  // one branching node and no leaf, so no walk through them can end at a value.
  const std::vector<std::string> broken = {
      R"(a1 "BinaryRegressor" a1 "nodes" 81 a1 "Branch" 84 00 00 09 f5)",
      R"(a1 "BinaryRegressor" a1 "nodes" 80)",
      R"(a1 "ForestRegressor" a1 "trees" 80)",
      R"(a1 "StandardClassifier" a3 "nodes" 81 a1 "Binary" 83 00 00 82 00 00 "root" 00 "class_labels" 81 f9 3c00)",
      R"(a1 "ObliviousRegressor" a3 "feature_indices" 80 "threshold_bins" 80 "leaf_values" 80)",
  };
  for (const std::string& layout : broken) {
    // The document is the valid one, so the runtime part is the only difference from `written`.
    const Bytes bytes = concat({kHeader, spell(R"(a2 "semantic_ir")"), document, spell(R"("runtime")"), spell(layout)});
    // The optional is declared outside the macro so that the loaded model outlives the statement
    // that checks the load.
    std::optional<OptimizedModel> loaded;
    ASSERT_NO_THROW(loaded.emplace(load(bytes))) << layout;
    EXPECT_FALSE(loaded->layout_valid()) << layout;
    // One row and a batch of 300 must both stop with the same kind of error, so the check may not
    // depend on how many rows are predicted together.
    for (const std::vector<std::vector<double>>& rows :
         {std::vector<std::vector<double>>{{0.5}}, std::vector<std::vector<double>>(300, {0.5})}) {
      EXPECT_THROW(loaded->predict_rows(rows), gravelwick_data::InternalError) << layout << " rows " << rows.size();
    }
  }
}

}  // namespace

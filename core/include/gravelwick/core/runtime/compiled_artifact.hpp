#pragma once
// The compiled artifact: an 8-byte header ("GWCA", format version 1 and
// backend 1 as little-endian u16) followed by one CBOR map holding the model
// document under "semantic_ir" and the compiled layouts under "runtime".
//
// Writing and reading live on OptimizedModel (serialize_compiled,
// deserialize_compiled); this header holds the payload record and its reader.
#include <cstddef>
#include <cstdint>

#include "gravelwick/core/ir/package.hpp"
#include "gravelwick/core/runtime/layouts.hpp"

namespace gravelwick_core {

namespace ir {
class CborReader;
}  // namespace ir

inline constexpr std::size_t kCompiledArtifactHeaderSize = 8;
inline constexpr std::uint16_t kCompiledArtifactVersion = 1;
inline constexpr std::uint16_t kCompiledArtifactBackend = 1;

// The CBOR body of a compiled artifact.
struct CompiledArtifactPayload {
  ir::ModelPackageIr semantic_ir;
  OptimizedRuntime runtime;
};

// Reads the payload map at the reader's position: tags before it skipped, a
// map of definite or indefinite length whose keys (texts or byte strings) are
// matched byte for byte; "semantic_ir" and "runtime" in either order, each at
// most once (a repeat is refused before its value is read), any other key's
// value skipped; then "semantic_ir", else "runtime", reported if missing.
// Throws CborReadError.
CompiledArtifactPayload read_compiled_artifact_payload_cbor(ir::CborReader& reader);

}  // namespace gravelwick_core

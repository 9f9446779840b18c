// The compiled artifact: header, payload map, and the optimized model's
// writing and reading of it.
#include "gravelwick/core/runtime/compiled_artifact.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "gravelwick/core/ir/cbor.hpp"
#include "gravelwick/core/ir/cbor_reader.hpp"
#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/ir/plain_record_readers.hpp"
#include "gravelwick/core/ir/reader_text.hpp"
#include "gravelwick/core/ir/write.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick/data/parallel.hpp"

namespace gravelwick_core {

namespace {

// Packs an optimized model into one byte string and restores it. Writing emits four magic bytes,
// the version and the backend as little-endian 16-bit fields, then a CBOR map holding the model's
// IR and its runtime layout. Reading checks the header before touching the payload, decodes the
// map, rebuilds the model from the IR and hands the decoded runtime to the new OptimizedModel
// beside a fresh executor. Errors from CBOR decoding, IR conversion and executor creation are
// rethrown as CompiledArtifactError.
constexpr std::array<std::uint8_t, 4> kMagic = {'G', 'W', 'C', 'A'};

// The low byte comes first whatever the host's byte order: bytes 01 02 read as 0x0201, which is
// 513.
std::uint16_t little_endian_u16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The header checks, in order: length, magic, version, backend.
void check_header(std::span<const std::uint8_t> bytes) {
  // Must come first: the reads below use fixed offsets and do no bounds check of their own.
  if (bytes.size() < kCompiledArtifactHeaderSize) {
    throw CompiledArtifactError::too_short(kCompiledArtifactHeaderSize, bytes.size());
  }
  std::array<std::uint8_t, 4> magic;
  std::copy_n(bytes.begin(), magic.size(), magic.begin());
  if (magic != kMagic) throw CompiledArtifactError::invalid_magic(magic);
  const std::uint16_t version = little_endian_u16(bytes.data() + 4);
  // An exact match is required, so both older and newer versions are refused.
  if (version != kCompiledArtifactVersion) throw CompiledArtifactError::unsupported_version(version);
  const std::uint16_t backend = little_endian_u16(bytes.data() + 6);
  if (backend != kCompiledArtifactBackend) throw CompiledArtifactError::unsupported_backend(backend);
}

CompiledArtifactPayload read_payload(std::span<const std::uint8_t> payload) {
  try {
    ir::CborReader reader(payload);
    return read_compiled_artifact_payload_cbor(reader);
  } catch (const ir::CborReadError& error) {
    throw CompiledArtifactError::decode(error.diagnostic());
  }
}

}  // namespace

// Takes the two known keys in either order; each must appear exactly once.
CompiledArtifactPayload read_compiled_artifact_payload_cbor(ir::CborReader& reader) {
  using Type = ir::CborHeader::Type;
  const ir::CborHeader header = reader.read_header_skipping_tags();
  if (header.type != Type::Map) ir::CborReader::fail_type(header, "map");
  ir::CborReader::Nesting nesting(reader);
  std::optional<ir::ModelPackageIr> semantic_ir;
  std::optional<OptimizedRuntime> runtime;
  ir::CborReader::Items items = ir::CborReader::items_of(header);
  while (reader.next_item(items)) {
    const std::string_view key = reader.read_key();
    if (key == "semantic_ir") {
      // Tested before the value is read, so a repeated key is refused without decoding its second
      // value.
      if (semantic_ir) ir::CborReader::fail_semantic(ir::duplicate_field_message("semantic_ir"));
      semantic_ir = ir::read_model_package_ir_cbor(reader);
    } else if (key == "runtime") {
      if (runtime) ir::CborReader::fail_semantic(ir::duplicate_field_message("runtime"));
      runtime = OptimizedRuntime::deserialize(reader);
    } else {
      // The value of an unknown key still has to be consumed, or the next read_key would start on
      // it.
      reader.skip_value();
    }
  }
  // Both optionals are dereferenced below, so each must be set by here; an empty map reports
  // semantic_ir first.
  if (!semantic_ir) ir::CborReader::fail_semantic(ir::missing_field_message("semantic_ir"));
  if (!runtime) ir::CborReader::fail_semantic(ir::missing_field_message("runtime"));
  return CompiledArtifactPayload{std::move(*semantic_ir), std::move(*runtime)};
}

std::vector<std::uint8_t> OptimizedModel::serialize_compiled() const {
  const ir::ModelPackageIr document = ir::model_to_ir(model_);
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  for (const std::uint16_t field : {kCompiledArtifactVersion, kCompiledArtifactBackend}) {
    // Mirrors little_endian_u16: 0x0102 is written as 02 01.
    out.push_back(static_cast<std::uint8_t>(field & 0xff));
    out.push_back(static_cast<std::uint8_t>(field >> 8));
  }
  // Writing into memory cannot fail short of allocation failure, which
  // propagates as std::bad_alloc like everywhere else.
  CborEncoder encoder(out);
  // The count must equal the number of key and value pairs written below.
  encoder.map_header(2);
  encoder.text("semantic_ir");
  ir::serialize(document, encoder);
  encoder.text("runtime");
  runtime_.serialize(encoder);
  return out;
}

OptimizedModel OptimizedModel::deserialize_compiled(std::span<const std::uint8_t> bytes,
                                                    std::optional<std::uint64_t> physical_cores) {
  check_header(bytes);
  CompiledArtifactPayload payload = read_payload(bytes.subspan(kCompiledArtifactHeaderSize));
  // The lambda lets the model be initialized inside a try block yet outlive it. Only semantic_ir
  // is moved from here; payload.runtime is still needed at the end.
  Model model = [&] {
    try {
      return ir::model_from_ir(std::move(payload.semantic_ir));
    } catch (const ir::IrError& error) {
      throw CompiledArtifactError::ir(error);
    }
  }();
  // A reported count of zero becomes one, so the min below cannot give zero threads.
  const std::uint64_t available = std::max<std::uint64_t>(gravelwick_data::physical_core_count(), 1);
  const std::uint64_t requested = physical_cores.value_or(available);
  // Leaving the count out means all available cores; an explicit zero is an error.
  if (requested == 0) {
    throw CompiledArtifactError::optimize(OptimizeError::invalid_physical_core_count(0, available));
  }
  InferenceExecutor executor = [&] {
    try {
      // Requests are capped: 16 on an 8-core machine gives 8.
      return InferenceExecutor::create(static_cast<std::size_t>(std::min(available, requested)));
    } catch (const OptimizeError& error) {
      throw CompiledArtifactError::optimize(error);
    }
  }();
  return OptimizedModel(std::move(model), std::move(payload.runtime), std::move(executor));
}

}  // namespace gravelwick_core

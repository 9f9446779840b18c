#pragma once
// What every input to the document readers must satisfy, shared by the fuzz
// targets and the regression test that replays kept inputs: reading either
// succeeds or fails with the reader's own error (never anything else), and a
// document that reads is written and read back to the same document.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gravelwick/core/ir/cbor_reader.hpp"
#include "gravelwick/core/ir/json_text_reader.hpp"
#include "gravelwick/core/ir/plain_record_readers.hpp"
#include "gravelwick/core/ir/write.hpp"

namespace gravelwick_fuzz {

// Returns false when the input broke a property; reader failures are fine.
inline bool check_json_document(std::string_view text) {
  namespace ir = gravelwick_core::ir;
  ir::ModelPackageIr document;
  try {
    document = ir::read_model_package_ir_json_text(text);
  } catch (const ir::JsonReadError& e) {
    return e.has_position() && !e.message().empty();
  }
  const std::string written = ir::to_json(document);
  try {
    return ir::to_json(ir::read_model_package_ir_json_text(written)) == written &&
           ir::to_json(ir::read_model_package_ir_json_text(ir::to_json_pretty(document))) == written;
  } catch (const ir::JsonReadError&) {
    return false;
  }
}

// The payload map has taken one unit of the budget when the document starts.
inline bool check_cbor_document(std::span<const std::uint8_t> bytes) {
  namespace ir = gravelwick_core::ir;
  ir::ModelPackageIr document;
  try {
    ir::CborReader reader(bytes, ir::CborReader::kDefaultNestingBudget - 1);
    document = ir::read_model_package_ir_cbor(reader);
    if (reader.nesting_budget() != ir::CborReader::kDefaultNestingBudget - 1) return false;
  } catch (const ir::CborReadError& e) {
    return !e.diagnostic().empty();
  }
  const std::vector<std::uint8_t> written = ir::to_cbor(document);
  try {
    ir::CborReader again(written);
    return ir::to_cbor(ir::read_model_package_ir_cbor(again)) == written && again.at_end();
  } catch (const ir::CborReadError&) {
    return false;
  }
}

}  // namespace gravelwick_fuzz

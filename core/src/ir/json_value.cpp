// The JSON value tree and its builder.
#include "gravelwick/core/ir/json_value.hpp"

#include <cmath>
#include <utility>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_core {

// Returns nullptr both when this value is not an object and when the name is absent. Otherwise the
// pointer leads into the tree and lives no longer than the member.
const JsonValue* JsonValue::find(std::string_view name) const {
  const auto* object = std::get_if<Object>(&value);
  if (object == nullptr) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &it->second;
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.value == b.value; }

void JsonValueWriter::begin_object(std::size_t /*member_count*/) {
  // `open_` holds raw pointers into the tree. `place` adds only to the last one, so the enclosing
  // containers stay where they are while an inner one is filled.
  open_.push_back(place(JsonValue{JsonValue::Object{}}));
}

void JsonValueWriter::begin_array(std::size_t element_count) {
  JsonValue::Array elements;
  elements.reserve(element_count);
  open_.push_back(place(JsonValue{std::move(elements)}));
}

void JsonValueWriter::number(double value) {
  // JSON has no NaN or infinity, so a default-constructed value takes their place.
  if (std::isfinite(value)) {
    place(JsonValue{value});
  } else {
    place(JsonValue{});
  }
}

JsonValue* JsonValueWriter::place(JsonValue v) {
  // With nothing open the value becomes the root, replacing any earlier one.
  if (open_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  JsonValue* top = open_.back();
  if (auto* array = std::get_if<JsonValue::Array>(&top->value)) {
    array->push_back(std::move(v));
    return &array->back();
  }
  auto* object = std::get_if<JsonValue::Object>(&top->value);
  GW_CHECK(object != nullptr, "value tree containers are arrays or objects");
  // Uses the current `key_`, which must be set beforehand. A repeated key overwrites, so the last
  // value wins.
  auto [it, inserted] = object->insert_or_assign(key_, std::move(v));
  return &it->second;
}

}  // namespace gravelwick_core

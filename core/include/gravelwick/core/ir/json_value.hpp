#pragma once
// In-memory JSON value tree. Objects keep their members sorted by name in
// ascending byte order, so a tree keeps names and values but not the order
// the members were written in.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gravelwick_core {

struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  std::variant<std::nullptr_t, bool, std::uint64_t, double, std::string, Array, Object> value = nullptr;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  // The member `name` of an object, or nullptr (also when this is no object).
  const JsonValue* find(std::string_view name) const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);
};

// Builds a JsonValue through the writer interface that JsonWriter offers too
// (begin/end of objects and arrays, member names, scalars), so the record
// writers can produce value trees. A non-finite double becomes null.
class JsonValueWriter {
 public:
  void begin_object(std::size_t member_count);
  void end_object() { open_.pop_back(); }
  void begin_array(std::size_t element_count);
  void end_array() { open_.pop_back(); }
  void key(std::string_view name) { key_.assign(name); }

  void string(std::string_view text) { place(JsonValue{std::string(text)}); }
  void unsigned_integer(std::uint64_t value) { place(JsonValue{value}); }
  void number(double value);
  void boolean(bool value) { place(JsonValue{value}); }
  void null() { place(JsonValue{}); }

  // The finished tree (null when nothing was written).
  JsonValue take() { return std::move(root_); }

 private:
  // Puts `v` where the next value goes and returns its final address.
  JsonValue* place(JsonValue v);

  JsonValue root_;
  std::vector<JsonValue*> open_;  // containers being filled, innermost last
  std::string key_;               // name of the next object member
};

}  // namespace gravelwick_core

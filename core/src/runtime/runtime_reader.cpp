// Reading the stored layouts from the payload's CBOR reader.
//
// Enumerations are one-pair maps {variant name: content}. A struct variant's
// content is a map of its fields by name (any order, unknown keys skipped) or
// an array of its fields by position; elements after the last field are read
// and dropped so that the enclosing list stays in step. Every map and array
// entered takes a unit of the payload's nesting budget while it is read.
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gravelwick/core/ir/cbor_reader.hpp"
#include "gravelwick/core/ir/reader_text.hpp"
#include "gravelwick/core/runtime/layouts.hpp"

namespace gravelwick_core {

namespace {

using ir::CborHeader;
using ir::CborReader;
using ir::CborReadError;
using Type = CborHeader::Type;

// ---------------------------------------------------------------------------
// Common encodings
//
// The writer's own form (short text keys and names, integers in their
// shortest form, double or single floats, false and true) is recognised by
// its bytes and consumed directly; anything else goes through the reader's
// general readings, which also report the failures.

// Consumes a text string holding exactly `text` (shorter than 24 bytes) when
// the input continues with it.
bool take_text_if(CborReader& reader, std::string_view text) {
  // A short CBOR text is one head byte, 0x60 plus its length, followed by the characters: "nodes"
  // is 0x65 and five more bytes. The longest field name matched here, "fallback_probabilities",
  // has 22 characters and so still fits that form.
  const std::span<const std::uint8_t> rest = reader.remaining();
  // The size test comes first because it guards both rest[0] and the memcmp: "nodes" needs six
  // bytes left. On a mismatch nothing has been consumed, so the caller can read the same key again
  // through read_key.
  if (rest.size() <= text.size() || rest[0] != 0x60 + text.size() ||
      std::memcmp(rest.data() + 1, text.data(), text.size()) != 0) {
    return false;
  }
  reader.take_bytes(text.size() + 1);
  return true;
}

// Most significant byte first, as CBOR stores numbers: the bytes 01 2c give 1, then 1 * 256 + 44 =
// 300. A width above 8 would shift the leading bytes out of the result.
std::uint64_t big_endian(const std::uint8_t* bytes, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

std::uint64_t read_word(CborReader& reader) {
  const std::span<const std::uint8_t> rest = reader.remaining();
  // Initial bytes 0x00 to 0x1b are the unsigned integers: below 24 the byte is the value itself,
  // and 24 to 27 announce 1, 2, 4 or 8 value bytes.
  if (!rest.empty() && rest[0] <= 0x1b) {
    const std::uint8_t initial = rest[0];
    if (initial < 24) {
      reader.take_bytes(1);
      return initial;
    }
    // 24, 25, 26 and 27 give 1 << 0 to 1 << 3, that is widths 1, 2, 4 and 8. An input too short
    // for the head byte plus the width is left unconsumed for read_unsigned to deal with.
    const std::size_t width = std::size_t{1} << (initial - 24);
    if (rest.size() > width) {
      reader.take_bytes(width + 1);
      // `rest` was taken before the bytes were consumed, so it still starts at the head byte and
      // the value begins at offset 1.
      return big_endian(rest.data() + 1, width);
    }
  }
  return reader.read_unsigned();
}

std::uint16_t read_u16(CborReader& reader) {
  const std::span<const std::uint8_t> rest = reader.remaining();
  // Stops at 0x19, the two-byte form, so the cast below cannot lose bits: 19 01 00 gives 256. The
  // four- and eight-byte forms go to the reader's own read_u16, even when their value is small.
  if (!rest.empty() && rest[0] <= 0x19) {
    const std::uint8_t initial = rest[0];
    if (initial < 24) {
      reader.take_bytes(1);
      return initial;
    }
    const std::size_t width = initial == 0x18 ? 1 : 2;
    if (rest.size() > width) {
      reader.take_bytes(width + 1);
      return static_cast<std::uint16_t>(big_endian(rest.data() + 1, width));
    }
  }
  return reader.read_u16();
}

double read_f64(CborReader& reader) {
  const std::span<const std::uint8_t> rest = reader.remaining();
  // 0xfb heads an eight-byte double, whose bits are taken over unchanged, so negative zero keeps
  // its sign. Half floats and other items fall through to read_float.
  if (rest.size() >= 9 && rest[0] == 0xfb) {
    reader.take_bytes(9);
    return std::bit_cast<double>(big_endian(rest.data() + 1, 8));
  }
  if (rest.size() >= 5 && rest[0] == 0xfa) {
    // The eight bits above the 23 fraction bits are the exponent. For 3f c0 00 00 they are 0x7f,
    // so the value is an ordinary 1.5, which widens to double exactly.
    const auto bits = static_cast<std::uint32_t>(big_endian(rest.data() + 1, 4));
    // Infinities and NaNs go through the reader, which keeps NaN payloads.
    if (((bits >> 23) & 0xff) != 0xff) {
      reader.take_bytes(5);
      return static_cast<double>(std::bit_cast<float>(bits));
    }
  }
  return reader.read_float();
}

bool read_boolean(CborReader& reader) {
  const std::span<const std::uint8_t> rest = reader.remaining();
  // 0xf4 is CBOR's false and 0xf5 its true; both are a single byte.
  if (!rest.empty() && (rest[0] == 0xf4 || rest[0] == 0xf5)) {
    reader.take_bytes(1);
    return rest[0] == 0xf5;
  }
  return reader.read_bool();
}

// ---------------------------------------------------------------------------
// Enumerations

constexpr std::array<std::string_view, 9> kRuntimeNames = {
    "BinaryClassifier", "StandardClassifier",      "ObliviousClassifier",
    "BinaryRegressor",  "ObliviousRegressor",      "ForestClassifier",
    "ForestRegressor",  "BoostedBinaryClassifier", "BoostedRegressor"};
// The order matters, because read_enumeration passes on only the position and the deserialize
// functions below take position 0 as Leaf.
constexpr std::array<std::string_view, 2> kBinaryNodeNames = {"Leaf", "Branch"};
constexpr std::array<std::string_view, 3> kClassifierNodeNames = {"Leaf", "Binary", "Multiway"};

// "`A` or `B`" for two names, "one of `A`, `B`, `C`" for more.
std::string expected_variants(std::span<const std::string_view> names) {
  // The two kinds of node list show both forms: "`Leaf` or `Branch`" against "one of `Leaf`,
  // `Binary`, `Multiway`".
  std::string out = names.size() == 2 ? "" : "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out.append("`").append(names[i]).append("`");
  }
  return out;
}

// Reads an enumeration value and hands the matched variant's position to
// `read_content`, which reads the content while the value's budget unit is
// held. A text where the value begins is refused like any other non-map.
template <class ReadContent>
auto read_enumeration(CborReader& reader, std::span<const std::string_view> names, ReadContent&& read_content) {
  // The fast path compares the head of a one-pair map (0xa1) and a short text key in place.
  // {"Leaf": ...} starts a1 64 and four letters, six bytes in all, which is names[i].size() + 2.
  // Every name must stay below 24 characters for 0x60 plus its length to be a valid head; the
  // longest now, "BoostedBinaryClassifier", has 23.
  const std::span<const std::uint8_t> rest = reader.remaining();
  if (!rest.empty() && rest[0] == 0xa1) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (rest.size() > names[i].size() + 1 && rest[1] == 0x60 + names[i].size() &&
          std::memcmp(rest.data() + 2, names[i].data(), names[i].size()) == 0) {
        // The unit is held by a local object, so it is released only after read_content has
        // returned. Reading the content outside this scope would leave nested values uncounted.
        CborReader::Nesting nesting(reader);
        reader.take_bytes(names[i].size() + 2);
        return read_content(i);
      }
    }
  }
  // Nothing was consumed above, so the general path starts again at the same byte. It also accepts
  // tags in front of the map and other encodings of the key, but still refuses an
  // indefinite-length map and any pair count other than one.
  const CborHeader header = reader.read_header_skipping_tags();
  if (header.type != Type::Map || header.indefinite || header.argument != 1) {
    CborReader::fail_type(header, "enum");
  }
  CborReader::Nesting nesting(reader);
  const std::string_view name = reader.read_key();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (name == names[i]) return read_content(i);
  }
  CborReader::fail_semantic("unknown variant `" + ir::utf8_lossy(name) + "`, expected " +
                            expected_variants(names));
}

// A byte string where a list of enumeration values belongs: its first byte
// is refused with the enumeration's text.
template <class T>
auto reject_byte(std::string_view enumeration) {
  // The return type is spelled out because the body has no return statement to deduce it from,
  // while read_list needs a converter that yields an element. The lambda keeps only a view of the
  // text, so callers must pass text that outlives it, such as the literals used below.
  return [enumeration](std::uint8_t byte) -> T {
    CborReader::fail_semantic(ir::invalid_type_message(ir::integer_description(byte), enumeration));
  };
}

// ---------------------------------------------------------------------------
// Field readings

std::vector<double> read_floats(CborReader& reader) {
  // The second callable serves a list given as a byte string, where each byte stands for its
  // number: 7 becomes 7.0. read_words and read_u16s work the same way.
  return reader.read_list<double>([&] { return read_f64(reader); },
                                  [](std::uint8_t byte) { return static_cast<double>(byte); });
}

std::vector<std::uint64_t> read_words(CborReader& reader) {
  return reader.read_list<std::uint64_t>([&] { return read_word(reader); },
                                         [](std::uint8_t byte) { return std::uint64_t{byte}; });
}

std::vector<std::uint16_t> read_u16s(CborReader& reader) {
  return reader.read_list<std::uint16_t>([&] { return read_u16(reader); },
                                         [](std::uint8_t byte) { return std::uint16_t{byte}; });
}

// Probability rows: a list of lists of floats; a byte string's first byte is
// no row.
std::vector<std::vector<double>> read_rows(CborReader& reader) {
  // Only the outer list refuses bytes. Each inner row goes through read_floats, so a row itself
  // may be a byte string.
  return reader.read_list<std::vector<double>>([&] { return read_floats(reader); },
                                               reject_byte<std::vector<double>>("a sequence"));
}

std::vector<OptimizedRuntime> read_trees(CborReader& reader) {
  // This closes a recursion: deserialize reads a forest or boosted layout, which reads its trees
  // here, which calls deserialize again. The budget units held by the enclosing maps and arrays
  // are what limits its depth.
  return reader.read_list<OptimizedRuntime>([&] { return OptimizedRuntime::deserialize(reader); },
                                            reject_byte<OptimizedRuntime>("enum OptimizedRuntime"));
}

template <class Node>
std::vector<Node> read_nodes(CborReader& reader, std::string_view enumeration) {
  // `enumeration` is used only in the failure text; the choice of node format comes from
  // Node::deserialize.
  return reader.read_list<Node>([&] { return Node::deserialize(reader); }, reject_byte<Node>(enumeration));
}

// The [left, right] pair of a binary classifier node: an array whose first
// two elements are the children (later ones read and dropped), or a byte
// string whose first two bytes are.
void read_children(CborReader& reader, std::uint64_t (&children)[2]) {
  constexpr std::string_view kPair = "an array of length 2";
  // Unlike a struct variant's content, the pair may have tags in front of it.
  const CborHeader header = reader.read_header_skipping_tags();
  if (header.type == Type::Array) {
    CborReader::Nesting nesting(reader);
    CborReader::Items items = CborReader::items_of(header);
    // On a missing element `i` is also the number of elements found, so a one-element array is
    // reported with length 1.
    for (std::uint64_t i = 0; i < 2; ++i) {
      if (!reader.next_item(items)) CborReader::fail_semantic(ir::invalid_length_message(i, kPair));
      children[i] = read_word(reader);
    }
    while (reader.next_item(items)) reader.skip_value();
    return;
  }
  if (header.type == Type::Bytes) {
    const std::string bytes = reader.gather_bytes(header);
    if (bytes.size() < 2) CborReader::fail_semantic(ir::invalid_length_message(bytes.size(), kPair));
    // The cast through uint8_t keeps high bytes positive. Where char is signed, 0xff would
    // otherwise widen to a huge index instead of 255.
    children[0] = static_cast<std::uint8_t>(bytes[0]);
    children[1] = static_cast<std::uint8_t>(bytes[1]);
    return;
  }
  CborReader::fail_type(header, "array");
}

// ---------------------------------------------------------------------------
// Struct variants

template <std::size_t N>
struct StructShape {
  // The position in this list is the index handed to read_field, the bit in the map form's mask
  // and the place in the array form. Reordering the names therefore changes the stored format and
  // needs the matching switch changed too.
  std::array<std::string_view, N> fields;
  std::string_view expected;  // names the variant in type failures of its content
  std::string_view length;    // expected text of a too-short array form
};

// "integer `{}` as u128" for a bignum of `magnitude`, "integer `{}` as i128"
// for a negative one (-1 - magnitude; magnitudes from 2^127 are too large).
std::string describe_bignum(bool negative, unsigned __int128 magnitude) {
  if (!negative) return "integer `" + ir::uint128_text(magnitude) + "` as u128";
  // -1 - magnitude must fit a signed 128-bit integer. The largest magnitude that passes, 2^127 -
  // 1, gives exactly the minimum, -2^127.
  if (magnitude >> 127) CborReader::fail_semantic("integer too large");
  return "integer `" + ir::int128_text(-1 - static_cast<__int128>(magnitude)) + "` as i128";
}

// Refuses an item that is neither a map nor an array where a struct
// variant's content belongs. Such items are described by their value, not
// only by their header.
[[noreturn]] void fail_struct_content(CborReader& reader, const CborHeader& header, std::string_view expected) {
  std::string found;
  switch (header.type) {
    case Type::Break:
      CborReader::fail_type(header, "non-break");
    case Type::Simple:
      // Simple values 20 to 23 are false, true, null and undefined. The last two are both
      // described as "Option value", and numbers outside the range are refused as unknown.
      if (header.argument < 20 || header.argument > 23) CborReader::fail_type(header, "known simple value");
      found = header.argument >= 22 ? "Option value" : CborReader::describe(header);
      break;
    case Type::Negative:
      // With the top bit set, -1 - argument lies below the 64-bit minimum: argument 2^63 stands
      // for -2^63 - 1. Widening before the subtraction keeps it from wrapping.
      found = header.argument >> 63 ? "integer `" + ir::int128_text(-1 - static_cast<__int128>(header.argument)) +
                                          "` as i128"
                                    : CborReader::describe(header);
      break;
    case Type::Text:
      found = ir::describe_text_value(reader.gather_text(header));
      break;
    case Type::Bytes:
      found = "byte array";
      break;
    case Type::Tag: {
      // Tags 2 and 3 mark positive and negative bignums. The content is only peeked at, so
      // anything but a definite byte string of at most 16 bytes, the most a 128-bit magnitude
      // holds, stays unread and is handled as an ordinary tag.
      if (header.argument == 2 || header.argument == 3) {
        const CborHeader content = reader.peek_header();
        if (content.type == Type::Bytes && !content.indefinite && content.argument <= 16) {
          reader.read_header();
          // The content's header has to be consumed first so that take_bytes starts at the digits.
          // Bytes 01 00 give magnitude 256, described as 256 under tag 2 and as -257 under tag 3.
          // An empty string gives 0, or -1 under tag 3.
          unsigned __int128 magnitude = 0;
          for (const char byte : reader.take_bytes(content.argument)) {
            magnitude = (magnitude << 8) | static_cast<std::uint8_t>(byte);
          }
          found = describe_bignum(header.argument == 3, magnitude);
          break;
        }
      }
      // Any other tag is entered (taking a unit of the budget) and refused.
      CborReader::Nesting nesting(reader);
      found = "enum";
      break;
    }
    default:
      found = CborReader::describe(header);
      break;
  }
  CborReader::fail_semantic(ir::invalid_type_message(found, expected));
}

// Reads a struct variant's content with `read_field(index, value)` reading
// field `index` into `value`. No tag is skipped in front of the content.
template <class Value, std::size_t N, class ReadField>
Value read_struct_variant(CborReader& reader, const StructShape<N>& shape, ReadField&& read_field) {
  static_assert(N <= 32, "fields are tracked in a 32-bit mask");
  const CborHeader header = reader.read_header();
  // The defaults never reach a caller: the map form returns only once every field was given, and
  // the array form reads all N in turn.
  Value value{};
  if (header.type == Type::Map) {
    CborReader::Nesting nesting(reader);
    CborReader::Items items = CborReader::items_of(header);
    // Bit f is set once field f has been met.
    std::uint32_t given = 0;
    while (reader.next_item(items)) {
      // The writer's order: the first field not given yet comes next.
      const std::size_t next = static_cast<std::size_t>(std::countr_one(given));
      // With fields 0 and 1 read, `given` is 0b011 and `next` is 2, so a Branch tries "jump_index"
      // first. `next` is N when all fields are in, hence the bound check before indexing. A
      // repeated key cannot match here, because `next` is always a field not yet given; it reaches
      // the duplicate check below.
      if (next < N && take_text_if(reader, shape.fields[next])) {
        given |= std::uint32_t{1} << next;
        read_field(next, value);
        continue;
      }
      const std::string_view key = reader.read_key();
      std::size_t field = 0;
      while (field < N && shape.fields[field] != key) ++field;
      // The value of an unknown key has to be consumed as well, otherwise the next turn would take
      // that value for a key.
      if (field == N) {
        reader.skip_value();
        continue;
      }
      // Tested before the value is read, so a second occurrence never overwrites the first.
      if (given & (std::uint32_t{1} << field)) {
        CborReader::fail_semantic(ir::duplicate_field_message(shape.fields[field]));
      }
      given |= std::uint32_t{1} << field;
      read_field(field, value);
    }
    // Runs in field order, so with several fields absent the first one in the shape is reported,
    // whatever order the map used.
    for (std::size_t field = 0; field < N; ++field) {
      if (!(given & (std::uint32_t{1} << field))) {
        CborReader::fail_semantic(ir::missing_field_message(shape.fields[field]));
      }
    }
    return value;
  }
  if (header.type == Type::Array) {
    CborReader::Nesting nesting(reader);
    CborReader::Items items = CborReader::items_of(header);
    // `field` doubles as the count of elements found: a Branch given as [4, 7] fails with length
    // 2. Unlike the map form, no element may be left out before the last field.
    for (std::size_t field = 0; field < N; ++field) {
      if (!reader.next_item(items)) CborReader::fail_semantic(ir::invalid_length_message(field, shape.length));
      read_field(field, value);
    }
    while (reader.next_item(items)) reader.skip_value();
    return value;
  }
  fail_struct_content(reader, header, shape.expected);
}

// The Branch of the two flat binary layouts.
OptimizedBranch read_branch(CborReader& reader, const StructShape<4>& shape) {
  // The values are stored as read. Whether jump_index lies inside the node list is not tested
  // here; flat_leaf checks each index as it walks.
  return read_struct_variant<OptimizedBranch>(reader, shape, [&](std::size_t field, OptimizedBranch& branch) {
    switch (field) {
      case 0: branch.feature_index = read_word(reader); break;
      case 1: branch.threshold_bin = read_u16(reader); break;
      case 2: branch.jump_index = read_word(reader); break;
      default: branch.jump_if_greater = read_boolean(reader); break;
    }
  });
}

// Both Branch types have the same fields and share read_branch; the two shapes differ only in the
// type named by their failure texts.
constexpr std::array<std::string_view, 4> kBranchFields = {"feature_index", "threshold_bin", "jump_index",
                                                           "jump_if_greater"};
constexpr StructShape<4> kRegressorBranch{kBranchFields, "struct variant OptimizedBinaryRegressorNode::Branch",
                                          "struct variant OptimizedBinaryRegressorNode::Branch with 4 elements"};
constexpr StructShape<4> kClassifierBranch{kBranchFields, "struct variant OptimizedBinaryClassifierNode::Branch",
                                           "struct variant OptimizedBinaryClassifierNode::Branch with 4 elements"};
constexpr StructShape<3> kBinary{{"feature_index", "threshold_bin", "children"},
                                 "struct variant OptimizedClassifierNode::Binary",
                                 "struct variant OptimizedClassifierNode::Binary with 3 elements"};
constexpr StructShape<4> kMultiway{{"feature_index", "child_lookup", "max_bin_index", "fallback_probabilities"},
                                   "struct variant OptimizedClassifierNode::Multiway",
                                   "struct variant OptimizedClassifierNode::Multiway with 4 elements"};

// Defines k<Variant>Shape and builds both failure texts from the variant's name. Count must equal
// the number of names: extra names do not compile, but too few leave an empty name that would
// count as a required field. Elements is passed as text so that one field reads "1 element".
#define GRAVELWICK_RUNTIME_SHAPE(Variant, Count, Elements, ...)                            \
  constexpr StructShape<Count> k##Variant##Shape{{__VA_ARGS__},                            \
                                                 "struct variant OptimizedRuntime::" #Variant, \
                                                 "struct variant OptimizedRuntime::" #Variant " with " Elements};

GRAVELWICK_RUNTIME_SHAPE(BinaryClassifier, 2, "2 elements", "nodes", "class_labels")
GRAVELWICK_RUNTIME_SHAPE(StandardClassifier, 3, "3 elements", "nodes", "root", "class_labels")
GRAVELWICK_RUNTIME_SHAPE(ObliviousClassifier, 4, "4 elements", "feature_indices", "threshold_bins", "leaf_values",
                         "class_labels")
GRAVELWICK_RUNTIME_SHAPE(BinaryRegressor, 1, "1 element", "nodes")
GRAVELWICK_RUNTIME_SHAPE(ObliviousRegressor, 3, "3 elements", "feature_indices", "threshold_bins", "leaf_values")
GRAVELWICK_RUNTIME_SHAPE(ForestClassifier, 2, "2 elements", "trees", "class_labels")
GRAVELWICK_RUNTIME_SHAPE(ForestRegressor, 1, "1 element", "trees")
GRAVELWICK_RUNTIME_SHAPE(BoostedBinaryClassifier, 4, "4 elements", "trees", "tree_weights", "base_score",
                         "class_labels")
GRAVELWICK_RUNTIME_SHAPE(BoostedRegressor, 3, "3 elements", "trees", "tree_weights", "base_score")

#undef GRAVELWICK_RUNTIME_SHAPE

// The variant at position `variant` of kRuntimeNames.
OptimizedRuntime read_optimized_runtime_variant_cbor(CborReader& reader, std::size_t variant) {
  using R = OptimizedRuntime;
  // The position is cast straight to Kind, so kRuntimeNames must list the names in the order of
  // Kind's enumerators. A new kind needs its name at the matching place, a shape and a case here.
  switch (static_cast<R::Kind>(variant)) {
    case R::Kind::BinaryClassifier:
      return read_struct_variant<R::BinaryClassifier>(
          reader, kBinaryClassifierShape, [&](std::size_t field, R::BinaryClassifier& v) {
            if (field == 0) {
              v.nodes = read_nodes<OptimizedBinaryClassifierNode>(reader, "enum OptimizedBinaryClassifierNode");
            } else {
              v.class_labels = read_floats(reader);
            }
          });
    case R::Kind::StandardClassifier:
      return read_struct_variant<R::StandardClassifier>(
          reader, kStandardClassifierShape, [&](std::size_t field, R::StandardClassifier& v) {
            switch (field) {
              case 0: v.nodes = read_nodes<OptimizedClassifierNode>(reader, "enum OptimizedClassifierNode"); break;
              // The standard layout stores its start node, while flat layouts are walked from node
              // 0.
              case 1: v.root = read_word(reader); break;
              default: v.class_labels = read_floats(reader); break;
            }
          });
    case R::Kind::ObliviousClassifier:
      return read_struct_variant<R::ObliviousClassifier>(
          reader, kObliviousClassifierShape, [&](std::size_t field, R::ObliviousClassifier& v) {
            switch (field) {
              // The first two lists hold one entry per level and are paired by position. Their
              // lengths are not compared here; oblivious_leaf uses the shorter one.
              case 0: v.feature_indices = read_words(reader); break;
              case 1: v.threshold_bins = read_u16s(reader); break;
              // One probability row per leaf, ordered by the walk's bits with the first level
              // highest: "greater" and then "not greater" at two levels selects row 2.
              case 2: v.leaf_values = read_rows(reader); break;
              default: v.class_labels = read_floats(reader); break;
            }
          });
    case R::Kind::BinaryRegressor:
      return read_struct_variant<R::BinaryRegressor>(
          reader, kBinaryRegressorShape, [&](std::size_t, R::BinaryRegressor& v) {
            // The shape has a single field, so its index is ignored.
            v.nodes = read_nodes<OptimizedBinaryRegressorNode>(reader, "enum OptimizedBinaryRegressorNode");
          });
    case R::Kind::ObliviousRegressor:
      return read_struct_variant<R::ObliviousRegressor>(
          reader, kObliviousRegressorShape, [&](std::size_t field, R::ObliviousRegressor& v) {
            switch (field) {
              case 0: v.feature_indices = read_words(reader); break;
              case 1: v.threshold_bins = read_u16s(reader); break;
              default: v.leaf_values = read_floats(reader); break;
            }
          });
    case R::Kind::ForestClassifier:
      return read_struct_variant<R::ForestClassifier>(
          reader, kForestClassifierShape, [&](std::size_t field, R::ForestClassifier& v) {
            if (field == 0) {
              v.trees = read_trees(reader);
            } else {
              v.class_labels = read_floats(reader);
            }
          });
    case R::Kind::ForestRegressor:
      return read_struct_variant<R::ForestRegressor>(
          reader, kForestRegressorShape,
          [&](std::size_t, R::ForestRegressor& v) { v.trees = read_trees(reader); });
    case R::Kind::BoostedBinaryClassifier:
      return read_struct_variant<R::BoostedBinaryClassifier>(
          reader, kBoostedBinaryClassifierShape, [&](std::size_t field, R::BoostedBinaryClassifier& v) {
            switch (field) {
              case 0: v.trees = read_trees(reader); break;
              // Weights belong to trees by position. Unequal lengths are accepted at this point,
              // and the row walks stop at the shorter list.
              case 1: v.tree_weights = read_floats(reader); break;
              case 2: v.base_score = read_f64(reader); break;
              default: v.class_labels = read_floats(reader); break;
            }
          });
    case R::Kind::BoostedRegressor:
      return read_struct_variant<R::BoostedRegressor>(
          reader, kBoostedRegressorShape, [&](std::size_t field, R::BoostedRegressor& v) {
            switch (field) {
              case 0: v.trees = read_trees(reader); break;
              case 1: v.tree_weights = read_floats(reader); break;
              default: v.base_score = read_f64(reader); break;
            }
          });
  }
  // Each enumerator handled above returns, and read_enumeration passes only positions inside
  // kRuntimeNames. This line gives the function a defined end for any other value.
  CborReader::fail_semantic("unknown variant");
}

}  // namespace

OptimizedRuntime OptimizedRuntime::deserialize(CborReader& reader) {
  return read_enumeration(reader, kRuntimeNames,
                          [&](std::size_t variant) { return read_optimized_runtime_variant_cbor(reader, variant); });
}

OptimizedBinaryRegressorNode OptimizedBinaryRegressorNode::deserialize(CborReader& reader) {
  return read_enumeration(reader, kBinaryNodeNames, [&](std::size_t variant) -> OptimizedBinaryRegressorNode {
    // A Leaf's content is the bare number, as in {"Leaf": 1.5}, with no field map around it. Only
    // a Branch has the struct form.
    if (variant == 0) return Leaf{read_f64(reader)};
    return read_branch(reader, kRegressorBranch);
  });
}

OptimizedBinaryClassifierNode OptimizedBinaryClassifierNode::deserialize(CborReader& reader) {
  return read_enumeration(reader, kBinaryNodeNames, [&](std::size_t variant) -> OptimizedBinaryClassifierNode {
    // Here the content is the probability row itself. Its length is not checked while reading;
    // stored_row refuses an empty one when a walk ends on it.
    if (variant == 0) return Leaf{read_floats(reader)};
    return read_branch(reader, kClassifierBranch);
  });
}

OptimizedClassifierNode OptimizedClassifierNode::deserialize(CborReader& reader) {
  return read_enumeration(reader, kClassifierNodeNames, [&](std::size_t variant) -> OptimizedClassifierNode {
    // Positions follow kClassifierNodeNames: 0 is Leaf, 1 is Binary and the default is Multiway.
    switch (variant) {
      case 0:
        return Leaf{read_floats(reader)};
      case 1:
        return read_struct_variant<Binary>(reader, kBinary, [&](std::size_t field, Binary& node) {
          switch (field) {
            case 0: node.feature_index = read_word(reader); break;
            case 1: node.threshold_bin = read_u16(reader); break;
            // children[0] is followed when the row's bin is at most threshold_bin and children[1]
            // when it is greater, so the order of the stored pair carries meaning.
            default: read_children(reader, node.children); break;
          }
        });
      default:
        return read_struct_variant<Multiway>(reader, kMultiway, [&](std::size_t field, Multiway& node) {
          switch (field) {
            case 0: node.feature_index = read_word(reader); break;
            // The list is indexed by bin and gives child node indices, with kEmptyChildLookupEntry
            // marking a bin without a branch. It is read whole as plain words and then converted
            // by from_entries.
            case 1: node.child_lookup = ChildLookup::from_entries(read_words(reader)); break;
            case 2: node.max_bin_index = read_word(reader); break;
            // This row answers for inputs whose walk stops at the node itself, either because the
            // bin is above max_bin_index or because its lookup entry is empty.
            default: node.fallback_probabilities = read_floats(reader); break;
          }
        });
    }
  });
}

}  // namespace gravelwick_core

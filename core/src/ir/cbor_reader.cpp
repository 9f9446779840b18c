// CBOR item headers, strings, scalars and skipping.
#include "gravelwick/core/ir/cbor_reader.hpp"

#include <bit>
#include <cstring>

#include "gravelwick/core/ir/reader_text.hpp"

namespace gravelwick_core::ir {

// ---------------------------------------------------------------------------
// CborReadError

CborReadError::CborReadError(Kind kind, std::optional<std::uint64_t> offset, std::string message)
    : kind_(kind), offset_(offset), message_(std::move(message)) {
  // The diagnostic is built once, here, from the members the initialiser list has set. A syntax
  // error at byte 7 prints as Syntax(7), while a semantic error wraps its offset as Some(n) or
  // None.
  switch (kind_) {
    case Kind::Io:
      diagnostic_ = "Io(Error { kind: UnexpectedEof, message: ";
      append_debug_quoted(diagnostic_, message_);
      diagnostic_.append(" })");
      break;
    case Kind::Syntax:
      diagnostic_ = "Syntax(" + std::to_string(offset_.value_or(0)) + ")";
      break;
    case Kind::Semantic:
      diagnostic_ = "Semantic(";
      if (offset_) {
        diagnostic_.append("Some(").append(std::to_string(*offset_)).append(")");
      } else {
        diagnostic_.append("None");
      }
      diagnostic_.append(", ");
      append_debug_quoted(diagnostic_, message_);
      diagnostic_.push_back(')');
      break;
    case Kind::RecursionLimitExceeded:
      diagnostic_ = "RecursionLimitExceeded";
      break;
  }
}

CborReadError CborReadError::io() { return CborReadError(Kind::Io, std::nullopt, "failed to fill whole buffer"); }

CborReadError CborReadError::syntax(std::uint64_t offset) { return CborReadError(Kind::Syntax, offset, {}); }

CborReadError CborReadError::semantic(std::string message, std::optional<std::uint64_t> offset) {
  return CborReadError(Kind::Semantic, offset, std::move(message));
}

CborReadError CborReadError::recursion_limit_exceeded() {
  return CborReadError(Kind::RecursionLimitExceeded, std::nullopt, {});
}

// ---------------------------------------------------------------------------
// Headers

namespace {

// Widens a half by moving its fields into the layout of a double: the exponent is rebased from 15
// to 1023 and the 10 mantissa bits go to the top of the 52, hence the shift by 42. For 0x3c00 the
// exponent field 15 becomes 1023, giving 1.0.
double half_to_double(std::uint64_t h) {
  const std::uint64_t sign = (h >> 15) & 1;
  const int exponent = static_cast<int>((h >> 10) & 0x1f);
  const std::uint64_t mantissa = h & 0x3ff;
  std::uint64_t bits;
  if (exponent == 0x1f) {
    bits = (sign << 63) | (std::uint64_t{0x7ff} << 52) | (mantissa << 42);
  } else if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign << 63;
    } else {
      // Subnormal half: mantissa * 2^-24, normal as a double.
      int shift = 0;
      // Shifts the leading one up to bit 10, where a normal half has its implicit bit. The
      // mantissa is nonzero here, so the loop ends after at most ten steps.
      std::uint64_t m = mantissa;
      while ((m & 0x400) == 0) {
        m <<= 1;
        ++shift;
      }
      // Each shift lowers the exponent by one from -14. Mantissa 1 takes ten shifts, so the field
      // is 999 and the value 2^-24. The leading one is then masked off, since a double does not
      // store it.
      const std::uint64_t biased = static_cast<std::uint64_t>(1023 - 14 - shift);
      bits = (sign << 63) | (biased << 52) | ((m & 0x3ff) << 42);
    }
  } else {
    bits = (sign << 63) | (static_cast<std::uint64_t>(exponent - 15 + 1023) << 52) | (mantissa << 42);
  }
  return std::bit_cast<double>(bits);
}

double single_to_double(std::uint64_t f) {
  const std::uint64_t sign = (f >> 31) & 1;
  const int exponent = static_cast<int>((f >> 23) & 0xff);
  const std::uint64_t mantissa = f & 0x7fffff;
  // Infinities and NaNs are moved as bits, because a float to double conversion may turn a
  // signalling NaN into a quiet one and so change its payload.
  if (exponent == 0xff) {
    return std::bit_cast<double>((sign << 63) | (std::uint64_t{0x7ff} << 52) | (mantissa << 29));
  }
  return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(f)));
}

}  // namespace

// Reads the header and moves back, so the next read sees the same item. The position is restored
// only when the read succeeds.
CborHeader CborReader::peek_header() {
  const std::size_t start = pos_;
  CborHeader h = read_header();
  pos_ = start;
  return h;
}

// Decodes one initial byte and its argument. pos_ advances only at the end, so a syntax error
// leaves it on the header, while an argument cut short moves it to the end of the input.
CborHeader CborReader::read_header_slow() {
  if (pos_ >= size_) throw CborReadError::io();
  CborHeader h;
  h.offset = pos_;
  const std::uint8_t initial = data_[pos_];
  const int major = initial >> 5;
  const int additional = initial & 0x1f;
  std::size_t length = 1;
  std::uint64_t argument = 0;
  if (additional < 24) {
    argument = static_cast<std::uint64_t>(additional);
  } else if (additional <= 27) {
    const std::size_t width = std::size_t{1} << (additional - 24);
    // pos_ is below size_ here, so the subtraction cannot wrap. Comparing what is left with the
    // width keeps the loop below inside the buffer.
    if (size_ - pos_ - 1 < width) {
      pos_ = size_;
      throw CborReadError::io();
    }
    // Big-endian: the bytes 19 01 00 have additional 25, width 2 and argument 256.
    for (std::size_t i = 0; i < width; ++i) argument = (argument << 8) | data_[pos_ + 1 + i];
    length += width;
  } else if (additional <= 30) {
    throw CborReadError::syntax(h.offset);
  } else {
    // 31 marks an indefinite length or, in major type 7, a break. Integers and tags have neither
    // form.
    if (major == 0 || major == 1 || major == 6) throw CborReadError::syntax(h.offset);
    h.indefinite = true;
  }
  h.size = static_cast<std::uint8_t>(length);
  h.argument = argument;
  switch (major) {
    case 0: h.type = CborHeader::Type::Unsigned; break;
    case 1: h.type = CborHeader::Type::Negative; break;
    case 2: h.type = CborHeader::Type::Bytes; break;
    case 3: h.type = CborHeader::Type::Text; break;
    case 4: h.type = CborHeader::Type::Array; break;
    case 5: h.type = CborHeader::Type::Map; break;
    case 6: h.type = CborHeader::Type::Tag; break;
    default:
      if (h.indefinite) {
        h.type = CborHeader::Type::Break;
        h.indefinite = false;
      } else if (additional == 25) {
        h.type = CborHeader::Type::Float;
        h.float_value = half_to_double(argument);
      } else if (additional == 26) {
        h.type = CborHeader::Type::Float;
        h.float_value = single_to_double(argument);
      } else if (additional == 27) {
        h.type = CborHeader::Type::Float;
        h.float_value = std::bit_cast<double>(argument);
      } else {
        h.type = CborHeader::Type::Simple;
      }
  }
  pos_ += length;
  return h;
}

// Drops tags in a loop rather than by recursion, so a chain of tags costs no nesting budget here.
CborHeader CborReader::read_header_skipping_tags() {
  for (;;) {
    CborHeader h = read_header();
    if (h.type != CborHeader::Type::Tag) return h;
  }
}

CborReader::Nesting::Nesting(CborReader& reader) : reader_(&reader) {
  if (reader.budget_ == 0) throw CborReadError::recursion_limit_exceeded();
  --reader.budget_;
}

bool CborReader::next_item(Items& items) {
  if (items.indefinite) {
    // Indefinite containers end at a break byte, which is consumed here. At the end of the input
    // the answer is still true, so that the caller's next read reports the missing data.
    if (pos_ < size_ && data_[pos_] == 0xff) {
      ++pos_;
      return false;
    }
    return true;
  }
  // The count goes down before the item is read, so this must be called once per item, or once per
  // pair for a map.
  if (items.remaining == 0) return false;
  --items.remaining;
  return true;
}

// ---------------------------------------------------------------------------
// Strings

namespace {

// Walks the chunks of a string whose header was read, handing each chunk's
// bytes and header offset to `chunk`. Chunks of an indefinite string must be
// definite strings of the same major type.
template <class Chunk>
void for_each_chunk(CborReader& reader, const CborHeader& header, Chunk&& chunk) {
  if (!header.indefinite) {
    chunk(reader.take_bytes(header.argument), header.offset);
    return;
  }
  for (;;) {
    const CborHeader part = reader.read_header();
    if (part.type == CborHeader::Type::Break) return;
    // A tag or a nested indefinite string in place of a chunk is refused here too.
    if (part.type != header.type || part.indefinite) throw CborReadError::syntax(part.offset);
    chunk(reader.take_bytes(part.argument), part.offset);
  }
}

}  // namespace

std::string CborReader::gather_bytes(const CborHeader& header) {
  std::string out;
  for_each_chunk(*this, header, [&](std::string_view bytes, std::uint64_t) { out.append(bytes); });
  return out;
}

std::string CborReader::gather_text(const CborHeader& header) {
  std::string out;
  for_each_chunk(*this, header, [&](std::string_view bytes, std::uint64_t offset) {
    // Validity is checked chunk by chunk, so a character whose bytes are split over two chunks is
    // an error even though the joined text would be valid.
    if (!is_valid_utf8(bytes)) throw CborReadError::syntax(offset);
    out.append(bytes);
  });
  return out;
}

// ---------------------------------------------------------------------------
// Values

std::string_view CborReader::read_key() {
  const CborHeader h = read_header_skipping_tags();
  if (h.type == CborHeader::Type::Bytes || h.type == CborHeader::Type::Text) {
    // The key is returned as a view, so it must lie in one piece: an indefinite key fails as a
    // type error, as does one over kKeyLimit, before its bytes are taken.
    if (h.indefinite || h.argument > kKeyLimit) fail_type(h, "str or bytes");
    const std::string_view key = take_bytes(h.argument);
    if (h.type == CborHeader::Type::Text && !is_valid_utf8(key)) throw CborReadError::syntax(h.offset);
    return key;
  }
  fail_type(h, "str or bytes");
}

std::string CborReader::read_text() {
  const CborHeader h = read_header_skipping_tags();
  if (h.type != CborHeader::Type::Text) fail_type(h, "string");
  if (!h.indefinite) {
    const std::string_view bytes = take_bytes(h.argument);
    if (!is_valid_utf8(bytes)) throw CborReadError::syntax(h.offset);
    return std::string(bytes);
  }
  return gather_text(h);
}

// Reads the content of a bignum whose tag the caller has consumed. The chunks are all read before
// any verdict, so truncated content is reported first. Size, sign and 64-bit range are then tested
// in that order: a negative number of 17 significant bytes fails as too large, not as negative.
std::uint64_t CborReader::bignum_magnitude(bool negative) {
  const CborHeader h = read_header();
  if (h.type != CborHeader::Type::Bytes) fail_type(h, "bytes");
  unsigned __int128 magnitude = 0;
  std::size_t significant = 0;
  bool too_large = false;
  for_each_chunk(*this, h, [&](std::string_view bytes, std::uint64_t) {
    for (char c : bytes) {
      const auto b = static_cast<std::uint8_t>(c);
      // Leading zeros do not count towards the 16 bytes: 00 00 01 00 has two significant bytes and
      // the value 256.
      if (significant == 0 && b == 0) continue;
      // A seventeenth byte would shift the top one out of the 128 bits. The loop only notes this
      // and goes on, so that the remaining chunks are still consumed.
      if (++significant > 16) {
        too_large = true;
        continue;
      }
      magnitude = (magnitude << 8) | b;
    }
  });
  if (too_large) fail_semantic("bigint too large");
  if (negative) fail_semantic("unexpected negative integer");
  if (magnitude > UINT64_MAX) fail_semantic("integer too large");
  return static_cast<std::uint64_t>(magnitude);
}

std::uint64_t CborReader::read_unsigned() {
  CborHeader h;
  for (;;) {
    h = read_header();
    // Tags 2 and 3 mark positive and negative bignums and must reach the switch; other tags are
    // dropped.
    if (h.type != CborHeader::Type::Tag || h.argument == 2 || h.argument == 3) break;
  }
  switch (h.type) {
    case CborHeader::Type::Unsigned: return h.argument;
    case CborHeader::Type::Negative: fail_semantic("unexpected negative integer");
    case CborHeader::Type::Tag: return bignum_magnitude(h.argument == 3);
    default: fail_type(h, "integer");
  }
}

std::uint16_t CborReader::read_u16() {
  const std::uint64_t value = read_unsigned();
  // Checked before the cast, which would otherwise turn 65536 into 0.
  if (value > 0xffff) fail_semantic(invalid_value_message(integer_description(value), "u16"));
  return static_cast<std::uint16_t>(value);
}

double CborReader::read_float() {
  const CborHeader h = read_header_skipping_tags();
  // Integers are not converted: 1 written as an integer fails here, 1.0 passes.
  if (h.type != CborHeader::Type::Float) fail_type(h, "float");
  return h.float_value;
}

bool CborReader::read_bool() {
  const CborHeader h = read_header_skipping_tags();
  if (h.type == CborHeader::Type::Simple && (h.argument == 20 || h.argument == 21)) return h.argument == 21;
  throw CborReadError::semantic("expected bool", h.offset);
}

bool CborReader::read_null_or_undefined() {
  // Looks at a single byte and moves only on a match, so the caller can go on to read the value. A
  // tagged null does not match, and the end of the input gives false instead of an error.
  if (pos_ < size_ && (data_[pos_] == 0xf6 || data_[pos_] == 0xf7)) {
    ++pos_;
    return true;
  }
  return false;
}

// Skips one item with its contents, still checking it: text must be UTF-8 and simple values must
// be 20 to 23. Arrays, maps and ordinary tags recurse, each holding a Nesting, so the budget
// bounds the depth of the calls.
void CborReader::skip_value() {
  const CborHeader h = read_header();
  switch (h.type) {
    case CborHeader::Type::Unsigned:
    case CborHeader::Type::Negative:
    case CborHeader::Type::Float:
      return;
    case CborHeader::Type::Simple:
      if (h.argument < 20 || h.argument > 23) fail_type(h, "known simple value");
      return;
    case CborHeader::Type::Break:
      // next_item takes the break that closes a container, so one seen here is misplaced, such as
      // after a map key that has no value.
      fail_type(h, "non-break");
    case CborHeader::Type::Bytes:
      for_each_chunk(*this, h, [](std::string_view, std::uint64_t) {});
      return;
    case CborHeader::Type::Text:
      for_each_chunk(*this, h, [](std::string_view bytes, std::uint64_t offset) {
        if (!is_valid_utf8(bytes)) throw CborReadError::syntax(offset);
      });
      return;
    case CborHeader::Type::Array: {
      Nesting nesting(*this);
      Items items = items_of(h);
      while (next_item(items)) skip_value();
      return;
    }
    case CborHeader::Type::Map: {
      Nesting nesting(*this);
      Items items = items_of(h);
      while (next_item(items)) {
        skip_value();
        skip_value();
      }
      return;
    }
    case CborHeader::Type::Tag: {
      if (h.argument == 2 || h.argument == 3) {
        const CborHeader content = peek_header();
        // A bignum of up to 16 bytes is consumed here without a nesting unit. Longer, chunked or
        // other content is treated like that of an ordinary tag below, as the peek has not moved
        // the position.
        if (content.type == CborHeader::Type::Bytes && !content.indefinite && content.argument <= 16) {
          read_header();
          const std::string_view bytes = take_bytes(content.argument);
          // A negative bignum below the smallest signed 128-bit integer.
          if (h.argument == 3 && bytes.size() == 16 && (static_cast<std::uint8_t>(bytes[0]) & 0x80) != 0) {
            // A negative bignum stands for -1 - n. With the top bit of 16 bytes set, n is at least
            // 2^127 and the value falls below -2^127.
            fail_semantic("integer too large");
          }
          return;
        }
      }
      // Tags recurse, so they cost a unit like containers do, and a long chain of them ends in the
      // recursion limit error.
      Nesting nesting(*this);
      skip_value();
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Failures

std::string CborReader::describe(const CborHeader& header) {
  switch (header.type) {
    case CborHeader::Type::Unsigned: return integer_description(header.argument);
    case CborHeader::Type::Negative:
      // Done in 128 bits because the argument can be 2^64 - 1, which gives -2^64. Argument 0 gives
      // -1.
      return "integer `" + int128_text(-1 - static_cast<__int128>(header.argument)) + "`";
    case CborHeader::Type::Float: return "floating point `" + plain_float_text(header.float_value) + "`";
    case CborHeader::Type::Simple:
      switch (header.argument) {
        case 20: return "boolean `false`";
        case 21: return "boolean `true`";
        case 22: return "null";
        case 23: return "undefined";
        default: return "simple";
      }
    case CborHeader::Type::Bytes: return "bytes";
    case CborHeader::Type::Text: return "string";
    case CborHeader::Type::Array: return "sequence";
    case CborHeader::Type::Map: return "map";
    case CborHeader::Type::Break: return "break";
    case CborHeader::Type::Tag: return "enum";
  }
  return "unknown";
}

void CborReader::fail_type(const CborHeader& header, std::string_view expected) {
  throw CborReadError::semantic(invalid_type_message(describe(header), expected));
}

void CborReader::fail_semantic(std::string message) { throw CborReadError::semantic(std::move(message)); }

}  // namespace gravelwick_core::ir

/*
 * Repairs, decodes and counts UTF-8, and converts hexadecimal and ASCII case without using the
 * locale. Repair walks the bytes through valid_sequence, which either accepts a sequence or says
 * how many bytes one replacement character stands for. The decoding and counting functions do no
 * checking of their own, so text from outside must be repaired first.
 */
#include "base/text.hpp"

namespace olvio {
namespace {

// Length of the valid UTF-8 sequence at the start of bytes, or 0 with `skip` set to
// the length of the maximal ill-formed subpart there.
std::size_t valid_sequence(std::string_view bytes, std::size_t& skip) {
  // Needs at least one byte; append_valid_utf8 calls it only while some remain.
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  // The range of the first continuation byte rules out overlong forms, surrogates
  // and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    skip = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) {
      skip = i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < lo || b > hi) {
      // The offending byte is not skipped, as it may start a sequence itself: for E2 82 41, skip
      // is 2 and the "A" is kept.
      skip = i;
      return 0;
    }
    // The narrowed range applies to the first continuation byte only; later ones may be anything
    // from 80 to BF.
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Each round removes at least one byte, since skip is never 0 when valid_sequence returns 0, so
// the loop ends.
void append_valid_utf8(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t skip = 0;
    const std::size_t n = valid_sequence(bytes, skip);
    if (n) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append(REPLACEMENT_CHARACTER);
      bytes.remove_prefix(skip);
    }
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_valid_utf8(out, bytes);
  return out;
}

// The first byte supplies the high bits and each continuation byte six more: E2 82 AC gives
// 0x20AC. The caller must keep at below text.size().
char32_t decode_scalar(std::string_view text, std::size_t& at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  int extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
  ++at;
  for (; extra > 0 && at < text.size(); --extra, ++at) cp = (cp << 6) | (static_cast<unsigned char>(text[at]) & 0x3F);
  return cp;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += !is_utf8_continuation(c);
  return n;
}

std::size_t scalar_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  // Stops at the byte that starts scalar number count, counting from 0. With count 2, "aéb"
  // returns 3: one byte for "a" and two for "é".
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!is_utf8_continuation(text[i]) && seen++ == count) return i;
  return text.size();
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string lower_hex(std::string_view bytes) {
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(LOWER_HEX_DIGITS[byte >> 4]);
    hex.push_back(LOWER_HEX_DIGITS[byte & 0xF]);
  }
  return hex;
}

std::string lower_hex_number(std::uint32_t value) {
  std::string out;
  // The body runs before the test so that 0 still writes one digit. Digits come out lowest first,
  // hence the insertion at the front.
  do {
    out.insert(out.begin(), LOWER_HEX_DIGITS[value & 0xF]);
    value >>= 4;
  } while (value);
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace olvio

// Text as the client handles it: UTF-8 (repair, decoding, counting scalar values),
// Unicode white space, hexadecimal digits and ASCII letter case. Everything outside
// this file that looks at UTF-8 byte by byte goes through these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace olvio {

// --- UTF-8 ---------------------------------------------------------------------------

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";  // U+FFFD

// Invalid UTF-8 replaced with U+FFFD, one per maximal ill-formed subpart (Unicode
// §3.9, as the WHATWG decoder does); valid sequences are kept as they are.
std::string to_valid_utf8(std::string_view bytes);
void append_valid_utf8(std::string& out, std::string_view bytes);

// A byte 10xxxxxx, which continues a scalar value and starts none.
constexpr bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The scalar value whose encoding starts at text[at]; moves `at` past it. For valid
// UTF-8. NB: ill-formed bytes give a meaningless value, and `at` still moves by the
// length the first byte announces (a stray continuation byte counts as a two-byte
// lead), never past the end of text.
char32_t decode_scalar(std::string_view text, std::size_t& at);

// The number of scalar values in valid UTF-8: the bytes that start one.
std::size_t count_scalars(std::string_view text);
// The length in bytes of the first `count` scalar values of valid UTF-8; the whole
// text when it has no more than `count`.
std::size_t scalar_prefix_bytes(std::string_view text, std::size_t count);

// The Unicode White_Space property (PropList.txt).
bool is_white_space(char32_t c);

// --- Hexadecimal ---------------------------------------------------------------------

inline constexpr std::string_view LOWER_HEX_DIGITS = "0123456789abcdef";
inline constexpr std::string_view UPPER_HEX_DIGITS = "0123456789ABCDEF";

// Two lowercase digits per byte.
std::string lower_hex(std::string_view bytes);
// The fewest lowercase digits that write value: "0", "ff", "10ffff".
std::string lower_hex_number(std::uint32_t value);
// 0-15 for a hexadecimal digit in either case, -1 for any other character.
int hex_digit_value(char c);

// --- ASCII ---------------------------------------------------------------------------

// Equal when A-Z and a-z are taken as the same; every other byte must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace olvio

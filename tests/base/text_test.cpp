#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olvio {
namespace {

struct LiteralCase {
  std::string input;
  std::string expected;
};

TEST(ValidUtf8, ReplacesMaximalSubparts) {
  const LiteralCase cases[] = {
      {"\xC3", "\xEF\xBF\xBD"},                       // truncated two-byte sequence
      {"\xE2\x82", "\xEF\xBF\xBD"},                   // truncated three-byte: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong lead byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\x80", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.input), c.expected);
  // Appending keeps what is there; nothing spills from one call into the next.
  std::string out = "a\xC3";
  append_valid_utf8(out, "\xA9" "b");
  EXPECT_EQ(out, "a\xC3\xEF\xBF\xBD" "b");
}

TEST(Utf8Scalars, DecodeCountAndPrefix) {
  struct Row { std::string text; std::vector<char32_t> scalars; };
  const Row rows[] = {
      {"", {}},
      {"a\x7f", {U'a', 0x7F}},
      {"\xC3\xA9\xE2\x80\xA6\xF0\x9F\x8D\xBD", {0xE9, 0x2026, 0x1F37D}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      // Not UTF-8: a stray continuation byte takes the next byte with it, and a
      // sequence cut short ends at the end of the text.
      {"\x80" "A" "B", {0x01, U'B'}},
      {"A\xF0\x9F", {U'A', 0x1F}},
  };
  for (const Row& row : rows) {
    std::vector<char32_t> decoded;
    for (std::size_t at = 0; at < row.text.size();) {
      const std::size_t before = at;
      decoded.push_back(decode_scalar(row.text, at));
      ASSERT_GT(at, before);
      ASSERT_LE(at, row.text.size());
    }
    EXPECT_EQ(decoded, row.scalars) << row.text;
  }

  const std::string text = "a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x8D\xBD" "z";  // a é … 🍽 z
  EXPECT_EQ(count_scalars(text), 5u);
  const std::size_t prefixes[] = {0, 1, 3, 6, 10, 11, 11};
  for (std::size_t count = 0; count < std::size(prefixes); ++count)
    EXPECT_EQ(scalar_prefix_bytes(text, count), prefixes[count]) << count;
}

TEST(WhiteSpace, IsTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Neighbours, and characters that look blank without being White_Space.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF, 0x200B, 0x2027,
                     0x202A, 0x2060, 0x2FFF, 0x3001, 0xFEFF})
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Hexadecimal, DigitsBothWays) {
  EXPECT_EQ(lower_hex(""), "");
  EXPECT_EQ(lower_hex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  const std::pair<std::uint32_t, const char*> numbers[] = {{0, "0"}, {0xF, "f"}, {0x10, "10"}, {0x10FFFF, "10ffff"}};
  for (const auto& [value, digits] : numbers) EXPECT_EQ(lower_hex_number(value), digits);
  for (int value = 0; value < 16; ++value) {
    EXPECT_EQ(hex_digit_value(LOWER_HEX_DIGITS[value]), value);
    EXPECT_EQ(hex_digit_value(UPPER_HEX_DIGITS[value]), value);
  }
  for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xC3'}) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

TEST(AsciiCase, FoldsLettersOnly) {
  EXPECT_TRUE(equal_ignoring_ascii_case("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(equal_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equal_ignoring_ascii_case("br", "br "));
  // A fold by setting bit 5 would take these for equal.
  EXPECT_FALSE(equal_ignoring_ascii_case("@[\\]^", "`{|}~"));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é are not ASCII
}

}  // namespace
}  // namespace olvio

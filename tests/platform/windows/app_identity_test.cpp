// The identity in a shell link file (a Start-menu shortcut, outside input): read from
// a link whose extra data carries it, and nothing, without reading past the end, from
// links that do not or are broken.
#include "platform/windows/app_identity.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace olvio::platform {
namespace {

void put32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value));
  out.push_back(static_cast<char>(value >> 8));
}

const std::string APP_USER_MODEL_FORMAT("\x55\x28\x4C\x9F\x79\x9F\x39\x4B\xA8\xD0\xE1\xD4\x2D\xE1\xD5\xF3", 16);
const std::string OTHER_FORMAT(16, '\x11');

// One serialized value ([MS-PROPSTORE] §2.3): a UTF-16 string of type `type`.
std::string string_value(std::uint32_t id, const std::u16string& text, std::uint16_t type = 0x1F) {
  std::string body;
  put32(body, id);
  body.push_back('\0');
  put16(body, type);
  put16(body, 0);
  put32(body, static_cast<std::uint32_t>(text.size() + 1));
  for (const char16_t c : text) put16(body, static_cast<std::uint16_t>(c));
  put16(body, 0);
  while (body.size() % 4 != 0) body.push_back('\0');
  std::string out;
  put32(out, static_cast<std::uint32_t>(body.size() + 4));
  return out + body;
}

std::string property_store(const std::string& format, const std::string& values) {
  std::string storage;
  put32(storage, 0x53505331);
  storage += format + values;
  put32(storage, 0);
  std::string block;
  put32(block, 0xA0000009);
  put32(block, static_cast<std::uint32_t>(storage.size() + 4));
  block += storage;
  put32(block, 0);
  std::string out;
  put32(out, static_cast<std::uint32_t>(block.size() + 4));
  return out + block;
}

// A link: the header ([MS-SHLLINK] §2.1), optional target list, link info and one
// Unicode string, then the extra blocks and the terminal block.
std::string link(const std::string& extra, bool with_sections = false) {
  std::string out;
  put32(out, 0x4C);
  out += std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
  put32(out, with_sections ? (1u | 2u | 4u | 0x80u) : 0x80u);  // flags
  out += std::string(0x4C - out.size(), '\0');
  if (with_sections) {
    put16(out, 6);
    out += std::string(6, '\x7F');  // an ID list, skipped whole
    put32(out, 12);
    out += std::string(8, '\x7F');  // link info, skipped whole
    put16(out, 3);
    for (const char16_t c : std::u16string(u"Olá")) put16(out, static_cast<std::uint16_t>(c));
  }
  out += extra;
  put32(out, 0);
  return out;
}

// A value that names property 5 as a string but is too short to hold one.
std::string truncated_string_value() {
  std::string out;
  put32(out, 12);
  put32(out, 5);
  out.push_back('\0');
  put16(out, 0x1F);
  out.push_back('\0');
  return out;
}

TEST(ShortcutIdentity, ReadFromTheLinksPropertyStore) {
  const std::string ours = string_value(5, u"Olvio.Garcom");
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::wstring> expected;
  };
  const Case cases[] = {
      {"the identity alone", link(property_store(APP_USER_MODEL_FORMAT, ours)), L"Olvio.Garcom"},
      {"after the target list, link info and strings", link(property_store(APP_USER_MODEL_FORMAT, ours), true),
       L"Olvio.Garcom"},
      {"after another value of the same format",
       link(property_store(APP_USER_MODEL_FORMAT, string_value(2, u"x") + ours)), L"Olvio.Garcom"},
      {"no extra data", link(""), std::nullopt},
      {"another format's property 5", link(property_store(OTHER_FORMAT, ours)), std::nullopt},
      {"another property of the format", link(property_store(APP_USER_MODEL_FORMAT, string_value(2, u"x"))),
       std::nullopt},
      {"property 5 not a string", link(property_store(APP_USER_MODEL_FORMAT, string_value(5, u"x", 0x13))),
       std::nullopt},
      {"property 5 too short for its string",
       link(property_store(APP_USER_MODEL_FORMAT, truncated_string_value() + string_value(2, u"x"))), std::nullopt},
      {"not a link", std::string("MZ") + std::string(200, '\0'), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shortcut_app_user_model_id(c.file), c.expected);
  }
}

TEST(ShortcutIdentity, NothingFromACutOrOverstatedLink) {
  const std::string whole = link(property_store(APP_USER_MODEL_FORMAT, string_value(5, u"Olvio.Garcom")), true);
  // Every cut that ends before the property store does: nothing, and no read past the end.
  const std::size_t block_end = whole.size() - 4;
  for (std::size_t size = 0; size < block_end; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(shortcut_app_user_model_id(std::string_view(whole).substr(0, size)), std::nullopt);
  }
  // A string that says it is longer than its value.
  std::string overstated = whole;
  const std::size_t count_at = overstated.find(std::string("\x0D\x00\x00\x00", 4));
  ASSERT_NE(count_at, std::string::npos);
  overstated[count_at] = '\x7F';
  EXPECT_EQ(shortcut_app_user_model_id(overstated), std::nullopt);
}

}  // namespace
}  // namespace olvio::platform

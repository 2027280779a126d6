/*
 * Pins down the JavaScript calls built for the page, first the quoting of a single string as a
 * JSON literal and then the scripts that carry such literals. Text is compared byte for byte,
 * because a wrong quote or escape would change what the script means.
 */
#include "janela/script.hpp"

#include <gtest/gtest.h>

namespace olvio {
namespace {

struct LiteralCase {
  std::string input;
  std::string expected;
};

TEST(JsonLiteral, Escaping) {
  // The length of 4 keeps the leading NUL in the string. Control characters below 0x20 are
  // escaped, while 0x7f and valid UTF-8 pass unchanged. The lone byte FF becomes EF BF BD, which
  // is U+FFFD in UTF-8.
  const LiteralCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\b\f")"},
      {"</script>", R"("</script>")"},
      {"caf\xC3\xA9 \xE2\x80\xA6", "\"caf\xC3\xA9 \xE2\x80\xA6\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},  // U+2028/9 stay as UTF-8
      {"\xF0\x9F\x8D\xBD", "\"\xF0\x9F\x8D\xBD\""},
      {"bad\xFFok", "\"bad\xEF\xBF\xBDok\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_literal(c.input), c.expected) << c.input;
  EXPECT_EQ(json_literal_or_null(std::nullopt), "null");
}

TEST(PageScripts, Templates) {
  EXPECT_EQ(step_script("1 de 4 · \"x\""), "window.__olvioStep&&__olvioStep(\"1 de 4 · \\\"x\\\"\")");
  EXPECT_EQ(fail_script("m\n", std::nullopt, "1.0.11", false),
            R"(window.__olvioFail&&__olvioFail("m\n",null,"1.0.11",false))");
  EXPECT_EQ(fail_script("m", "10.0.0.3", "1.0.11", true),
            R"(window.__olvioFail&&__olvioFail("m","10.0.0.3","1.0.11",true))");
  EXPECT_EQ(title_script("Conectando…"), "window.__olvioTitle&&__olvioTitle(\"Conectando…\")");
  EXPECT_EQ(theme_script(true), "window.__olvioTheme&&__olvioTheme(true)");
  EXPECT_EQ(http_done_script(-3, 0, std::nullopt, "sem \"rede\""),
            R"(window.__olvioHttpDone&&__olvioHttpDone(-3,0,null,"sem \"rede\""))");
  EXPECT_EQ(http_done_script(42, 200, "pong", std::nullopt), R"(window.__olvioHttpDone&&__olvioHttpDone(42,200,"pong",null))");
  EXPECT_EQ(update_script("2.0\\\"", false), R"(window.__olvioUpdate&&__olvioUpdate("2.0\\\"",false))");
  // Only lengths are fixed here, so an edit that makes one of these texts longer or shorter must
  // change its number too.
  EXPECT_EQ(POLL_TICK_SCRIPT.size(), 41u);
  EXPECT_EQ(POLL_TICK_PREFIX.size(), 22u);
  EXPECT_EQ(BACKGROUND_POLL_SCRIPT.size(), 44u);
}

}  // namespace
}  // namespace olvio

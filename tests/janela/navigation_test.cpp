/*
 * Table checks of how an address string becomes a verdict, once for navigations of the page itself
 * and once for requests to open a new window. Only strings go in, so no webview or server is
 * needed. In the rows here the two functions differ on the app's own pages and on about:blank,
 * which may load in place but are cancelled as new windows.
 */
#include "janela/navigation.hpp"

#include <gtest/gtest.h>

namespace olvio {
namespace {

using V = NavigationVerdict;

TEST(Navigation, TopLevelRule) {
  const std::pair<const char*, V> cases[] = {
      {"olvio://localhost/", V::Allow},
      {"olvio://localhost/mesas?x=1", V::Allow},
      {"olvio://localhost", V::Cancel},          // not under the origin text
      {"OLVIO://localhost/", V::Cancel},         // byte-wise, case-sensitive
      {"olvio://localhost.evil/", V::Cancel},
      {"about:blank", V::Allow},
      {"about:", V::Allow},
      {"blob:olvio://localhost/1234", V::Allow},
      {"data:text/html,hi", V::Allow},
      {"https://example.com/", V::OpenOutside},
      {"HTTP://example.com/", V::OpenOutside},
      {"mailto:a@b.c", V::OpenOutside},
      {"tel:+5511999999999", V::OpenOutside},
      {"file:///etc/passwd", V::Cancel},
      {"smb://host/share", V::Cancel},
      {"vscode://open", V::Cancel},
      {"javascript:alert(1)", V::Cancel},
      {"", V::Cancel},
  };
  // Without the address in the message, a failure would show two verdicts but not which row they
  // belong to.
  for (auto [uri, verdict] : cases) EXPECT_EQ(decide_navigation(uri), verdict) << uri;
}

TEST(Navigation, NewWindowNeverOpens) {
  EXPECT_EQ(decide_new_window("olvio://localhost/outra"), V::Cancel);
  EXPECT_EQ(decide_new_window("https://example.com/"), V::OpenOutside);
  EXPECT_EQ(decide_new_window("about:blank"), V::Cancel);
  EXPECT_EQ(decide_new_window("file:///tmp/x"), V::Cancel);
}

}  // namespace
}  // namespace olvio

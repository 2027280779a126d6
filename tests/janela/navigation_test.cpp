#include "janela/navigation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "janela/app_origin.hpp"
#include "support/build_origin.hpp"

namespace olvio {
namespace {

using V = NavigationVerdict;

using test::HOST;
using test::ORIGIN;
using test::SCHEME;
using test::upper;

// What an address outside the origin gets by its scheme alone: the default handler
// for a web scheme (the Windows origin's https), nothing for olvio:.
const V APP_SCHEME_OUTSIDE = SCHEME == "https" || SCHEME == "http" ? V::OpenOutside : V::Cancel;

TEST(Navigation, TopLevelRule) {
  const std::pair<std::string, V> cases[] = {
      {ORIGIN, V::Allow},
      {ORIGIN + "mesas?x=1", V::Allow},
      {SCHEME + "://" + HOST, APP_SCHEME_OUTSIDE},            // not under the origin text
      {upper(SCHEME) + "://" + HOST + "/", APP_SCHEME_OUTSIDE},  // byte-wise, case-sensitive
      {SCHEME + "://" + HOST + ".evil/", APP_SCHEME_OUTSIDE},
      {"about:blank", V::Allow},
      {"about:", V::Allow},
      {"blob:" + ORIGIN + "1234", V::Allow},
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
  for (const auto& [uri, verdict] : cases) EXPECT_EQ(decide_navigation(uri), verdict) << uri;
}

TEST(Navigation, NewWindowNeverOpens) {
  EXPECT_EQ(decide_new_window(ORIGIN + "outra"), APP_SCHEME_OUTSIDE);
  EXPECT_EQ(decide_new_window("https://example.com/"), V::OpenOutside);
  EXPECT_EQ(decide_new_window("about:blank"), V::Cancel);
  EXPECT_EQ(decide_new_window("file:///tmp/x"), V::Cancel);
}

}  // namespace
}  // namespace olvio

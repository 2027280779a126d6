// What both webviews decide alike (platform/webview_rules.hpp), with the program's
// own navigation rules and the build's app origin: olvio://localhost/ on Linux,
// https://olvio.localhost/ on Windows. Both unit programs build this file.
#include "platform/webview_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "janela/app_origin.hpp"
#include "janela/navigation.hpp"

namespace olvio::platform {
namespace {

const std::string ORIGIN(APP_ORIGIN);
// An address under the app origin is one the default handler could be given only
// where the origin is an ordinary web address (https on Windows).
const bool APP_SCHEME_IS_WEB = APP_SCHEME == "https" || APP_SCHEME == "http";

TEST(WebViewRules, OnlyAnOutsideVerdictWithAUsersGestureOpensOutside) {
  using V = NavigationVerdict;
  const struct {
    V verdict;
    bool gesture;
    bool cancel;
    bool open_outside;
  } cases[] = {
      {V::Allow, false, false, false},       {V::Allow, true, false, false},
      {V::OpenOutside, true, true, true},    {V::OpenOutside, false, true, false},
      {V::Cancel, true, true, false},        {V::Cancel, false, true, false},
  };
  for (const auto& c : cases) {
    const NavigationAction action = navigation_action(c.verdict, c.gesture);
    EXPECT_EQ(action.cancel, c.cancel) << static_cast<int>(c.verdict) << " gesture " << c.gesture;
    EXPECT_EQ(action.open_outside, c.open_outside) << static_cast<int>(c.verdict) << " gesture " << c.gesture;
  }
  // The toolkits call whatever a page does while one of the host's own scripts runs
  // the user's: no gesture then.
  EXPECT_TRUE(is_user_gesture(true, 0));
  EXPECT_FALSE(is_user_gesture(true, 1));
  EXPECT_FALSE(is_user_gesture(false, 0));
  EXPECT_FALSE(is_user_gesture(false, 2));
  // No rule given: nothing goes anywhere.
  EXPECT_EQ(decide({}, ORIGIN), V::Cancel);
  EXPECT_EQ(decide({}, "https://example.com/"), V::Cancel);
  EXPECT_EQ(decide([](std::string_view) { return V::Allow; }, "https://example.com/"), V::Allow);
}

TEST(WebViewRules, NavigationsOfThePageFollowTheRulesAndTheGesture) {
  // An address that only looks like the app's: the default handler's on a gesture
  // where the app scheme is the web's, cancelled otherwise; never loaded.
  const std::string look_alike = std::string(APP_SCHEME) + "://" + std::string(APP_HOST) + ".example.com/";
  const struct {
    std::string uri;
    bool gesture;
    bool cancel;
    bool open_outside;
  } cases[] = {
      {ORIGIN + "__olvio/inicio", false, false, false},
      {ORIGIN + "mesas?x=1", true, false, false},
      {"about:blank", false, false, false},
      {"data:text/html,oi", false, false, false},
      {"blob:" + ORIGIN + "0f1e", false, false, false},
      {"https://example.com/", true, true, true},
      {"https://example.com/", false, true, false},
      {"http://example.com/", true, true, true},
      {"mailto:a@example.com", true, true, true},
      {"tel:+5511999999999", true, true, true},
      {look_alike, false, true, false},
      {look_alike, true, true, APP_SCHEME_IS_WEB},
      {"file:///C:/Windows/System32/calc.exe", true, true, false},
      {"smb://servidor/pasta", true, true, false},
      {"ms-settings:privacy", true, true, false},
  };
  for (const auto& c : cases) {
    const NavigationAction action = navigation_action(decide(decide_navigation, c.uri), c.gesture);
    EXPECT_EQ(action.cancel, c.cancel) << c.uri;
    EXPECT_EQ(action.open_outside, c.open_outside) << c.uri << " gesture " << c.gesture;
  }
}

TEST(WebViewRules, NewWindowsNeverOpenAndGoOutsideOnlyOnAGesture) {
  const struct {
    std::string uri;
    bool gesture;
    bool open_outside;
  } cases[] = {
      {"https://example.com/", true, true},
      {"https://example.com/", false, false},
      {ORIGIN + "relatorio", true, APP_SCHEME_IS_WEB},
      {ORIGIN + "relatorio", false, false},
      {"file:///C:/a.txt", true, false},
  };
  for (const auto& c : cases) {
    const NavigationAction action = navigation_action(decide(decide_new_window, c.uri), c.gesture);
    EXPECT_TRUE(action.cancel) << c.uri;
    EXPECT_EQ(action.open_outside, c.open_outside) << c.uri << " gesture " << c.gesture;
  }
}

TEST(WebViewRules, OnlyTheAppOriginsPagesPostMessages) {
  // The origin with the other of the two schemes, and a host that only starts like ours.
  const std::string other_scheme = std::string(APP_SCHEME == "http" ? "https" : "http") + "://" +
                                   std::string(APP_HOST) + "/";
  const std::string look_alike = std::string(APP_SCHEME) + "://" + std::string(APP_HOST) + ".example.com/";
  const struct {
    std::string sender;
    std::string page;
    bool heard;
  } cases[] = {
      {ORIGIN + "__olvio/inicio", ORIGIN + "__olvio/inicio", true},
      {ORIGIN, ORIGIN + "pedidos", true},
      {"https://example.com/", ORIGIN, false},
      // The view already names an outside address while the old page still runs.
      {ORIGIN, "https://example.com/", false},
      // And the other way round: the blob document still posts while the view names
      // the app page the client is loading.
      {"blob:" + ORIGIN + "0f1e", ORIGIN + "lento", false},
      {look_alike, ORIGIN, false},
      {other_scheme, ORIGIN, false},
      {"about:blank", ORIGIN, false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepts_message(c.sender, c.page, ORIGIN), c.heard) << c.sender << " on " << c.page;
  EXPECT_FALSE(accepts_message(ORIGIN, ORIGIN, ""));
}

TEST(WebViewRules, TheLoadingPageComesBackOnlyWhenTheHostGoesThere) {
  // Each case a run of what the host sees; a navigation step names whether it is refused.
  enum Kind { OWN_LOAD, SHOWN, NAVIGATION };
  struct Step {
    Kind kind;
    std::string uri;
    bool refused = false;
  };
  const std::string loading(FIRST_ADDRESS);
  const std::string tables = ORIGIN + "mesas";
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"before any server page the loading page may come back",
       {{OWN_LOAD, loading}, {NAVIGATION, loading}, {SHOWN, loading}, {NAVIGATION, loading}}},
      {"after a server page history's way back is refused, each time",
       {{SHOWN, tables}, {NAVIGATION, loading, true}, {NAVIGATION, loading, true}, {NAVIGATION, tables}}},
      {"the host's own load goes through and starts the count anew",
       {{SHOWN, tables}, {OWN_LOAD, loading}, {NAVIGATION, loading}, {SHOWN, loading}, {NAVIGATION, loading}}},
      {"the own load is let through once",
       {{OWN_LOAD, loading}, {NAVIGATION, loading}, {SHOWN, tables}, {NAVIGATION, loading, true}}},
      {"the own load waits past other navigations",
       {{SHOWN, tables}, {OWN_LOAD, loading}, {NAVIGATION, tables}, {SHOWN, tables}, {NAVIGATION, loading}}},
      {"a load of another page leaves the count as it was",
       {{SHOWN, tables}, {OWN_LOAD, tables}, {NAVIGATION, tables}, {NAVIGATION, loading, true}}},
      {"the loading page and pages outside the app origin are no server page",
       {{SHOWN, loading},
        {SHOWN, "about:blank"},
        {SHOWN, "https://example.com/"},
        {SHOWN, "blob:" + ORIGIN + "0f1e"},
        {SHOWN, ""},
        {NAVIGATION, loading}}},
  };
  for (const auto& c : cases) {
    LoadingPageGuard guard;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.kind) {
        case OWN_LOAD:
          note_own_load(guard, step.uri, loading);
          break;
        case SHOWN:
          note_page_shown(guard, step.uri, ORIGIN, loading);
          break;
        case NAVIGATION:
          EXPECT_EQ(refuses_return(guard, step.uri, loading), step.refused) << c.name << ", step " << i;
          break;
      }
    }
  }
}

}  // namespace
}  // namespace olvio::platform

/*
 * Turns the program's rules and the toolkit's facts into plain decisions. The only state is the
 * LoadingPageGuard the caller passes in: note_own_load and note_page_shown write it, and
 * refuses_return reads it and uses up the recorded address, so ask once per navigation.
 */
#include "platform/webview_rules.hpp"

namespace olvio::platform {

NavigationVerdict decide(const std::function<NavigationVerdict(std::string_view uri)>& rule, std::string_view uri) {
  return rule ? rule(uri) : NavigationVerdict::Cancel;
}

bool is_user_gesture(bool toolkit_says_user, int host_scripts_running) {
  return toolkit_says_user && host_scripts_running == 0;
}

NavigationAction navigation_action(NavigationVerdict verdict, bool user_gesture) {
  switch (verdict) {
    case NavigationVerdict::Allow:
      return {false, false};
    case NavigationVerdict::OpenOutside:
      return {true, user_gesture};
    case NavigationVerdict::Cancel:
      break;
  }
  return {true, false};
}

bool accepts_message(std::string_view sender, std::string_view current_page, std::string_view app_origin) {
  // Every string starts with an empty prefix, so without the first test an empty origin would
  // accept any page.
  return !app_origin.empty() && sender.starts_with(app_origin) && current_page.starts_with(app_origin);
}

void note_own_load(LoadingPageGuard& guard, std::string_view uri, std::string_view loading_page) {
  guard.own_load = uri;
  if (uri == loading_page) guard.server_page_shown = false;
}

void note_page_shown(LoadingPageGuard& guard, std::string_view page, std::string_view app_origin,
                     std::string_view loading_page) {
  if (page.starts_with(app_origin) && page != loading_page) guard.server_page_shown = true;
}

bool refuses_return(LoadingPageGuard& guard, std::string_view uri, std::string_view loading_page) {
  const bool own = !guard.own_load.empty() && uri == guard.own_load;
  // Cleared on the first match, so a later history step to the same address does not pass as the
  // host's load.
  if (own) guard.own_load.clear();
  return !own && guard.server_page_shown && uri == loading_page;
}

}  // namespace olvio::platform

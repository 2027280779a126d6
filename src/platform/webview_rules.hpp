// What both webviews decide alike, with no toolkit object in sight: what a
// navigation or a new-window request becomes once the program's rule has judged
// its address, and which page may post messages. Each platform's ui.cpp asks these
// and only carries the answer out, so the two builds cannot drift apart.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/ui.hpp"

namespace olvio::platform {

// The program's verdict on an address; no rule given cancels (WebViewOptions).
NavigationVerdict decide(const std::function<NavigationVerdict(std::string_view uri)>& rule, std::string_view uri);

// A user's gesture as far as the host can tell: the toolkit's word for it, unless one
// of the host's own scripts is running, during which both toolkits say "user" for
// whatever the page does. NB: a real click in those milliseconds counts as none.
bool is_user_gesture(bool toolkit_says_user, int host_scripts_running);

// What a navigation or a new-window request the rule judged becomes: the default
// handler gets the address only after a user's gesture. A new-window request opens
// no window whatever it says; only open_outside counts there.
struct NavigationAction {
  bool cancel = false;
  bool open_outside = false;
};
NavigationAction navigation_action(NavigationVerdict verdict, bool user_gesture);

// A page message is heard only when the document that posted it and the page the
// view shows are both under the app origin (byte-wise prefix, as the navigation
// rule). The view may already name the target of a navigation in progress while
// the old document still posts, hence both. No origin: nothing is heard.
bool accepts_message(std::string_view sender, std::string_view current_page, std::string_view app_origin);

// Once a server page has shown, the loading page comes back only when the host goes
// there itself: a back key, a mouse button, a swipe or history.back() of the app
// would search for the server again and lose what was typed. Addresses in UTF-8,
// compared byte-wise.
struct LoadingPageGuard {
  std::string own_load;            // the address of a load the host started, until its navigation is judged
  bool server_page_shown = false;  // a page of the app origin other than the loading page
};
// The host loads an address itself; going to the loading page starts the count anew.
// A reload of the page shown sets own_load alone: it leaves what has shown as it was.
void note_own_load(LoadingPageGuard& guard, std::string_view uri, std::string_view loading_page);
// A page finished loading.
void note_page_shown(LoadingPageGuard& guard, std::string_view page, std::string_view app_origin,
                     std::string_view loading_page);
// Whether a navigation to uri is to be cancelled; the host's own load, judged here
// once, is let through and forgotten.
bool refuses_return(LoadingPageGuard& guard, std::string_view uri, std::string_view loading_page);

}  // namespace olvio::platform

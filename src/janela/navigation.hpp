// Which addresses the window may load itself, and which go to the desktop's
// default handler instead. No second window ever opens.
#pragma once

#include <string_view>

#include "platform/ui.hpp"

namespace olvio {

// Top-level navigations: the app origin, about:, blob: and data: stay in the window.
NavigationVerdict decide_navigation(std::string_view uri);
// New-window requests never open a window, whatever the address.
NavigationVerdict decide_new_window(std::string_view uri);

// Only these schemes reach the default handler; file:, smb: and custom URL
// handlers could start programs on the page's say-so.
bool may_open_outside(std::string_view uri);

// The webview's share of the above: the app scheme and origin, and both decisions.
void apply_window_rules(platform::WebViewOptions& options);

}  // namespace olvio

/*
 * Sorts addresses into three verdicts: load here, hand to the desktop, or cancel. Navigations try
 * the in-window prefixes first and then fall through to the new-window rule, which rests on the
 * scheme list in may_open_outside.
 */
#include "janela/navigation.hpp"

#include <array>
#include <cctype>
#include <string>

#include "janela/app_origin.hpp"

namespace olvio {

bool may_open_outside(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  // Without a colon there is no scheme, so the address is cancelled.
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  // Lowercased, so "HTTPS:" matches "https"; the unsigned cast keeps tolower defined for bytes
  // above 127.
  for (char c : uri.substr(0, colon)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::array<std::string_view, 4> OUTSIDE{"http", "https", "mailto", "tel"};
  for (auto allowed : OUTSIDE)
    if (scheme == allowed) return true;
  return false;
}

NavigationVerdict decide_navigation(std::string_view uri) {
  if (uri.starts_with(APP_ORIGIN) || uri.starts_with("about:") || uri.starts_with("blob:") ||
      uri.starts_with("data:"))
    return NavigationVerdict::Allow;
  return decide_new_window(uri);
}

NavigationVerdict decide_new_window(std::string_view uri) {
  return may_open_outside(uri) ? NavigationVerdict::OpenOutside : NavigationVerdict::Cancel;
}

void apply_window_rules(platform::WebViewOptions& options) {
  options.app_scheme = std::string(APP_SCHEME);
  options.app_origin = std::string(APP_ORIGIN);
  options.decide_navigation = decide_navigation;
  options.decide_new_window = decide_new_window;
}

}  // namespace olvio

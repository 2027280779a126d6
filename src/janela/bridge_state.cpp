/*
 * Works on the pieces BridgeState shares between threads: events go to the UI loop through the
 * locked proxy, allowed navigations wait in a short list until a request claims them, and failed
 * server requests are sorted by whether an answer came.
 */
#include "janela/bridge_state.hpp"

#include <algorithm>
#include <utility>

namespace olvio {

void post_to_ui(const BridgeState& state, AppEvent event) {
  state.proxy->with_locked([&](EventProxy& proxy) { proxy.send(std::move(event)); });
}

namespace {

// Enough for the navigations one click can start before their requests arrive.
constexpr std::size_t MAX_PENDING_NAVIGATIONS = 8;

// Without a "#", find gives npos and substr keeps the whole text; "/a#b" gives "/a".
std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

}  // namespace

void note_page_navigation(BridgeState& state, std::string_view uri) {
  state.page_navigations->with_locked([&](std::vector<std::string>& pending) {
    // The oldest entry makes room, so navigations never claimed cannot pile up.
    if (pending.size() == MAX_PENDING_NAVIGATIONS) pending.erase(pending.begin());
    pending.emplace_back(without_fragment(uri));
  });
}

bool take_page_navigation(BridgeState& state, std::string_view uri) {
  return state.page_navigations->with_locked([&](std::vector<std::string>& pending) {
    const auto found = std::ranges::find(pending, without_fragment(uri));
    if (found == pending.end()) return false;
    // Removes one entry only: a page noted twice matches two requests.
    pending.erase(found);
    return true;
  });
}

std::expected<HttpResponse, FetchFailure> perform_on_server(BridgeState& state, const HttpRequest& request) {
  auto response = perform(*state.agent, request);
  if (response) return std::move(*response);
  // Read before the error is moved from below.
  const bool unanswered = is_unanswered(response.error());
  if (unanswered) state.server_unreachable();
  return std::unexpected(FetchFailure{std::move(response.error()), unanswered});
}

}  // namespace olvio

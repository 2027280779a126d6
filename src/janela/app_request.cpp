#include "janela/app_request.hpp"

#include "janela/app_origin.hpp"
#include "janela/resource_proxy.hpp"
#include "base/assets.hpp"
#include "base/threads.hpp"

namespace olvio {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> request_path(std::string_view uri) {
  if (auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  // RFC 3986 §3: scheme "://" authority, then a path that is empty or starts with
  // "/". Without the "//" the rest is no path at all (an opaque "olvio:@host:port/x"
  // is user-info and a host to an URL parser), so it is refused, not forwarded.
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || !equal_ignoring_ascii_case(uri.substr(0, colon), APP_SCHEME)) return {};
  uri.remove_prefix(colon + 1);
  if (!uri.starts_with("//")) return {};
  uri.remove_prefix(2);
  const auto path_start = uri.find_first_of("/?");
  const std::string_view authority = uri.substr(0, path_start);
  if (authority != APP_HOST) return {};
  uri = path_start == std::string_view::npos ? std::string_view{} : uri.substr(path_start);
  if (uri.empty()) return "/";
  if (uri.front() == '?') return "/" + std::string(uri);
  return std::string(uri);
}

AppResponse serve_app_path(BridgeState& state, std::string_view path) {
  if (path == LOADING_PAGE_PATH)
    return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::string(assets::LOADING_PAGE)};
  auto server = state.server_address->copy();
  if (!server) return {503, {}, std::string(NO_SERVER_BODY)};
  return fetch_from_server(state, *server, path);
}

AppResponse reconnecting_page(const BridgeState& state) {
  std::string page(assets::RECONNECTING_PAGE);
  if (state.config && state.config->with_locked([](const Config& c) { return c.dark; })) {
    constexpr std::string_view ROOT = "<html lang=\"pt-BR\"";
    if (auto at = page.find(ROOT); at != std::string::npos) page.insert(at + ROOT.size(), " class=\"dark\"");
  }
  return {502, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, std::move(page)};
}

AppResponse serve_app_uri(BridgeState& state, std::string_view uri, bool page) {
  const std::optional<std::string> path = request_path(uri);
  if (!path) return {400, {}, std::string(BAD_ADDRESS_BODY)};
  if (!page || *path == LOADING_PAGE_PATH) return serve_app_path(state, *path);
  auto server = state.server_address->copy();
  if (!server) return {503, {}, std::string(NO_SERVER_BODY)};
  auto response = fetch_server_response(state, *server, *path);
  if (!response && !response.error().unanswered) return {502, {}, std::move(response.error().text)};
  if (!response) {
    state.failed_page->set(std::string(uri));
    return reconnecting_page(state);
  }
  // The window has a page of the server again: nothing to go back to.
  state.failed_page->set(std::nullopt);
  return std::move(*response);
}

void handle_app_request(const std::shared_ptr<BridgeState>& state, std::string uri, Responder respond) {
  const bool page = take_page_navigation(*state, uri);
  // The worker gets a copy of the responder: a body that never ran is gone with
  // whatever it owned, and this one must still answer.
  auto started =
      spawn_detached([state, uri = std::move(uri), page, respond] { respond(serve_app_uri(*state, uri, page)); });
  if (!started) respond({502, {}, std::move(started.error())});
}

}  // namespace olvio

#include "janela/app_request.hpp"


#include "janela/app_origin.hpp"
#include "janela/resource_proxy.hpp"
#include "main/assets.hpp"
#include "base/threads.hpp"

namespace olvio {

std::string request_path(std::string_view uri) {
  if (auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  // Skip "scheme://authority"; what follows is the path and the query, untouched.
  if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    uri.remove_prefix(scheme_end + 3);
    const auto path_start = uri.find_first_of("/?");
    uri = path_start == std::string_view::npos ? std::string_view{} : uri.substr(path_start);
  }
  if (uri.empty()) return "/";
  if (uri.front() == '?') return "/" + std::string(uri);
  return std::string(uri);
}

AppResponse serve_app_path(AppState& state, std::string_view path) {
  if (path == LOADING_PAGE_PATH)
    return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::string(assets::LOADING_PAGE)};
  auto server = state.server_address.copy();
  if (!server) return {503, {}, std::string(NO_SERVER_BODY)};
  return fetch_from_server(state, *server, path);
}

void handle_app_request(const std::shared_ptr<AppState>& state, std::string uri, Responder respond) {
  spawn_detached([state, uri = std::move(uri), respond = std::move(respond)] {
    respond(serve_app_path(*state, request_path(uri)));
  });
}

}  // namespace olvio

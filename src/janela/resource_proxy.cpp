#include "janela/resource_proxy.hpp"

#include <utility>

#include "tls/agent.hpp"
#include "tls/server_url.hpp"

namespace olvio {

AppResponse fetch_from_server(BridgeState& state, const ServerAddress& server, std::string_view path) {
  auto response = fetch_server_response(state, server, path);
  if (!response) return {502, {}, std::move(response.error().text)};
  return std::move(*response);
}

std::expected<AppResponse, FetchFailure> fetch_server_response(BridgeState& state, const ServerAddress& server,
                                                               std::string_view path) {
  if (!state.agent) return std::unexpected(FetchFailure{"agente HTTPS indisponível"});
  auto url = server_url(server.ip, server.port, path);
  if (!url) return std::unexpected(FetchFailure{std::move(url.error())});
  HttpRequest request;
  request.url = std::move(*url);
  auto response = perform_on_server(state, request);
  if (!response) return std::unexpected(std::move(response.error()));

  // Only these two reach the webview: no cookies, no location to follow, no encoding
  // or length that no longer describe the body.
  std::string content_type = find_header(response->headers, "Content-Type").value_or("application/octet-stream");
  std::string body = response->body ? std::move(*response->body) : std::string();
  return AppResponse{response->status,
                     {{"Content-Type", std::move(content_type)}, {"Cache-Control", "no-store"}},
                     std::move(body)};
}

}  // namespace olvio

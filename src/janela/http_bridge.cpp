/*
 * Carries a page's HTTP request to the local server on a detached worker and posts the outcome to
 * the UI loop as a script. Each way out of the worker's function, early or late, replies once
 * under the id the page sent.
 */
#include "janela/http_bridge.hpp"

#include <cstdint>

#include "janela/script.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "tls/agent.hpp"
#include "tls/server_url.hpp"

namespace olvio {
namespace {

void reply(BridgeState& state, std::int64_t id, int status, const std::optional<std::string>& body,
           const std::optional<std::string>& error) {
  post_to_ui(state, Script{http_done_script(id, status, body, error)});
}

void fail(BridgeState& state, std::int64_t id, std::string error) { reply(state, id, 0, std::nullopt, std::move(error)); }

}  // namespace

void run_http_request(const IpcHttp& message, BridgeState& state) {
  const std::int64_t id = message.id;
  const std::string& path = message.path;

  // A copy, so the address lock is not held during the blocking request.
  const auto server = state.server_address->copy();
  if (!server) return fail(state, id, "servidor local não encontrado");
  if (path.empty() || path.front() != '/') return fail(state, id, "caminho inválido");
  // perform_on_server dereferences the agent, so a null one must stop here.
  if (!state.agent) return fail(state, id, "agente HTTPS indisponível");
  auto url = server_url(server->ip, server->port, path);
  if (!url) return fail(state, id, std::move(url.error()));

  HttpRequest request;
  request.method = message.method;
  request.url = std::move(*url);
  request.headers = message.headers;
  request.body = message.body;

  auto response = perform_on_server(state, request);
  if (!response) return fail(state, id, std::move(response.error().text));
  // An unreadable body turns even a 200 into status 0 with the error text.
  if (!response->body) return fail(state, id, std::move(response->body.error()));
  // Invalid UTF-8 is repaired for the script, so a binary body may not arrive byte for byte.
  reply(state, id, response->status, to_valid_utf8(*response->body), std::nullopt);
}

void start_http_request(const std::shared_ptr<BridgeState>& state, IpcHttp message) {
  // The id stays out here, at hand if no worker starts.
  const std::int64_t id = message.id;
  // The captured shared_ptr keeps the state alive until the detached worker ends.
  auto started = spawn_detached([state, message = std::move(message)] { run_http_request(message, *state); });
  if (!started) fail(*state, id, std::move(started.error()));
}

}  // namespace olvio

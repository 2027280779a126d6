#include "janela/http_bridge.hpp"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "janela/script.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "tls/agent.hpp"
#include "tls/server_url.hpp"

namespace olvio {
namespace {

// A JSON integer that fits in 64 signed bits; 0 for anything else. The JSON reader
// keeps 1.0, 42.0 and 1e2 as floating-point numbers, and non-negative integers as
// unsigned ones, which may lie beyond the signed range.
std::int64_t request_id(const nlohmann::json& message) {
  const auto it = message.find("id");
  if (it == message.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto id = it->get<std::uint64_t>();
    return id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(id)
                                                                                        : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

std::optional<std::string> string_member(const nlohmann::json& message, const char* name) {
  const auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The headers arrive as the JSON text of an object; members with other than string
// values are skipped. The reader's objects are sorted, so the headers go in name order.
// Parsed without exceptions: text that is not JSON gives a discarded value.
HeaderList request_headers(const nlohmann::json& message) {
  HeaderList headers;
  const auto text = string_member(message, "headers");
  if (!text) return headers;
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return headers;
  for (const auto& [name, value] : parsed.items())
    if (value.is_string()) headers.emplace_back(name, value.get<std::string>());
  return headers;
}

void reply(BridgeState& state, std::int64_t id, int status, const std::optional<std::string>& body,
           const std::optional<std::string>& error) {
  post_to_ui(state, Script{http_done_script(id, status, body, error)});
}

void fail(BridgeState& state, std::int64_t id, std::string error) { reply(state, id, 0, std::nullopt, std::move(error)); }

}  // namespace

void run_http_request(const nlohmann::json& message, BridgeState& state) {
  const std::int64_t id = request_id(message);
  const std::string path = string_member(message, "path").value_or("");

  const auto server = state.server_address->copy();
  if (!server) return fail(state, id, "servidor local não encontrado");
  if (path.empty() || path.front() != '/') return fail(state, id, "caminho inválido");
  if (!state.agent) return fail(state, id, "agente HTTPS indisponível");
  auto url = server_url(server->ip, server->port, path);
  if (!url) return fail(state, id, std::move(url.error()));

  HttpRequest request;
  request.method = string_member(message, "method").value_or("GET");
  request.url = std::move(*url);
  request.headers = request_headers(message);
  request.body = string_member(message, "body");

  auto response = perform(*state.agent, request);
  if (!response) return fail(state, id, std::move(response.error()));
  if (!response->body) return fail(state, id, std::move(response->body.error()));
  reply(state, id, response->status, to_valid_utf8(*response->body), std::nullopt);
}

void start_http_request(const std::shared_ptr<BridgeState>& state, std::shared_ptr<const nlohmann::json> message) {
  // The message is shared with the worker, so its id is still at hand if none starts.
  auto started = spawn_detached([state, message] { run_http_request(*message, *state); });
  if (!started) fail(*state, request_id(*message), std::move(started.error()));
}

}  // namespace olvio

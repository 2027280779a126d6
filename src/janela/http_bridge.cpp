#include "janela/http_bridge.hpp"

#include <nlohmann/json.hpp>

#include "janela/script.hpp"
#include "main/threads.hpp"

namespace olvio {
namespace {

std::int64_t request_id(const nlohmann::json& message) {
  auto it = message.find("id");
  if (it == message.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

void reply(AppState& state, std::int64_t id, int status, const std::optional<std::string>& body,
           const std::optional<std::string>& error) {
  post_to_ui(state, Script{"window.__olvioHttpDone&&__olvioHttpDone(" + std::to_string(id) + "," +
                           std::to_string(status) + "," + json_literal_or_null(body) + "," + json_literal_or_null(error) + ")"});
}

}  // namespace

void run_http_request(const nlohmann::json& message, AppState& state) {
  const std::int64_t id = request_id(message);
  if (!state.server_address.copy()) {
    reply(state, id, 0, std::nullopt, "servidor local não encontrado");
    return;
  }
  // Requests to the server arrive with the HTTPS agent.
  reply(state, id, 0, std::nullopt, "agente HTTPS indisponível");
}

void start_http_request(const std::shared_ptr<AppState>& state, std::shared_ptr<const nlohmann::json> message) {
  spawn_detached([state, message = std::move(message)] { run_http_request(*message, *state); });
}

}  // namespace olvio

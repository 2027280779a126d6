#include "discovery/discovery.hpp"


#include "janela/app_origin.hpp"
#include "janela/ipc.hpp"
#include "janela/script.hpp"
#include "main/threads.hpp"
#include "main/overloaded.hpp"

namespace olvio {

void start_discovery(const std::shared_ptr<AppState>& state, std::optional<Ipv4> manual) {
  const bool started = state->discovery_running.with_locked([](bool& running) { return !std::exchange(running, true); });
  if (!started) return;
  spawn_detached([state, manual] { run_discovery(state, manual); });
}

void run_discovery(const std::shared_ptr<AppState>& state, std::optional<Ipv4> manual) {
  // The probe and the four search stages arrive with the discovery work; until then
  // a run accepts nothing.
  DiscoveryOutcome outcome = manual ? DiscoveryOutcome{NoResponse{format_ipv4(*manual)}}
                                    : DiscoveryOutcome{NotFound{}};
  if (manual) post_to_ui(*state, Script{step_script("Tentando " + format_ipv4(*manual) + "…")});
  state->discovery_running.set(false);
  finish_discovery(*state, outcome);
}

void finish_discovery(AppState& state, const DiscoveryOutcome& outcome) {
  std::visit(Overloaded{
                 [&](const NotFound& none) {
                   report_failure(state, "Não foi possível encontrar o servidor:\n" + none.details +
                                             "\n\nVerifique se o computador está na rede do restaurante e se o "
                                             "servidor está ligado, ou digite o IP dele abaixo.");
                 },
                 [&](const NoResponse& silent) {
                   report_failure(state, "O servidor não respondeu em " + silent.address +
                                             ".\n\nConfira o IP e se o computador está na mesma rede do servidor.");
                 },
                 [&](const Found& found) {
                   const std::string address = format_ipv4(found.server.ip);
                   state.server_address.set(found.server);
                   state.config->with_locked([&](Config& config) {
                     config.last_ip = address;
                     save_config(config);
                   });
                   post_to_ui(state, Script{"window.__olvioTitle&&__olvioTitle('Conectando…');" + step_script(address)});
                   state.connected = true;
                   post_to_ui(state, Navigate{std::string(APP_ORIGIN)});
                 },
             },
             outcome);
}

}  // namespace olvio

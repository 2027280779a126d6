// One discovery run with a real AppState, for discovery_integration.py, which starts
// it inside the simulated restaurant network's client namespace only. Prints one
// JSON line per event the run posted, in order, then a line with the end state.
//
//   discovery_driver --ca CA.pem [--manual IP] [--cloud-url URL --cloud-ca FILE] [--runs N]
//
// With --runs, N runs one after the other through start_discovery, as the page's
// "ready" and "Tentar de novo" start them: each is started as soon as the previous
// one has shown its outcome. After the events of each run comes a line
//   {"event": "run", "index", "taken": start_discovery did not drop it,
//    "first_event_ms", "outcome_ms": from the start, or null if nothing came in time}
// A run that shows no outcome within RUN_LIMIT ends the driver (later runs are not
// started). cliente.json is the one under $XDG_CONFIG_HOME, as for the client.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "discovery/discovery.hpp"
#include "main/app_state.hpp"
#include "base/overloaded.hpp"
#include "base/base64.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "tls/tls_config.hpp"
#include "support/files.hpp"

namespace {

using namespace olvio;

int usage(const std::string& why) {
  std::cerr << "discovery_driver: " << why << "\n";
  return 2;
}

nlohmann::json event_line(const AppEvent& event) {
  return std::visit(
      Overloaded{
          [](const Script& script) { return nlohmann::json{{"event", "script"}, {"text", script.text}}; },
          [](const Navigate& navigate) { return nlohmann::json{{"event", "navigate"}, {"url", navigate.url}}; },
          [](const Notify& notify) { return nlohmann::json{{"event", "notify"}, {"text", notify.text}}; },
          [](const Restart&) { return nlohmann::json{{"event", "restart"}}; },
          [](const Exit&) { return nlohmann::json{{"event", "exit"}}; },
      },
      event);
}

// What ends a run on the page: the failure card or the move to the app origin.
bool is_outcome(const AppEvent& event) {
  if (std::holds_alternative<Navigate>(event)) return true;
  const auto* script = std::get_if<Script>(&event);
  return script != nullptr && script->text.starts_with("window.__olvioFail");
}

constexpr auto RUN_LIMIT = std::chrono::seconds(120);

// One run through start_discovery; its events are printed, then its "run" line.
// False when it showed no outcome in time.
bool started_run(const std::shared_ptr<AppState>& state, EventQueue& queue, int index, std::optional<Ipv4> manual,
                 const DiscoveryOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const bool taken = !state->discovery_running->copy();
  const auto started = Clock::now();
  start_discovery_with(discovery_state(*state), manual, options);
  nlohmann::json first_event = nullptr, outcome = nullptr;
  while (outcome.is_null() && Clock::now() - started < RUN_LIMIT) {
    for (const AppEvent& event : queue.take()) {
      if (first_event.is_null()) first_event = ms(Clock::now() - started);
      if (is_outcome(event)) outcome = ms(Clock::now() - started);
      std::cout << event_line(event).dump() << "\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::cout << nlohmann::json{{"event", "run"},          {"index", index},
                              {"taken", taken},          {"first_event_ms", first_event},
                              {"outcome_ms", outcome}}
                   .dump()
            << "\n";
  return !outcome.is_null();
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_broken_pipes();
  platform::start_sockets();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::string ca_file;
  std::optional<Ipv4> manual;
  int runs = 0;  // 0: one run_discovery on this thread
  DiscoveryOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--ca") ca_file = value;
    else if (flag == "--cloud-url") options.cloud.base_url = value;
    else if (flag == "--cloud-ca") options.cloud.ca_file = value;
    else if (flag == "--runs") runs = std::atoi(value.c_str());
    else if (flag == "--manual") {
      manual = parse_ipv4_strict(value);
      if (!manual) return usage("not an address: " + value);
    } else {
      return usage("unknown option " + std::string(flag));
    }
  }
  if (argc % 2 == 0) return usage("options come in pairs");
  const auto pem = test::read_file(ca_file);
  if (!pem) return usage("cannot read --ca");
  auto ca_der = decode_embedded_pem(*pem);
  if (!ca_der) return usage("CA: " + ca_der.error());

  auto config = std::make_shared<Guarded<Config>>(load_config());
  auto tls_config = create_local_tls_config(std::move(*ca_der), config);
  if (!tls_config) return usage("TLS: " + tls_config.error());

  auto queue = std::make_shared<EventQueue>();
  auto state = std::make_shared<AppState>();
  state->config = config;
  state->tls_config = *tls_config;
  state->proxy->set(EventProxy{queue});

  if (runs == 0) {
    state->discovery_running->set(true);  // as start_discovery leaves it
    run_discovery(discovery_state(*state), manual, options);
    for (const AppEvent& event : queue->take()) std::cout << event_line(event).dump() << "\n";
  }
  for (int index = 0; index < runs; ++index)
    if (!started_run(state, *queue, index, manual, options)) break;
  const auto server = state->server_address->copy();
  const auto path = config_path();
  const auto file = path ? test::read_file(*path) : std::nullopt;
  nlohmann::json end{
      {"event", "end"},
      {"server", server ? nlohmann::json(format_ipv4(server->ip) + ":" + std::to_string(server->port)) : nullptr},
      {"connected", state->connected->load()},
      {"discovery_running", state->discovery_running->copy()},
      {"config", file ? nlohmann::json(*file) : nullptr},
  };
  std::cout << end.dump() << std::endl;
  // Scan and resolver threads of the run may still be winding down.
  std::fflush(stdout);
  std::_Exit(0);
}

// One discovery run with a real AppState, for discovery_integration.py, which starts
// it inside the simulated restaurant network's client namespace only. Prints one
// JSON line per event the run posted, in order, then a line with the end state.
//
//   discovery_driver --ca CA.pem [--manual IP] [--cloud-url URL --cloud-ca FILE]
//
// cliente.json is the one under $XDG_CONFIG_HOME, as for the client.
#include <curl/curl.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "discovery/discovery.hpp"
#include "base/overloaded.hpp"
#include "base/base64.hpp"
#include "tls/tls_config.hpp"

namespace {

using namespace olvio;

int usage(const std::string& why) {
  std::cerr << "discovery_driver: " << why << "\n";
  return 2;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::string ca_file;
  std::optional<Ipv4> manual;
  DiscoveryOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--ca") ca_file = value;
    else if (flag == "--cloud-url") options.cloud.base_url = value;
    else if (flag == "--cloud-ca") options.cloud.ca_file = value;
    else if (flag == "--manual") {
      manual = parse_ipv4_strict(value);
      if (!manual) return usage("not an address: " + value);
    } else {
      return usage("unknown option " + std::string(flag));
    }
  }
  if (argc % 2 == 0) return usage("options come in pairs");
  const auto pem = read_text(ca_file);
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
  state->proxy.set(EventProxy{queue});

  state->discovery_running.set(true);  // as start_discovery leaves it
  run_discovery(state, manual, options);

  for (const AppEvent& event : queue->take()) {
    nlohmann::json line = std::visit(
        Overloaded{
            [](const Script& script) { return nlohmann::json{{"event", "script"}, {"text", script.text}}; },
            [](const Navigate& navigate) { return nlohmann::json{{"event", "navigate"}, {"url", navigate.url}}; },
            [](const Notify& notify) { return nlohmann::json{{"event", "notify"}, {"text", notify.text}}; },
            [](const Restart&) { return nlohmann::json{{"event", "restart"}}; },
            [](const Exit&) { return nlohmann::json{{"event", "exit"}}; },
        },
        event);
    std::cout << line.dump() << "\n";
  }
  const auto server = state->server_address.copy();
  const auto path = config_path();
  const auto file = path ? read_text(*path) : std::nullopt;
  nlohmann::json end{
      {"event", "end"},
      {"server", server ? nlohmann::json(format_ipv4(server->ip) + ":" + std::to_string(server->port)) : nullptr},
      {"connected", state->connected.load()},
      {"discovery_running", state->discovery_running.copy()},
      {"config", file ? nlohmann::json(*file) : nullptr},
  };
  std::cout << end.dump() << std::endl;
  // Scan and resolver threads of the run may still be winding down.
  std::fflush(stdout);
  std::_Exit(0);
}

// Restaurant servers for probe tests: testbed/restaurant_server.py on the fixed probe
// ports 443 and 8443, each server on a loopback address of its own, with identity keys
// and modes. Builds on restaurant_simulator.hpp (its test PKI and child processes).
//
// All of 127/8 reaches lo on Linux, so every server gets a random 127.x.y.z and tests
// running side by side (ctest -j) never meet on a port. Ports below 1024 need root:
// check can_bind_probe_ports() first and skip without it.
#pragma once

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.hpp"
#include "main/app_state.hpp"
#include "platform/socket_address.hpp"
#include "support/restaurant_simulator.hpp"

namespace olvio::test {

// An identity key of pki.py ("main" or "other") and the fingerprint pki.py computed for it.
inline std::filesystem::path identity_key_file(const TestPki& pki, const std::string& name) {
  return pki.file(pki.manifest["identity_keys"][name]["key"].get<std::string>());
}
inline std::string identity_fingerprint(const TestPki& pki, const std::string& name) {
  return pki.manifest["identity_keys"][name]["fingerprint"].get<std::string>();
}
inline std::string server_org(const TestPki& pki, const std::string& name) {
  return pki.manifest["servers"][name]["org"].get<std::string>();
}

inline Ipv4 fresh_loopback_address() {
  static std::mutex mutex;
  static std::set<Ipv4> handed_out;
  const std::lock_guard lock(mutex);
  Ipv4 ip{127, 64, 1, 1};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned char random[3] = {};
    if (::getrandom(random, sizeof random, 0) != sizeof random) continue;
    ip = {127, static_cast<std::uint8_t>(64 + random[0] % 64), static_cast<std::uint8_t>(1 + random[1] % 254),
          static_cast<std::uint8_t>(1 + random[2] % 254)};
    if (handed_out.insert(ip).second) break;
  }
  return ip;
}

inline sockaddr_in socket_address(Ipv4 ip, std::uint16_t port) {
  return platform::ipv4_socket_address<sockaddr_in>(AF_INET, ip, port);
}

inline bool can_bind_probe_ports() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = socket_address(fresh_loopback_address(), 443);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const bool refused = !bound && errno == EACCES;
  ::close(fd);
  return !refused;
}

struct ServerOptions {
  std::string certificate = "valid";  // a trust case of the test PKI
  std::vector<std::uint16_t> ports{443};
  std::string identity_key = "main";  // an identity key of the test PKI
  std::string identity_mode = "good";
  double handshake_delay = 0;  // seconds between accepting and starting TLS
  std::string handshake_fault;  // one of restaurant_server.py's HANDSHAKE_FAULTS; empty: none
};

struct RestaurantServer {
  Ipv4 ip{};
  ServerOptions options;
  TempFolder dir;
  ChildProcess child;
  nlohmann::json ready;

  RestaurantServer() = default;
  RestaurantServer(const RestaurantServer&) = delete;
  RestaurantServer& operator=(const RestaurantServer&) = delete;
  ~RestaurantServer() { stop(); }

  std::expected<void, std::string> wait_ready(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto made = wait_for_ready_file(child, dir.path / "ready.json", dir.path / "output.txt", limit);
    if (!made) return std::unexpected("restaurant_server.py " + made.error());
    ready = std::move(*made);
    return {};
  }

  void stop() {
    child.terminate();
    child.wait(std::chrono::seconds(5));
  }

  // The fingerprint the server proves in its identity mode (other-key: its second key).
  std::string fingerprint() const { return ready["identity"]["fingerprint"].get<std::string>(); }

  // Log records of one listener; event "" for every kind.
  std::vector<nlohmann::json> records(std::uint16_t port, std::string_view event = "") const {
    const std::string listener = format_ipv4(ip) + ":" + std::to_string(port);
    std::vector<nlohmann::json> found;
    std::istringstream lines(read_text(dir.path / "log.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_object() || record.value("listener", "") != listener) continue;
      if (event.empty() || record.value("event", "") == event) found.push_back(std::move(record));
    }
    return found;
  }

  // The request targets seen on that port, once at least `count` have arrived (the
  // server logs from its own threads, a moment after answering).
  std::vector<std::string> request_targets(std::uint16_t port, std::size_t count,
                                           std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> targets;
    do {
      targets.clear();
      for (const auto& record : records(port, "request")) targets.push_back(record.value("target", ""));
      if (targets.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return targets;
  }
};

// Started but not yet waited for, so several can come up at once.
inline std::unique_ptr<RestaurantServer> spawn_restaurant_server(const TestPki& pki, Ipv4 ip,
                                                                 ServerOptions options = {}) {
  auto server = std::make_unique<RestaurantServer>();
  server->ip = ip;
  server->options = std::move(options);
  const ServerOptions& o = server->options;
  std::vector<std::string> argv = {DEBIAN_PYTHON, (testbed_dir() / "restaurant_server.py").string()};
  for (std::uint16_t port : o.ports)
    argv.insert(argv.end(), {"--listen", format_ipv4(ip) + ":" + std::to_string(port)});
  argv.insert(
      argv.end(),
      {
          "--cert", pki.server_cert(o.certificate).string(), "--key", pki.server_key(o.certificate).string(),
          "--identity-key", identity_key_file(pki, o.identity_key).string(), "--identity-mode", o.identity_mode,
          "--label", std::string(IDENTITY_LABEL.substr(0, IDENTITY_LABEL.size() - 1)), "--handshake-delay",
          std::to_string(o.handshake_delay), "--log", (server->dir.path / "log.jsonl").string(), "--ready-file",
          (server->dir.path / "ready.json").string(), "--lifetime", "120",  // ends by itself should the test die
      });
  if (!o.handshake_fault.empty()) argv.insert(argv.end(), {"--handshake-fault", o.handshake_fault});
  server->child = spawn_peer(std::move(argv), server->dir.path / "output.txt");
  return server;
}

}  // namespace olvio::test

// The restaurant server and test PKI for the Windows build's tests under Wine, with
// restaurant_simulator.hpp's interface. A Windows program cannot start the Linux
// peers, so the driver (tests/windows/tls.py) starts them in the test's namespace
// and names them in the environment:
//   OLVIO_TEST_PKI         the folder testbed/pki.py wrote
//   OLVIO_TEST_SIMULATORS  JSON list of running restaurant_server.py, each with the
//                          options it runs with, its "port" and its "log" file
// start_simulator() hands out the running one with the options asked for, and its
// records() are the ones logged since: the tests run one after the other.
#pragma once

#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "tls/tls_config.hpp"

namespace olvio::test_support {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path path_from_environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

inline std::string bytes_from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

struct TestPki {
  std::filesystem::path dir;
  nlohmann::json manifest;
  std::string ca_der;

  std::filesystem::path file(const std::string& name) const { return dir / name; }
  std::string org() const { return manifest["org"].get<std::string>(); }
  std::string other_org() const { return manifest["other_org"].get<std::string>(); }
  std::filesystem::path server_cert(const std::string& name) const {
    return file(manifest["servers"][name]["cert"].get<std::string>());
  }
  std::filesystem::path server_key(const std::string& name) const {
    return file(manifest["servers"][name]["key"].get<std::string>());
  }
};

// Null when the driver named none or its manifest is unreadable.
inline const TestPki* test_pki() {
  static const std::unique_ptr<TestPki> made = []() -> std::unique_ptr<TestPki> {
    auto pki = std::make_unique<TestPki>();
    pki->dir = path_from_environment(L"OLVIO_TEST_PKI");
    pki->manifest = nlohmann::json::parse(read_text(pki->file("manifest.json")), nullptr, false);
    if (pki->dir.empty() || !pki->manifest.is_object()) {
      std::fprintf(stderr, "no test PKI in OLVIO_TEST_PKI\n");
      return nullptr;
    }
    pki->ca_der = bytes_from_hex(pki->manifest["ca"]["der_hex"].get<std::string>());
    return pki;
  }();
  return made.get();
}

struct ClientTrust {
  SharedConfig config;
  std::shared_ptr<TlsConfig> tls;
};

inline ClientTrust client_trust(std::string ca_der, std::string org) {
  ClientTrust trust;
  Config initial;
  initial.org = std::move(org);
  trust.config = std::make_shared<Guarded<Config>>(initial);
  auto tls = create_local_tls_config(std::move(ca_der), trust.config);
  if (tls) trust.tls = *tls;
  return trust;
}

struct SimulatorOptions {
  std::string certificate = "valid";
  std::string tls_max = "1.3";
  double handshake_delay = 0;
  std::vector<std::string> extra_flags;
};

struct Simulator {
  std::uint16_t port = 0;
  std::filesystem::path log;
  std::size_t log_start = 0;  // the bytes logged before this test

  std::string url(std::string_view target) const {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(target);
  }

  std::vector<nlohmann::json> records(std::string_view event) const {
    std::vector<nlohmann::json> found;
    const std::string text = read_text(log);
    std::istringstream lines(text.substr(std::min(log_start, text.size())));
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.value("event", "") == event) found.push_back(std::move(record));
    }
    return found;
  }
};

inline std::unique_ptr<Simulator> start_simulator(const TestPki&, const SimulatorOptions& options = {}) {
  const char* listed = std::getenv("OLVIO_TEST_SIMULATORS");
  const auto running = nlohmann::json::parse(listed != nullptr ? listed : "", nullptr, false);
  for (const auto& entry : running.is_array() ? running : nlohmann::json::array()) {
    if (entry["certificate"] != options.certificate || entry["tls_max"] != options.tls_max ||
        entry["handshake_delay"].get<double>() != options.handshake_delay || !options.extra_flags.empty())
      continue;
    auto server = std::make_unique<Simulator>();
    server->port = entry["port"].get<std::uint16_t>();
    server->log = std::filesystem::u8path(entry["log"].get<std::string>());
    std::error_code unknown;
    const auto size = std::filesystem::file_size(server->log, unknown);
    server->log_start = unknown ? 0 : static_cast<std::size_t>(size);
    return server;
  }
  std::fprintf(stderr, "the driver runs no restaurant server with these options (OLVIO_TEST_SIMULATORS)\n");
  return nullptr;
}

// A port on 127.0.0.1 where nothing listens: bound, then released.
inline std::uint16_t closed_port() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
  ::closesocket(handle);
  ::WSACleanup();
  return ntohs(address.sin_port);
}

}  // namespace olvio::test_support

namespace olvio {
namespace server_testing = test_support;
}

// The restaurant server and test PKI for the Windows build's tests under Wine, with
// restaurant_simulator.hpp's interface. A Windows program cannot start the Linux
// peers, so the driver (tests/tls/tls_windows_test.py) starts them in the test's namespace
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
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/test_pki.hpp"

namespace olvio::test {

inline std::filesystem::path path_from_environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

// Null when the driver named none or its manifest is unreadable.
inline const TestPki* test_pki() {
  static const std::unique_ptr<TestPki> made = []() -> std::unique_ptr<TestPki> {
    const auto folder = path_from_environment(L"OLVIO_TEST_PKI");
    auto pki = folder.empty() ? nullptr : parse_test_pki(folder, read_text(folder / "manifest.json"));
    if (!pki) std::fprintf(stderr, "no test PKI in OLVIO_TEST_PKI\n");
    return pki;
  }();
  return made.get();
}

struct Simulator {
  std::uint16_t port = 0;
  std::filesystem::path log;
  std::size_t log_start = 0;  // the bytes logged before this test

  std::string url(std::string_view target) const {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(target);
  }

  std::vector<nlohmann::json> records(std::string_view event) const {
    const std::string text = read_text(log);
    return log_records(std::string_view(text).substr(std::min(log_start, text.size())), event);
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

}  // namespace olvio::test

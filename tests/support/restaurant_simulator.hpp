// The restaurant server for agent, proxy and bridge tests: testbed/restaurant_server.py
// as a child process on 127.0.0.1 (a free port), with a test PKI made by
// testbed/pki.py once per test process, and the client trust built on its CA.
// start_simulator(), then url(), records(); the child ends with the Simulator.
#pragma once

#ifdef _WIN32
#include "support/restaurant_simulator_windows.hpp"  // the same, on peers a driver started
#else

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_pki.hpp"
#include "support/testbed.hpp"

namespace olvio::test {

// Standard output and error of a test peer go to `output`.
inline ChildProcess spawn_peer(std::vector<std::string> argv, const std::filesystem::path& output) {
  return spawn_process(std::move(argv), {.input = SpawnOptions::Input::null, .output_file = output,
                                         .error_with_output = true});
}

// Waits (bounded) for the ready file restaurant_server.py writes once it listens
// (whole, by a rename): its JSON object, or why not (the peer's output when it ended
// first).
inline std::expected<nlohmann::json, std::string> wait_for_ready_file(ChildProcess& child,
                                                                     const std::filesystem::path& ready_file,
                                                                     const std::filesystem::path& output,
                                                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (child.started() && std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(ready_file)) {
      auto ready = nlohmann::json::parse(read_text(ready_file), nullptr, false);
      if (ready.is_object()) return ready;
    }
    if (!child.running()) return std::unexpected("ended: " + read_text(output));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected(std::string(child.started() ? "did not get ready" : "did not start"));
}

// Made on first use and kept for the process; null when pki.py failed (its output
// then goes to standard error).
inline const TestPki* test_pki() {
  static const TempFolder dir;
  static const std::unique_ptr<TestPki> made = []() -> std::unique_ptr<TestPki> {
    const auto output = dir.path / "pki.log";
    ChildProcess child =
        spawn_peer({DEBIAN_PYTHON, (testbed_dir() / "pki.py").string(), (dir.path / "pki").string()}, output);
    if (child.wait(std::chrono::seconds(60)) != 0) {
      std::fprintf(stderr, "pki.py failed:\n%s\n", read_text(output).c_str());
      return nullptr;
    }
    return parse_test_pki(dir.path / "pki", read_text(dir.path / "pki" / "manifest.json"));
  }();
  return made.get();
}

struct Simulator {
  TempFolder dir;
  ChildProcess child;
  std::uint16_t port = 0;

  Simulator() = default;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator() {
    child.terminate();
    child.wait(std::chrono::seconds(5));
  }

  std::string url(std::string_view target) const {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(target);
  }

  // Log records of one event kind: "request", "handshake", "handshake_failed".
  std::vector<nlohmann::json> records(std::string_view event) const {
    return log_records(read_text(dir.path / "log.jsonl"), event);
  }
};

// Null, with the reason on standard error, when the server does not come up.
inline std::unique_ptr<Simulator> start_simulator(const TestPki& pki, const SimulatorOptions& options = {}) {
  auto server = std::make_unique<Simulator>();
  const auto ready_file = server->dir.path / "ready.json";
  std::vector<std::string> argv{
      DEBIAN_PYTHON, (testbed_dir() / "restaurant_server.py").string(), "--listen", "127.0.0.1:0", "--cert",
      pki.server_cert(options.certificate).string(), "--key", pki.server_key(options.certificate).string(),
      "--tls-max", options.tls_max, "--handshake-delay", std::to_string(options.handshake_delay), "--log",
      (server->dir.path / "log.jsonl").string(), "--ready-file", ready_file.string(),
      "--lifetime", "300"};  // ends by itself should the test die
  argv.insert(argv.end(), options.extra_flags.begin(), options.extra_flags.end());
  server->child = spawn_peer(std::move(argv), server->dir.path / "output.txt");
  const auto ready = wait_for_ready_file(server->child, ready_file, server->dir.path / "output.txt",
                                         std::chrono::seconds(20));
  if (ready && ready->contains("ports")) {
    server->port = (*ready)["ports"][0].get<std::uint16_t>();
    return server;
  }
  std::fprintf(stderr, "restaurant_server.py did not start:\n%s\n", read_text(server->dir.path / "output.txt").c_str());
  return nullptr;
}

// A port on 127.0.0.1 where nothing listens: bound, then released.
inline std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace olvio::test

#endif  // _WIN32

// The vendor cloud for tests: testbed/cloud_server.py on 127.0.0.1 with a test root of
// its own, answering what the test's routes say. The test and the server share one
// folder (routes.json, requests.log, the files routes serve, ca.pem), so everything
// here but the start works the same on both platforms. On Linux the server is a child
// of the test (cloud_simulator_linux.cpp); a Windows program under Wine cannot start
// it, so there a driver outside Wine starts it and names it
// (cloud_simulator_windows.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace olvio::test {

struct CloudSimulator {
  std::filesystem::path dir;  // the folder the server reads and writes
  int https_port = 0;
  int http_port = 0;
  struct Running;  // what keeps the server up, per platform
  std::unique_ptr<Running> running;

  CloudSimulator();
  CloudSimulator(const CloudSimulator&) = delete;
  CloudSimulator& operator=(const CloudSimulator&) = delete;
  ~CloudSimulator();

  std::string https_url() const { return "https://127.0.0.1:" + std::to_string(https_port); }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(http_port); }
  std::filesystem::path ca_file() const { return dir / "ca.pem"; }

  // Replaces every route at once (see testbed/cloud_server.py for the fields).
  void set_routes(const nlohmann::json& routes) const;
  // A file in the server's folder, for routes with "file".
  void put_file(const std::string& name, const std::string& bytes) const;
  // "https GET /path" per request since the last call.
  std::vector<std::string> take_requests() const;
};

// Null, with the reason on standard error, when the server does not come up within
// a few seconds. Each one starts with no routes and an empty request log.
std::unique_ptr<CloudSimulator> start_cloud_simulator();

// The ports from the one line the server prints once it listens; false when the
// line is not that.
bool read_cloud_ports(const std::string& line, CloudSimulator& cloud);

}  // namespace olvio::test

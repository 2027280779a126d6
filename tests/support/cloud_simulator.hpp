// The vendor cloud for tests: testbed/cloud_server.py as a child of the test, on
// 127.0.0.1 with a test root of its own, answering what the test's routes say.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "testbed.hpp"

namespace olvio::test_support {

struct CloudSimulator {
  TempFolder dir{"olvio-nuvem"};
  ChildProcess child;  // ends when its standard input closes
  int https_port = 0;
  int http_port = 0;

  CloudSimulator() = default;
  CloudSimulator(const CloudSimulator&) = delete;
  CloudSimulator& operator=(const CloudSimulator&) = delete;
  ~CloudSimulator();

  std::string https_url() const { return "https://127.0.0.1:" + std::to_string(https_port); }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(http_port); }
  std::filesystem::path ca_file() const { return dir.path / "ca.pem"; }

  // Replaces every route at once (see testbed/cloud_server.py for the fields).
  void set_routes(const nlohmann::json& routes) const;
  // A file in the server's folder, for routes with "file".
  void put_file(const std::string& name, const std::string& bytes) const;
  // "https GET /path" per request since the last call.
  std::vector<std::string> take_requests() const;
};

// Null, with the reason on standard error, when the server does not come up within
// a few seconds.
std::unique_ptr<CloudSimulator> start_cloud_simulator();

}  // namespace olvio::test_support

namespace olvio::testing {  // where the update tests first found it
using test_support::CloudSimulator;
using test_support::start_cloud_simulator;
}  // namespace olvio::testing

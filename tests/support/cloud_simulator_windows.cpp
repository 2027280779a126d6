// The cloud simulator a driver outside Wine started in the test's namespace
// (tests/atualizacao/update_windows_test.py), named in the environment:
//   OLVIO_TEST_CLOUD_DIR    its folder, as Wine names it (Z:\…)
//   OLVIO_TEST_CLOUD_PORTS  the line it printed once it listened
// Every start hands out that same server, emptied of the routes and requests of the
// tests before: the tests run one after the other.
#include <cstdio>
#include <cstdlib>

#include "support/cloud_simulator.hpp"

namespace olvio::test {

struct CloudSimulator::Running {};  // the driver's

CloudSimulator::CloudSimulator() = default;
CloudSimulator::~CloudSimulator() = default;

std::unique_ptr<CloudSimulator> start_cloud_simulator() {
  auto cloud = std::make_unique<CloudSimulator>();
  const wchar_t* dir = _wgetenv(L"OLVIO_TEST_CLOUD_DIR");
  const char* ports = std::getenv("OLVIO_TEST_CLOUD_PORTS");
  if (dir == nullptr || ports == nullptr || !read_cloud_ports(ports, *cloud)) {
    std::fprintf(stderr, "no cloud simulator in OLVIO_TEST_CLOUD_DIR and OLVIO_TEST_CLOUD_PORTS\n");
    return nullptr;
  }
  cloud->dir = dir;
  if (!std::filesystem::is_directory(cloud->dir)) {
    std::fprintf(stderr, "OLVIO_TEST_CLOUD_DIR is not a folder\n");
    return nullptr;
  }
  cloud->set_routes(nlohmann::json::object());
  cloud->take_requests();
  return cloud;
}

}  // namespace olvio::test

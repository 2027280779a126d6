// The cloud simulator as a child of the test, in a temporary folder of its own.
#include <chrono>
#include <cstdio>

#include "support/child_process.hpp"
#include "support/cloud_simulator.hpp"
#include "support/testbed.hpp"

namespace olvio::test {

struct CloudSimulator::Running {
  TempFolder folder{"olvio-nuvem"};
  ChildProcess child;  // ends when its standard input closes
  ~Running() {
    child.close_input();
    child.wait(std::chrono::seconds(5));  // to notice the closed input
  }
};

CloudSimulator::CloudSimulator() = default;
CloudSimulator::~CloudSimulator() = default;

std::unique_ptr<CloudSimulator> start_cloud_simulator() {
  auto cloud = std::make_unique<CloudSimulator>();
  cloud->running = std::make_unique<CloudSimulator::Running>();
  cloud->dir = cloud->running->folder.path;
  SpawnOptions options;
  options.input = SpawnOptions::Input::pipe;
  options.output_pipe = true;
  ChildProcess& child = cloud->running->child;
  child = spawn_process({DEBIAN_PYTHON, (testbed_dir() / "cloud_server.py").string(), cloud->dir.string()}, options);
  if (!child.started()) {
    std::fprintf(stderr, "cannot start %s\n", DEBIAN_PYTHON);
    return nullptr;
  }
  const std::string line = child.read_line(std::chrono::seconds(20));
  child.close_output();
  if (!read_cloud_ports(line, *cloud)) {
    std::fprintf(stderr, "the cloud simulator did not start: %s\n", line.c_str());
    return nullptr;
  }
  return cloud;
}

}  // namespace olvio::test

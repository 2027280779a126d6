#include "cloud_simulator.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace olvio::test_support {
namespace {

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

CloudSimulator::~CloudSimulator() {
  child.close_input();
  child.wait(std::chrono::seconds(5));  // to notice the closed input
}

void CloudSimulator::set_routes(const nlohmann::json& routes) const {
  const auto staged = dir.path / "routes.json.tmp";
  write_bytes(staged, routes.dump());
  std::filesystem::rename(staged, dir.path / "routes.json");
}

void CloudSimulator::put_file(const std::string& name, const std::string& bytes) const {
  write_bytes(dir.path / name, bytes);
}

std::vector<std::string> CloudSimulator::take_requests() const {
  const auto log = dir.path / "requests.log";
  std::vector<std::string> lines;
  std::istringstream text(read_text(log));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  std::error_code ignored;
  std::filesystem::remove(log, ignored);
  return lines;
}

std::unique_ptr<CloudSimulator> start_cloud_simulator() {
  auto cloud = std::make_unique<CloudSimulator>();
  SpawnOptions options;
  options.input = SpawnOptions::Input::pipe;
  options.output_pipe = true;
  cloud->child =
      spawn_process({DEBIAN_PYTHON, (testbed_dir() / "cloud_server.py").string(), cloud->dir.path.string()}, options);
  if (!cloud->child.started()) {
    std::fprintf(stderr, "cannot start %s\n", DEBIAN_PYTHON);
    return nullptr;
  }
  const std::string line = cloud->child.read_line(std::chrono::seconds(20));
  cloud->child.close_output();
  const auto ports = nlohmann::json::parse(line, nullptr, false);
  if (!ports.is_object() || !ports.contains("https_port") || !ports.contains("http_port")) {
    std::fprintf(stderr, "the cloud simulator did not start: %s\n", line.c_str());
    return nullptr;
  }
  cloud->https_port = ports["https_port"].get<int>();
  cloud->http_port = ports["http_port"].get<int>();
  return cloud;
}

}  // namespace olvio::test_support

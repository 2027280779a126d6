#include "cloud_simulator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

extern char** environ;

namespace olvio::testing {

CloudSimulator::~CloudSimulator() {
  if (stdin_fd >= 0) ::close(stdin_fd);
  if (pid <= 0) return;
  for (int i = 0; i < 250; ++i) {  // 5 s to notice the closed input
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void CloudSimulator::set_routes(const nlohmann::json& routes) const {
  const auto staged = dir.path / "routes.json.tmp";
  write_file(staged, routes.dump());
  std::filesystem::rename(staged, dir.path / "routes.json");
}

void CloudSimulator::put_file(const std::string& name, const std::string& bytes) const {
  write_file(dir.path / name, bytes);
}

std::vector<std::string> CloudSimulator::take_requests() const {
  const auto log = dir.path / "requests.log";
  std::vector<std::string> lines;
  std::istringstream text(read_file(log).value_or(""));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  std::error_code ignored;
  std::filesystem::remove(log, ignored);
  return lines;
}

std::unique_ptr<CloudSimulator> start_cloud_simulator() {
  auto cloud = std::make_unique<CloudSimulator>();
  int input[2], output[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::string python = OLVIO_PYTHON, script = OLVIO_CLOUD_SERVER, folder = cloud->dir.path.string();
  char* argv[] = {python.data(), script.data(), folder.data(), nullptr};
  const int spawned = ::posix_spawn(&cloud->pid, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  cloud->stdin_fd = input[1];
  if (spawned != 0) {
    cloud->pid = -1;
    ::close(output[0]);
    ADD_FAILURE() << "cannot start " << python << ": " << spawned;
    return nullptr;
  }

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{output[0], POLLIN, 0};
    if (::poll(&ready, 1, 200) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(output[0]);
  const auto ports = nlohmann::json::parse(line, nullptr, false);
  if (!ports.is_object() || !ports.contains("https_port") || !ports.contains("http_port")) {
    ADD_FAILURE() << "the cloud simulator did not start: " << line;
    return nullptr;
  }
  cloud->https_port = ports["https_port"].get<int>();
  cloud->http_port = ports["http_port"].get<int>();
  return cloud;
}

}  // namespace olvio::testing

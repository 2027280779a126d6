/*
 * Writes the files the simulator server reads from the shared folder, drains the request log found
 * there, and parses the ports out of the server's start line.
 */
#include "support/cloud_simulator.hpp"

#include <fstream>
#include <sstream>

#include "support/files.hpp"

namespace olvio::test {
namespace {

// The temporary stream closes at the end of the statement, so the bytes are flushed before
// set_routes() renames the file.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

void CloudSimulator::set_routes(const nlohmann::json& routes) const {
  // The server reads the file at every request: it must never see half of it.
  const auto staged = dir / "routes.json.tmp";
  write_bytes(staged, routes.dump());
  std::filesystem::rename(staged, dir / "routes.json");
}

void CloudSimulator::put_file(const std::string& name, const std::string& bytes) const { write_bytes(dir / name, bytes); }

std::vector<std::string> CloudSimulator::take_requests() const {
  const auto log = dir / "requests.log";
  std::istringstream text(read_text(log));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // A log that does not exist yet is no error: read_text() gave no lines for it.
  std::error_code ignored;
  std::filesystem::remove(log, ignored);
  return lines;
}

bool read_cloud_ports(const std::string& line, CloudSimulator& cloud) {
  // Text that is not JSON gives a discarded value instead of an exception, and is_object() rejects
  // it. Both ports are checked before either is stored, so `cloud` stays untouched on false.
  const auto ports = nlohmann::json::parse(line, nullptr, false);
  if (!ports.is_object() || !ports.contains("https_port") || !ports.contains("http_port") ||
      !ports["https_port"].is_number_integer() || !ports["http_port"].is_number_integer())
    return false;
  cloud.https_port = ports["https_port"].get<int>();
  cloud.http_port = ports["http_port"].get<int>();
  return true;
}

}  // namespace olvio::test

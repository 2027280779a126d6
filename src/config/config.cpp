#include "config/config.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

namespace olvio {
namespace {

std::optional<std::string> string_member(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<std::filesystem::path> config_path() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "Olvio" / "cliente.json";
}

Config parse_config(std::string_view text) {
  // Strict parse: anything but white space after the value rejects the document.
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  Config config;
  if (!doc.is_object()) return config;
  config.org = string_member(doc, "org");
  config.last_ip = string_member(doc, "lastIp");
  config.server_key = string_member(doc, "servidorChave");
  if (auto it = doc.find("dark"); it != doc.end() && it->is_boolean()) config.dark = it->get<bool>();
  return config;
}

std::string serialize_config(const Config& config) {
  // nlohmann's object is a std::map, so keys come out in byte order.
  nlohmann::json doc = {
      {"dark", config.dark},
      {"lastIp", optional_text(config.last_ip)},
      {"org", optional_text(config.org)},
      {"servidorChave", optional_text(config.server_key)},
  };
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Config load_config() {
  auto path = config_path();
  return path ? load_config_from(*path) : Config{};
}

Config load_config_from(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parse_config(text);
}

void save_config(const Config& config) {
  if (auto path = config_path()) save_config_to(config, *path);
}

void save_config_to(const Config& config, const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);

  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  std::filesystem::path lock_path = path;
  lock_path.replace_extension("lock");
  const std::string text = serialize_config(config);

  // Another client of the same user saves through the same cliente.tmp: without
  // turns, one could truncate it under the other's write or rename, and put half a
  // document in place. Where no lock can be had (a file system without flock), the
  // save goes ahead unlocked.
  const auto turn = platform::lock_file(lock_path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Flushed before the rename so a crash of the machine never leaves a renamed but
  // empty file in place of the old one.
  bool written = write_all(fd, text) && ::fdatasync(fd) == 0;
  written = (::close(fd) == 0) && written;
  if (!written) return;
  ::rename(tmp.c_str(), path.c_str());
}

}  // namespace olvio

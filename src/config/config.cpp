#include "config/config.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"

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
  const std::optional<std::filesystem::path> base = platform::configuration_folder();
  if (!base) return std::nullopt;
  return *base / platform::path_from_utf8("Olvio") / platform::path_from_utf8("cliente.json");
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
  tmp.replace_extension(platform::path_from_utf8(".tmp"));
  std::filesystem::path lock_path = path;
  lock_path.replace_extension(platform::path_from_utf8(".lock"));
  const std::string text = serialize_config(config);

  // Another client of the same user saves through the same cliente.tmp: without
  // turns, one could truncate it under the other's write or rename, and put half a
  // document in place. Where no lock can be had (a file system without flock), the
  // save goes ahead unlocked.
  const auto turn = platform::lock_file(lock_path);
  auto file = platform::create_file(tmp, platform::IfExists::Truncate, static_cast<std::filesystem::perms>(0600));
  if (!file) return;
  // Flushed before the rename so a crash of the machine never leaves a renamed but
  // empty file in place of the old one.
  bool written = platform::write_all(**file, text) && platform::flush_file_data(**file);
  written = platform::close_file(std::move(*file)) && written;
  if (!written) return;
  (void)platform::rename_file(tmp, path);
}

}  // namespace olvio

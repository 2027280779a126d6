// Config: the per-user settings kept in cliente.json, and their one live copy.
// Change a field only under the SharedConfig lock and call save_config before
// releasing it, so the file always matches memory at the moment of the write.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"

namespace olvio {

struct Config {
  std::optional<std::string> org;         // "org"
  std::optional<std::string> last_ip;     // "lastIp"
  std::optional<std::string> server_key;  // "servidorChave"
  bool dark = false;                      // "dark"
  bool operator==(const Config&) const = default;
};

using SharedConfig = std::shared_ptr<Guarded<Config>>;

// Olvio/cliente.json in the per-user configuration folder (platform/folders.hpp);
// none without one, and then nothing is ever saved.
std::optional<std::filesystem::path> config_path();

// Member-by-member: a wrongly typed member falls back alone; text that is not one
// whole JSON document gives the defaults.
Config parse_config(std::string_view text);
// Compact, keys in byte order, absent fields as null.
std::string serialize_config(const Config& config);

Config load_config();
Config load_config_from(const std::filesystem::path& path);
// Silent: a failure leaves the previous file whole and the caller's value as it is.
// Saves of other processes wait for each other on cliente.lock beside the file.
void save_config(const Config& config);
void save_config_to(const Config& config, const std::filesystem::path& path);

}  // namespace olvio

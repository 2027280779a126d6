// A settings home of the test's own, so that saves land in a fresh cliente.json and
// no test sees another's. On Linux a fresh folder named by XDG_CONFIG_HOME, the value
// before put back afterwards; on Windows the folder comes from the shell, not the
// environment, so it is the roaming folder of the test run's own Wine prefix, its
// Olvio folder emptied before and after.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "support/temp_folder.hpp"

#ifdef _WIN32
#include "platform/folders.hpp"
#endif

namespace olvio::test {

class SettingsHome {
 public:
#ifdef _WIN32
  explicit SettingsHome(const std::filesystem::path& = {}) {  // no name to choose: the folder is the shell's
    if (const auto roaming = platform::configuration_folder()) dir_ = *roaming;
    empty();
  }
  ~SettingsHome() { empty(); }
#else
  explicit SettingsHome(const std::filesystem::path& prefix = "olvio-config") : folder_(prefix), dir_(folder_.path) {
    if (const char* previous = std::getenv("XDG_CONFIG_HOME")) previous_ = previous;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  ~SettingsHome() {
    if (previous_) {
      ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
#endif
  SettingsHome(const SettingsHome&) = delete;
  SettingsHome& operator=(const SettingsHome&) = delete;

  // Empty when no folder could be had; the test then fails on it.
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path cliente_json() const { return dir_ / "Olvio" / "cliente.json"; }

 private:
#ifdef _WIN32
  void empty() const {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_ / "Olvio", ignored);
  }
#else
  TempFolder folder_;
  std::optional<std::string> previous_;
#endif
  std::filesystem::path dir_;
};

}  // namespace olvio::test

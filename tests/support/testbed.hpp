// Where the test peers live (testbed/), the interpreter they run on, and the
// temporary folders they write their logs and files into.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.hpp"

namespace olvio::test {

// Debian's own: it has python3-cryptography and python3-brotli, which the peers need.
inline constexpr const char* DEBIAN_PYTHON = "/usr/bin/python3";

inline std::filesystem::path testbed_dir() {
  return std::filesystem::weakly_canonical(std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "testbed");
}

// A fresh folder under the temporary directory, removed with everything in it.
struct TempFolder {
  std::filesystem::path path;
  explicit TempFolder(std::string_view prefix = "olvio-servidor") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

}  // namespace olvio::test

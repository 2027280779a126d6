// Where the test peers live (testbed/), the interpreter they run on, and the
// temporary folders they write their logs and files into.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace olvio::test {

// Debian's own: it has python3-cryptography and python3-brotli, which the peers need.
inline constexpr const char* DEBIAN_PYTHON = "/usr/bin/python3";

inline std::filesystem::path testbed_dir() {
  return std::filesystem::weakly_canonical(std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "testbed");
}

}  // namespace olvio::test

// A fresh folder under the temporary directory for one test, removed with
// everything in it; std::filesystem only, so both builds share it.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace olvio::test {

struct TempFolder {
  std::filesystem::path path;  // empty when no folder could be made
  explicit TempFolder(const std::filesystem::path& prefix = "olvio-servidor") {
    std::random_device random;
    // create_directory fails on a name that exists: the folder is this test's alone.
    for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
      std::filesystem::path candidate = std::filesystem::temp_directory_path() / prefix;
      candidate += "-" + std::to_string(random());
      std::error_code failed;
      if (std::filesystem::create_directory(candidate, failed)) path = candidate;
    }
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

}  // namespace olvio::test

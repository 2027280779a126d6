// The seam tests' folders and whole-file reads and writes, on both builds.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace olvio::test {

// A fresh folder of its own under the temporary folder, removed with everything in
// it. The name is random, so that the same test of another build on this machine
// never shares it.
struct ScratchFolder {
  std::filesystem::path path;
  explicit ScratchFolder(std::string_view prefix) {  // ASCII
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
      std::filesystem::path candidate = std::filesystem::temp_directory_path() / prefix;
      candidate += std::to_string(random());
      std::error_code failed;
      if (std::filesystem::create_directory(candidate, failed)) path = candidate;
    }
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace olvio::test

// Whole-file reads for tests and their drivers: the bytes as they are (binary mode,
// so a Windows build sees the same "\r\n" a Linux one does).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace olvio::test {

// The bytes of a file; empty when it cannot be read, so the caller's assertion on
// the contents is what fails.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes of a regular file; absent for anything else (missing, a folder).
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  if (!std::filesystem::is_regular_file(path)) return std::nullopt;
  return read_text(path);
}

}  // namespace olvio::test

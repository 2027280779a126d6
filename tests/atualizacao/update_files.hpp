// Test helpers for the self-update tests: a temporary folder holding a stand-in for
// the running executable, builds made of small shell scripts, and a look at the three
// update files afterwards.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "atualizacao/installer.hpp"

namespace olvio::testing {

// The running executable's stand-in: a program that answers as this client does.
inline const std::string OLD_BUILD = "#!/bin/sh\necho 1.0.11\n";
// Not the usual 0755, so that the new build's bits are seen to come from the executable.
inline constexpr std::filesystem::perms EXE_MODE = static_cast<std::filesystem::perms>(0750);

// A build that writes `out` to standard output byte for byte and exits with `status`.
inline std::string build_printing(std::string_view out, int status = 0) {
  std::string quoted;
  for (char c : out) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "#!/bin/sh\nprintf '%s' '" + quoted + "'\nexit " + std::to_string(status) + "\n";
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes,
                       std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::filesystem::permissions(path, mode);
}

// The bytes of a regular file; absent for anything else.
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  if (!std::filesystem::is_regular_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "olvio-atualizacao-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A folder with the running executable's stand-in in it.
struct ExeFolder {
  TempDir dir;
  std::filesystem::path exe = dir.path / "olvio-garcom";
  ExeFolder() { write_file(exe, OLD_BUILD, EXE_MODE); }

  std::filesystem::path novo() const { return new_build_path(exe); }
  std::filesystem::path old() const { return previous_build_path(exe); }
};

struct UpdateFiles {
  std::optional<std::string> exe, novo, old;
  bool operator==(const UpdateFiles&) const = default;
};

inline UpdateFiles update_files(const ExeFolder& folder) {
  return {read_file(folder.exe), read_file(folder.novo()), read_file(folder.old())};
}

inline std::ostream& operator<<(std::ostream& out, const UpdateFiles& files) {
  auto show = [&](const char* name, const std::optional<std::string>& bytes) {
    out << name << '=' << (bytes ? "\"" + *bytes + "\"" : std::string("absent")) << ' ';
  };
  show("exe", files.exe);
  show("novo", files.novo);
  show("old", files.old);
  return out;
}

}  // namespace olvio::testing

// Test helpers for the self-update tests: a temporary folder holding a stand-in for
// the running executable, builds that are real programs of the platform (small shell
// scripts on Linux; on Windows copies of olvio_windows_update_build.exe, each with its
// answer written after its image), and a look at the three update files afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "atualizacao/installer.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace olvio::test {

inline void write_file(const std::filesystem::path& path, std::string_view bytes,
                       std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::filesystem::permissions(path, mode);
}

#ifdef _WIN32
inline constexpr std::string_view EXE_NAME = "olvio-garcom.exe";

// The stand-in's image, which the driver (tests/atualizacao/update_windows_test.py) names in OLVIO_TEST_BUILD.
inline const std::string& build_image() {
  static const std::string image = [] {
    const wchar_t* path = _wgetenv(L"OLVIO_TEST_BUILD");
    return path != nullptr ? read_file(path).value_or("") : std::string();
  }();
  return image;
}

// A build that writes `out` to standard output byte for byte and exits with `status`.
inline std::string build_printing(std::string_view out, int status = 0) {
  return build_image() + "\nolvio-resposta-do-build " + std::to_string(status) + " " + std::to_string(out.size()) +
         "\n" + std::string(out);
}

inline bool builds_available() { return build_image().starts_with("MZ"); }

// The C runtime's copy and the process's own, which is where libcurl looks.
inline void set_environment(const char* name, const char* value) { ::_putenv_s(name, value); }
inline void unset_environment(const char* name) { ::_putenv_s(name, ""); }
#else
inline constexpr std::string_view EXE_NAME = "olvio-garcom";

// A build that writes `out` to standard output byte for byte and exits with `status`.
inline std::string build_printing(std::string_view out, int status = 0) {
  std::string quoted;
  for (char c : out) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "#!/bin/sh\nprintf '%s' '" + quoted + "'\nexit " + std::to_string(status) + "\n";
}

inline bool builds_available() { return true; }

inline void set_environment(const char* name, const char* value) { ::setenv(name, value, 1); }
inline void unset_environment(const char* name) { ::unsetenv(name); }
#endif

// The running executable's stand-in: a program that answers as this client does.
#ifdef _WIN32
inline const std::string OLD_BUILD = build_printing("1.0.11\n");
#else
inline const std::string OLD_BUILD = "#!/bin/sh\necho 1.0.11\n";
#endif
// Not the usual 0755, so that the new build's bits are seen to come from the executable.
inline constexpr std::filesystem::perms EXE_MODE = static_cast<std::filesystem::perms>(0750);


// A folder with the running executable's stand-in in it.
struct ExeFolder {
  // Not ASCII, so that every path the installer writes in a text is seen to be UTF-8.
  TempFolder dir{u8"olvio-atualização"};
  std::filesystem::path exe = dir.path / EXE_NAME;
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
  // A Windows build is an image of some hundred kilobytes: its answer is what tells it.
  auto show = [&](const char* name, const std::optional<std::string>& bytes) {
    std::string shown = bytes ? *bytes : std::string();
    if (const auto answer = shown.rfind("\nolvio-resposta-do-build "); answer != std::string::npos)
      shown = "build" + shown.substr(answer);
    if (shown.size() > 200) shown = shown.substr(0, 200) + "…";
    out << name << '=' << (bytes ? "\"" + shown + "\"" : std::string("absent")) << ' ';
  };
  show("exe", files.exe);
  show("novo", files.novo);
  show("old", files.old);
  return out;
}

}  // namespace olvio::test

// What the installer needs from the operating system beyond std::filesystem:
// writing a build so that it can be run, and running it with its output captured.
// One implementation per platform (src/atualizacao/linux/ now).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace olvio {

// Deletes whatever file or link is at path, creates it anew (exclusively, so a
// symbolic link planted there is never followed), writes all of bytes and makes them
// durable, with the permission bits of mode_from (0755 when they cannot be read).
// The error is the system's text.
std::expected<void, std::string> write_executable_file(const std::filesystem::path& path, std::string_view bytes,
                                                       const std::filesystem::path& mode_from);

struct ChildOutput {
  std::optional<int> exit_status;  // absent when a signal ended the child
  std::string out;                 // standard output, at most the cap given
  bool out_cut = false;            // more than that arrived
};

// Runs program with the one argument arg: standard input from the null device,
// standard output kept (up to out_cap bytes), standard error read and dropped, both
// drained while the child runs. Past time_limit the child and anything it started
// are killed and the run fails.
std::expected<ChildOutput, std::string> run_for_output(const std::filesystem::path& program, const std::string& arg,
                                                       std::chrono::milliseconds time_limit, std::size_t out_cap);

}  // namespace olvio

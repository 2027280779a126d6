// Other programs and this process: starting the executable again, the speech
// programs, the update's self-test with its output captured, and the start-up
// settings of the process itself. Every program started gets the client's standard
// streams (or the pipes given here) and no other handle of it: not its pooled TLS
// connections, nor curl's own sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace olvio::platform {

// First thing at start-up: DLLs loaded by name come from the system's own folder
// only, never from the executable's folder or the current one. False when the
// system refuses.
bool restrict_dll_search();

// Before curl_global_init: what OpenSSL may read at its set-up. Windows: no
// configuration file at all (the folder it would look in is not the program's to
// trust, and a configuration may name DLLs to load). Linux: the system's, root's
// own, with the distribution's settings. False when OpenSSL fails.
bool prepare_tls_library();

// Once at start-up, before any thread: a write to a connection the peer has closed
// fails with an error instead of ending the process.
void ignore_broken_pipes();

// The running executable's full path, links resolved.
std::optional<std::filesystem::path> executable_path();

// Starts exe with no arguments in the current directory and environment, no wait.
bool start_process(const std::filesystem::path& exe);

// Runs a program found on PATH (args[0] is its name alone) to its end; true when it
// exited with status 0. On Windows only PATH's absolute folders are searched, never
// the executable's folder or the working folder, which the system would search first.
bool run_to_end(std::vector<std::string> args);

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

}  // namespace olvio::platform

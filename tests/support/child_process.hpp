// Child processes for tests and benchmarks: a program started beside the test
// (spawn_process) or a forked copy of the test running one function (fork_child),
// both ended by a bounded wait. A child still running when its ChildProcess goes
// is killed and reaped, so a failing test leaves nothing behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace olvio::test {

struct SpawnOptions {
  // Standard input: the test's own, /dev/null, or a pipe whose closing
  // (ChildProcess::close_input) the child sees as the end of its input.
  enum class Input { inherit, null, pipe };
  Input input = Input::inherit;
  // Standard output into this file (created or emptied) instead of the test's own.
  std::filesystem::path output_file;
  // Standard output into a pipe the test reads (read_line, read_all).
  bool output_pipe = false;
  // Standard error goes where standard output goes; otherwise it stays the test's own.
  bool error_with_output = false;
};

class ChildProcess {
 public:
  ChildProcess() = default;  // no child
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Started and not yet ended (one look, no waiting).
  bool running();
  // The exit code once the child ends within `limit`; -1 when it was killed by a signal,
  // never started, or did not end in time (then it is killed here).
  int wait(std::chrono::milliseconds limit);
  void terminate();  // SIGTERM: asks the child to end
  void close_input();
  void close_output();
  // Standard output up to and including the first newline, or what came before the
  // end of the output or `limit`.
  std::string read_line(std::chrono::milliseconds limit);
  // Standard output until it ends or `limit` passes.
  std::string read_all(std::chrono::milliseconds limit);

 private:
  friend ChildProcess spawn_process(std::vector<std::string> argv, const SpawnOptions& options);
  friend ChildProcess fork_child(const std::function<int(std::string& report)>& body);
  void reset();

  int pid_ = -1;
  int status_ = -1;  // the exit code once reaped
  bool reaped_ = false;
  int input_fd_ = -1;
  int output_fd_ = -1;
};

// argv[0] is the program's path (no search in PATH). Not started when it cannot be run.
// Started from the calling thread, so it shares that thread's namespaces.
ChildProcess spawn_process(std::vector<std::string> argv, const SpawnOptions& options = {});

// A forked copy of this process runs `body` and exits with the code it returns, for
// what must not happen in the test process itself (a private mount namespace, say).
// What the body leaves in `report` reaches the test through read_all().
ChildProcess fork_child(const std::function<int(std::string& report)>& body);

}  // namespace olvio::test

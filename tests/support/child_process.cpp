#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

extern char** environ;

namespace olvio::test {
namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second close harmless and marks the descriptor as absent for the read
// methods.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Appends what is readable from `fd` before `deadline`; false once the output ended.
bool read_some(int fd, std::string& text, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd readable{fd, POLLIN, 0};
  // A silent or interrupted poll counts as "not ended yet", so the caller loops and the deadline
  // is checked again. With a 500 ms limit and a quiet child, this polls about 200, 200 and 100 ms
  // before the check above returns false.
  if (::poll(&readable, 1, static_cast<int>(std::min<long long>(left, 200))) <= 0) return true;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  text.append(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// The member initializers have already set "no child", so the reset() inside the assignment finds
// nothing to kill.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its pid is overwritten.
    reset();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    input_fd_ = std::exchange(other.input_fd_, -1);
    output_fd_ = std::exchange(other.output_fd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  close_input();
  close_output();
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  status_ = -1;
  reaped_ = false;
}

bool ChildProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That
  // collects it, and the system may then reuse the number, so reaped_ stops later calls from
  // touching it.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  reaped_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + limit;
  while (running()) {
    // Checked after running(), so a child that has already ended gives its code even with a zero
    // limit.
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void ChildProcess::terminate() {
  if (running()) ::kill(pid_, SIGTERM);
}

void ChildProcess::close_input() { close_fd(input_fd_); }

void ChildProcess::close_output() { close_fd(output_fd_); }

std::string ChildProcess::read_line(std::chrono::milliseconds limit) {
  std::string text;
  if (output_fd_ < 0) return text;
  const auto deadline = Clock::now() + limit;
  while (text.find('\n') == std::string::npos && read_some(output_fd_, text, deadline)) {
  }
  // One read can bring up to 4096 bytes, so "ab\ncd" is cut to "ab\n"; the "cd" is dropped and a
  // later read does not return it.
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end + 1);
  return text;
}

std::string ChildProcess::read_all(std::chrono::milliseconds limit) {
  std::string text;
  if (output_fd_ < 0) return text;
  const auto deadline = Clock::now() + limit;
  while (read_some(output_fd_, text, deadline)) {
  }
  return text;
}

ChildProcess spawn_process(std::vector<std::string> argv, const SpawnOptions& options) {
  ChildProcess child;
  if (argv.empty()) return child;
  std::vector<char*> args;
  // These pointers lead into argv's own strings, which must stay unchanged until posix_spawn
  // returns.
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  // The test's ends are close-on-exec, so no other child holds a pipe open.
  int input[2] = {-1, -1}, output[2] = {-1, -1};
  if (options.input == SpawnOptions::Input::pipe && ::pipe2(input, O_CLOEXEC) != 0) return child;
  if (options.output_pipe && ::pipe2(output, O_CLOEXEC) != 0) {
    close_fd(input[0]);
    close_fd(input[1]);
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input == SpawnOptions::Input::null)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  else if (options.input == SpawnOptions::Input::pipe)
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  if (options.output_pipe)
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  else if (!options.output_file.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added, so this must follow the standard output ones: it copies
  // whatever descriptor 1 is by then.
  if (options.error_with_output) posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies. Were the test to keep the write end of the output open, reading
  // would never see the end.
  close_fd(input[0]);
  close_fd(output[1]);
  if (spawned != 0) {
    close_fd(input[1]);
    close_fd(output[0]);
    return child;
  }
  child.pid_ = pid;
  child.input_fd_ = input[1];
  child.output_fd_ = output[0];
  return child;
}

ChildProcess fork_child(const std::function<int(std::string& report)>& body) {
  ChildProcess child;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return child;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    std::string text;
    // Stays the exit code when the body throws.
    int code = 125;
    try {
      code = body(text);
    } catch (...) {
    }
    // A write may take only part of the text. The report is sent after the body returns, so one
    // larger than the pipe's buffer blocks the child until the test reads: call read_all() before
    // wait().
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(report[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(code);  // not exit(): the test's own buffers and handlers stay with the test
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return child;
  }
  child.pid_ = pid;
  child.output_fd_ = report[0];
  return child;
}

}  // namespace olvio::test

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/file_descriptor.hpp"

extern char** environ;

namespace olvio::platform {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

struct Pipe {
  UniqueFd read_end, write_end;
};

// A client started from a desktop may run with its standard streams closed; a pipe
// end that landed on 0, 1 or 2 would then be clobbered by the child's own dup2s.
std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe: " + errno_text(errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.read_end, &pipe.write_end}) {
    if (end->get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected("pipe: " + errno_text(errno));
    end->reset(moved);
  }
  return pipe;
}

// Spawn file actions that close every descriptor above standard error in the child.
// Most of ours are close-on-exec, but curl's sockets are not, and a descriptor made
// by another thread between its open and its fcntl would slip through anyway.
struct OnlyStandardStreams {
  posix_spawn_file_actions_t actions;
  bool ready = false;
  OnlyStandardStreams() {
    ready = posix_spawn_file_actions_init(&actions) == 0;
    if (ready && posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      ready = false;
    }
  }
  ~OnlyStandardStreams() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
  OnlyStandardStreams(const OnlyStandardStreams&) = delete;
  OnlyStandardStreams& operator=(const OnlyStandardStreams&) = delete;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Owns a started child: unless it has been reaped, the child's process group is
// killed and the child reaped when this goes out of scope.
struct ChildProcess {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      wait_blocking();
    }
  }
  // True once the child has ended; false while it runs.
  std::expected<bool, std::string> poll_exit() {
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return reaped = true;
      if (done == 0) return false;
      if (errno != EINTR) return std::unexpected("waitpid: " + errno_text(errno));
    }
  }
  void wait_blocking() {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
};

std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

// The dynamic linker never looks in the executable's folder unless told to: nothing to narrow.
bool restrict_dll_search() { return true; }

bool prepare_tls_library() { return true; }

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

std::optional<std::filesystem::path> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

bool start_process(const std::filesystem::path& exe) {
  const std::string path = exe.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const OnlyStandardStreams streams;
  pid_t pid = 0;
  return streams.ready && ::posix_spawn(&pid, path.c_str(), &streams.actions, nullptr, argv, environ) == 0;
}

bool run_to_end(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const OnlyStandardStreams streams;
  pid_t pid = 0;
  if (!streams.ready || ::posix_spawnp(&pid, argv[0], &streams.actions, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::expected<ChildOutput, std::string> run_for_output(const std::filesystem::path& program, const std::string& arg,
                                                       std::chrono::milliseconds time_limit, std::size_t out_cap) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe->write_end.get(), STDERR_FILENO);
  // After the dup2s, so the pipes stay as its standard streams: nothing else of the
  // client reaches the build (curl's sockets are not close-on-exec).
  if (const int failed = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1))
    return std::unexpected("posix_spawn: " + errno_text(failed));
  // Its own process group, so that the time limit also ends what it started; and the
  // client's ignored SIGPIPE and blocked signals are not handed down.
  sigset_t default_signals, no_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigemptyset(&no_signals);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);

  std::string program_text = program.string();
  std::string arg_text = arg;
  std::array<char*, 3> argv{program_text.data(), arg_text.data(), nullptr};
  ChildProcess child;
  int spawned = 0;
  // NB: another thread's child may still hold the just-written file open for a
  // moment (until its exec closes it), which makes exec fail with ETXTBSY.
  for (int attempt = 0; attempt < 5; ++attempt) {
    spawned = ::posix_spawn(&child.pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (spawned != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (spawned != 0) {
    child.pid = -1;
    return std::unexpected(errno_text(spawned));
  }
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();

  ChildOutput result;
  UniqueFd* streams[2] = {&out_pipe->read_end, &err_pipe->read_end};
  bool exited = false;
  std::array<char, 65536> buffer;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected("não terminou em " + describe_limit(time_limit));
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // While the child runs, wake up now and then to see whether it has ended; once it
    // has, take only what is already in the pipes (a grandchild may keep them open).
    const int wait_ms = exited ? 0 : static_cast<int>(std::min<long long>(remaining, 20));

    std::vector<pollfd> watched;
    for (UniqueFd* stream : streams)
      if (*stream) watched.push_back({stream->get(), POLLIN, 0});
    if (watched.empty() && exited) break;
    const int ready = ::poll(watched.data(), watched.size(), wait_ms);
    if (ready < 0 && errno != EINTR) return std::unexpected("poll: " + errno_text(errno));
    for (const pollfd& entry : watched) {
      if (ready <= 0 || !(entry.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(entry.fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      UniqueFd* stream = entry.fd == out_pipe->read_end.get() ? &out_pipe->read_end : &err_pipe->read_end;
      if (n <= 0) {
        stream->reset();
        continue;
      }
      if (stream != &out_pipe->read_end) continue;  // standard error is drained, not used
      const std::size_t room = out_cap - std::min(out_cap, result.out.size());
      const auto length = static_cast<std::size_t>(n);
      result.out.append(buffer.data(), std::min(room, length));
      if (length > room) result.out_cut = true;
    }
    if (exited && ready == 0) break;
    if (!exited) {
      auto ended = child.poll_exit();
      if (!ended) return std::unexpected(ended.error());
      exited = *ended;
    }
  }
  if (WIFEXITED(child.status)) result.exit_status = WEXITSTATUS(child.status);
  return result;
}

}  // namespace olvio::platform

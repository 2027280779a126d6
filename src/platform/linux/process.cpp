#include "atualizacao/installer_os.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_descriptor.hpp"

extern char** environ;

namespace olvio {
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

std::expected<void, std::string> write_executable_file(const std::filesystem::path& path, std::string_view bytes,
                                                       const std::filesystem::path& mode_from) {
  struct stat info {};
  const mode_t mode = ::stat(mode_from.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0755;
  // Truncating in place would write through a symbolic link planted there.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!file) return std::unexpected(errno_text(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The mode given to open is cut by the umask; fchmod is not.
  if (::fchmod(file.get(), mode) != 0) return std::unexpected(errno_text(errno));
  // The file becomes the executable after two renames; it must be on disk first.
  if (::fsync(file.get()) != 0) return std::unexpected(errno_text(errno));
  if (::close(file.release()) != 0) return std::unexpected(errno_text(errno));
  return {};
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

}  // namespace olvio

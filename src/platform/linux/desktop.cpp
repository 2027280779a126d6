#include "platform/desktop.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

extern char** environ;

namespace olvio::platform {

namespace {

// The call below is asynchronous, and dropping the last reference to the shared
// connection closes it, losing a message not yet written: so it lives as long as the
// process. UI thread only; a bus that could not be reached is tried again next time.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = nullptr;
  if (!bus) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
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

}  // namespace

void show_toast(std::string_view text) {
  GDBusConnection* bus = session_bus();
  if (!bus) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  const std::string body(text);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "Olvio", 0u, "", "Olvio", body.c_str(), nullptr, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void open_with_default_handler(std::string_view uri) {
  const std::string text(uri);
  // Synchronous: the handler is started before this returns, so a caller may end
  // the process right after (the runtime prompt does).
  g_app_info_launch_default_for_uri(text.c_str(), nullptr, nullptr);
}

void open_file_with_default_for_type(const std::filesystem::path& file, std::string_view content_type) {
  const std::string type(content_type);
  const std::unique_ptr<GAppInfo, decltype(&g_object_unref)> app(g_app_info_get_default_for_type(type.c_str(), FALSE),
                                                                 g_object_unref);
  if (!app) return;
  const std::unique_ptr<GFile, decltype(&g_object_unref)> target(g_file_new_for_path(file.c_str()), g_object_unref);
  GList files = {target.get(), nullptr, nullptr};
  // Started before this returns, like the handler above.
  g_app_info_launch(app.get(), &files, nullptr, nullptr);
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

std::optional<std::filesystem::path> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> downloads_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // A Downloads folder named in user-dirs.dirs but since deleted counts as none.
  if (!dir || !*dir || !g_file_test(dir, G_FILE_TEST_IS_DIR)) return std::nullopt;
  return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> home_folder() {
  const char* home = g_get_home_dir();
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace olvio::platform

// Desktop facilities that differ per platform: notifications, the default handler,
// starting a process, the running executable's path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvio::platform {

// A silent desktop notification titled "Olvio"; failures are ignored.
void show_toast(std::string_view text);
// Opens an address (or a file:// URI) with the desktop's default handler; failures ignored.
void open_with_default_handler(std::string_view uri);
// Opens a local file with the desktop's default application for content_type, not
// the one for the type the file itself looks like; failures ignored.
void open_file_with_default_for_type(const std::filesystem::path& file, std::string_view content_type);
// The two below hand a program the client's standard streams and no other
// descriptor: not its pooled TLS connections, nor curl's own sockets.
// Starts exe with no arguments in the current directory and environment, no wait.
bool start_process(const std::filesystem::path& exe);
// Runs a program found on PATH (args[0] is its name) to its end; true when it
// exited with status 0.
bool run_to_end(std::vector<std::string> args);
std::optional<std::filesystem::path> executable_path();
// The user's Downloads folder, when the desktop names one; the home folder.
std::optional<std::filesystem::path> downloads_folder();
std::optional<std::filesystem::path> home_folder();

}  // namespace olvio::platform

// Desktop services that differ per platform: notifications and the default handler.
// They belong to the UI library: the platform-neutral code gets them as hooks that
// main.cpp fills in (IpcServices, SaveServices, PromptServices), never by a call.
#pragma once

#include <filesystem>
#include <string_view>

namespace olvio::platform {

// A silent desktop notification titled "Olvio"; failures are ignored.
void show_toast(std::string_view text);
// Opens an address (or a file:// URI) with the desktop's default handler; failures ignored.
void open_with_default_handler(std::string_view uri);
// Opens a local file with the desktop's default application for content_type, not
// the one for the type the file itself looks like; failures ignored.
void open_file_with_default_for_type(const std::filesystem::path& file, std::string_view content_type);

}  // namespace olvio::platform

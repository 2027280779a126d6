// Placeholders until the Win32 window exists: no toast, no default handler yet. The
// failures these would ignore are ignored here too.
#include "platform/desktop.hpp"

namespace olvio::platform {

void show_toast(std::string_view) {}
void open_with_default_handler(std::string_view) {}
void open_file_with_default_for_type(const std::filesystem::path&, std::string_view) {}

}  // namespace olvio::platform

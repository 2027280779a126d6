#include "janela/desktop.hpp"

#include "janela/ipc.hpp"
#include "platform/desktop.hpp"

namespace olvio {

// Speech and saving arrive with the desktop services; until then a save reports
// failure rather than pretending to have written a file.
void speak_text(const std::string&) {}

void save_download(const std::string&, const std::string&, const std::string&) {
  platform::show_toast(std::string(SAVE_FAILED_TEXT));
}

}  // namespace olvio

// Desktop services the page asks for through the bridge: speech and file saving.
#pragma once

#include <string>

namespace olvio {

void speak_text(const std::string& text);
void save_download(const std::string& name, const std::string& mime, const std::string& data);

}  // namespace olvio

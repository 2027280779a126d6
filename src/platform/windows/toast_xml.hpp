// The toast's content: the title "Olvio" and the text as a ToastGeneric document,
// silent. Separate from desktop.cpp so that the window tests can check what a page's
// text turns into.
#pragma once

#include <string>
#include <string_view>

namespace olvio::platform {

// The text is escaped for XML; characters XML 1.0 cannot carry (C0 controls other
// than tab and line breaks, U+FFFE, U+FFFF) become spaces.
std::wstring toast_xml(std::string_view text);

}  // namespace olvio::platform

// Small POSIX file helpers shared by the configuration save, file saving and the
// updater.
#pragma once

#include <string_view>

namespace olvio {

// Writes every byte, retrying short writes and EINTR; false on any other failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace olvio

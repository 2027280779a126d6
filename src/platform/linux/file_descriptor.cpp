#include "platform/linux/file_descriptor.hpp"

#include <unistd.h>

namespace olvio::platform {

// NB: not retried on EINTR: on Linux the descriptor is gone even then, and a retry
// could close one another thread has just been given.
void close_file_descriptor(int fd) noexcept { ::close(fd); }

}  // namespace olvio::platform

#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace olvio::platform {

bool fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  // getrandom gives up to 256 bytes whole once the pool is ready; the loop only
  // covers an interrupted call.
  for (int attempt = 0; attempt < 8 && filled < out.size(); ++attempt) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      return false;
    }
  }
  return filled == out.size();
}

}  // namespace olvio::platform

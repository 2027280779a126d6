#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

namespace olvio::platform {

bool fill_random(std::span<std::uint8_t> out) {
  // The system's preferred generator needs no algorithm handle of our own.
  constexpr std::size_t CHUNK = 1u << 20;
  for (std::size_t at = 0; at < out.size(); at += CHUNK) {
    const std::size_t size = out.size() - at < CHUNK ? out.size() - at : CHUNK;
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + at, static_cast<ULONG>(size),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
  }
  return true;
}

}  // namespace olvio::platform

// The operating system's random generator, for the identity challenge.
#pragma once

#include <cstdint>
#include <span>

namespace olvio::platform {

// Fills out from the generator; false when it cannot, and then nothing in out is to
// be used.
bool fill_random(std::span<std::uint8_t> out);

}  // namespace olvio::platform

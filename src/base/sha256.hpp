// SHA-256 as 64 lowercase hexadecimal digits: the pinned server-key fingerprint and
// the update's digest are both written this way.
#pragma once

#include <string>
#include <string_view>

namespace olvio {

std::string sha256_hex(std::string_view bytes);

}  // namespace olvio

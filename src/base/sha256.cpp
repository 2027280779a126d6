#include "base/sha256.hpp"

#include <openssl/evp.h>

namespace olvio {

std::string sha256_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(DIGITS[digest[i] >> 4]);
    hex.push_back(DIGITS[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace olvio
